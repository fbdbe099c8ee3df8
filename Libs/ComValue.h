// ComValue: the one value type of the controller. Message header fields, virtual point values,
// logic block inputs and outputs, I/O board peripheral values and time-series samples are all
// ComValues. A value is a fixed-size record of one of 18 types with three forms:
//   text     "UI8(0)", "BOOL(False)", "STRING(Core)": JSON documents, configuration, logs
//   wire     a type byte and the payload: messages (Buffer_AddComValue / Buffer_ReadComValue)
//   storage  a fixed size per type, no type byte: time-series samples
// Values are copied by assignment and own no memory.
//
// Rules that keep values sound whatever the input:
//   - a BOOL payload is 0 or 1 after every parse and read;
//   - a STRING payload is always NUL-terminated within its 129 bytes;
//   - a BUFFER's size never exceeds 129;
//   - every floating-to-integer conversion saturates (Saturate_Cast): NaN gives 0, values out
//     of range give the target type's limit.
#pragma once

#include <cstdint>

#include "Libs/wrintf.h"

struct uuid;
struct json_t;

enum ComValue_Type : uint8_t {
  ComValue_Type_NONE = 0,
  ComValue_Type_UI8 = 1,
  ComValue_Type_UI16 = 2,
  ComValue_Type_UI32 = 3,
  ComValue_Type_UI64 = 4,
  ComValue_Type_I8 = 5,
  ComValue_Type_I16 = 6,
  ComValue_Type_I32 = 7,
  ComValue_Type_I64 = 8,
  ComValue_Type_BOOL = 9,
  ComValue_Type_FLOAT = 10,
  ComValue_Type_DOUBLE = 11,
  ComValue_Type_STRING = 12,
  ComValue_Type_BUFFER = 13,
  ComValue_Type_UUID = 14,
  ComValue_Type_E48ID = 15,
  ComValue_Type_MAC = 16,
  ComValue_Type_IP = 17,
};

#define COMVALUE_TYPE_COUNT 18
#define COMVALUE_PAYLOAD_SIZE 129
#define COMVALUE_STRING_MAX 128  // characters of a STRING, the NUL not counted

extern const char* const ComValue_Type_PRI[COMVALUE_TYPE_COUNT];
extern const uint16_t ComValue_Type_BitSize[COMVALUE_TYPE_COUNT];

struct ComValue {
  uint8_t type;  // a ComValue_Type
  uint8_t size;  // payload bytes in use; only a BUFFER depends on it (see ComValue_GetSize)
  union alignas(8) {
    uint8_t data[COMVALUE_PAYLOAD_SIZE];
    uint8_t UI8;
    uint16_t UI16;  // host order
    uint32_t UI32;
    uint64_t UI64;
    int8_t I8;
    int16_t I16;
    int32_t I32;
    int64_t I64;
    uint8_t BOOL;  // 1 true, 0 false
    float FLOAT;
    double DOUBLE;
    char STRING[COMVALUE_PAYLOAD_SIZE];
    uint8_t BUFFER[COMVALUE_PAYLOAD_SIZE];
    uint8_t UUID[16];
    uint8_t E48ID[6];
    uint8_t MAC[6];
    uint8_t IP[4];  // first octet first
  } payload;
};

// The value parsed by ComValue_QuickParse; overwritten by the next call.
extern ComValue g_ComValue;

// ---- Type table ----------------------------------------------------------------------------
// The name, or "UNKNOWN" beyond 17.
const char* ComValue_Type_ToString(uint8_t type);
// The type of exactly that name; NONE for any other text.
uint8_t ComValue_Type_Parse(const char* name);
// Bits of the type (STRING 1024, BUFFER 136, BOOL 1); 0 beyond 17.
uint16_t ComValue_GetBitSize(uint8_t type);
// UI8..I64, FLOAT and DOUBLE (not BOOL).
bool ComValue_IsNumber(const ComValue* value);
// NONE 0, BOOL 1, STRING text length + 1, BUFFER the stored size (at most 129), other types
// bits / 8 (which is also stored into the size byte); 0 beyond 17.
uint8_t ComValue_GetSize(ComValue* value);

// ---- Construction --------------------------------------------------------------------------
void ComValue_Clear(ComValue* value);
ComValue* ComValue_SetUInt8(ComValue* value, uint8_t x);
// 0; -1 when the text has more than 128 bytes and truncate is 0 (the value is untouched). A cut
// text keeps the most that ends on a whole UTF-8 character.
int ComValue_SetString(ComValue* value, const char* text, uint8_t truncate);
// Parses the text form, e.g. "UI16(513)". Returns the characters consumed up to and including
// the closing ')', or a negative code; out (may be null for a syntax test) is written only on
// success. Codes: -1 null text; -2 no '('; -3 type name empty or longer than 15; -4 unknown
// type name; -5 no ')'; per type "did not convert" / "not all consumed": UI8 -6/-7, UI16 -8/-9,
// UI32 -10/-11, UI64 -12/-13, I8 -14/-15, I16 -16/-17, I32 -18/-19, I64 -20/-21, FLOAT -25/-26,
// DOUBLE -27/-28, E48ID -31/-32, MAC -33/-34, IP -35/-36; BOOL -22 (4 characters other than
// true/True), -23 (5 characters other than false/False), -24 (other length); BUFFER -29 (no
// bytes, a pair that is not two hex digits, or an odd number of digits); UUID -30.
// A STRING's text runs to the last ')' of the text, so it may itself hold ')'; every other
// type ends at the first ')'.
int ComValue_Parse(const char* text, ComValue* out);
// ComValue_Parse into g_ComValue; its address, or null after logging the failure.
inline ComValue* ComValue_QuickParse(const char* text) {
  int r = ComValue_Parse(text, &g_ComValue);
  if (r < 0) {
    wrintf("ComValue_QuickParse: Failed to parse string: \"%s\" error: %i\r\n", text ? text : "", r);
    return nullptr;
  }
  return &g_ComValue;
}
// Clears out, then parses the string member name of a JSON object. As ComValue_Parse; -1 also
// when the member is missing or not a string.
int ComValue_ParseJSON(const json_t* json, const char* name, ComValue* out);
// Sets the type and fills the payload from a random UUID (NONE, STRING, BUFFER keep theirs).
void ComValue_Randomize(ComValue* value, uint8_t type);
// The text form of a random value of that type, in g_StringBuffer.
char* ComValue_RandomizeToString(uint8_t type);

// ---- Text (both into g_StringBuffer) -------------------------------------------------------
// "TYPE(value)"; "NULL()" for a null value; "UNKNOWN()" beyond 17.
char* ComValue_ToString(const ComValue* value);
// The value text alone; BOOL "true"/"false"; NONE and unknown types the empty text.
char* ComValue_ToString_ex(const ComValue* value);
// "TYPE(value)" as ComValue_ToString, but a FLOAT or DOUBLE in the shortest text that
// ComValue_Parse reads back to the very same value (-2.718281828, 1e-300, inf, nan), for texts
// that are stored and read again.
char* ComValue_ToExactString(const ComValue* value);

// ---- Comparison ----------------------------------------------------------------------------
// 0 equal, 1 different (the opposite sense of ComID_Compare). FLOAT values within 0.01 and
// DOUBLE values within 0.0001 are equal; a FLOAT against a DOUBLE compares within the first
// one's tolerance. A NaN equals only a NaN.
int ComValue_Compare(const ComValue* a, const ComValue* b);
// As ComValue_Compare without tolerances: 0 when both hold the very same value (a FLOAT and a
// DOUBLE of equal magnitude, or two NaNs, included), 1 otherwise. For deciding whether a new
// value is to be taken up and written, where 1.00005 is not 1.0.
int ComValue_CompareExact(const ComValue* a, const ComValue* b);

// ---- Conversions out of a value (0 / false for types without a numeric meaning) --------------
int32_t ComValue_ToInt32(const ComValue* value);
uint32_t ComValue_ToUInt32(const ComValue* value);
int64_t ComValue_ToInt64(const ComValue* value);
uint64_t ComValue_ToUInt64(const ComValue* value);
float ComValue_ToFloat(const ComValue* value);   // BOOL gives 1 or 0
double ComValue_ToDouble(const ComValue* value);
bool ComValue_ToBool(const ComValue* value);
// 0; -1 null uuid; -2 the value is not of type UUID.
int ComValue_ToUUID(const ComValue* value, uuid* id);

// ---- Conversions into a value (the size byte is left as it was) ------------------------------
// force non-zero: the value becomes FLOAT x. Otherwise x is stored in the value's current type.
void ComValue_SetFloat(ComValue* value, uint8_t force, float x);
void ComValue_SetDouble(ComValue* value, uint8_t force, double x);
// Converts src into dst's existing type. 0; -1 when dst is NONE, BUFFER, UUID, E48ID, MAC, IP
// or unknown (dst unchanged).
int ComValue_SetSmart(ComValue* dst, const ComValue* src);

// ---- Arithmetic in the value's own type ----------------------------------------------------
void ComValue_Increment(ComValue* value, double delta);
void ComValue_Decrement(ComValue* value, int32_t n);
void ComValue_Multiply(ComValue* value, double factor);
// a - b into out's payload in their type's width (BOOL: 1 when different). 0; 1 when the types
// differ (nothing written).
int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out);

// ---- Storage form --------------------------------------------------------------------------
// The storage form is 0, 1, 2, 4, 8, 129, 16, 6 or 4 bytes by type: integers, FLOAT and DOUBLE
// big-endian, BOOL one byte, STRING and BUFFER the whole 129-byte payload (a BUFFER's size byte
// is not kept), UUID 16, E48ID and MAC 6, IP 4 bytes, NONE nothing.
// The number of bytes written; -1 type beyond 17; -2 room smaller than the storage size.
int ComValue_WriteToBuffer(const ComValue* value, uint8_t* out, uint32_t room);
// Reads the storage form for the type already set in the value; the size byte is not changed.
// The number of bytes read; -1 type beyond 17; -2 fewer bytes available than the storage size.
int ComValue_ReadFromBuffer(ComValue* value, const uint8_t* in, uint32_t available);
