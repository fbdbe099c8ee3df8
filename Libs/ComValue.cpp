// The type table drives everything that is the same for many types; the switch statements
// that remain are the places where a type really has a rule of its own.
#include "Libs/ComValue.h"

#include <jansson.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/Hex.h"
#include "Libs/Memory.h"
#include "Libs/Saturate.h"
#include "Libs/StringBuffer.h"
#include "Libs/uuid.h"

// Indexed by the type code, so the order must follow the ComValue_Type constants. The same names
// open the text form and are what the parsers look up, so renaming one makes texts already stored
// unreadable.
const char* const ComValue_Type_PRI[COMVALUE_TYPE_COUNT] = {
    "NONE", "UI8",    "UI16",   "UI32",   "UI64", "I8",    "I16", "I32", "I64",
    "BOOL", "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"};

// Also indexed by type code. Dividing by 8 gives the byte width, except for BOOL, whose single bit
// divides to 0; code that needs its width has to name it separately.
const uint16_t ComValue_Type_BitSize[COMVALUE_TYPE_COUNT] = {0, 8,  16,   32,  64,  8,  16, 32, 64,
                                                             1, 32, 64, 1024, 136, 128, 48, 48, 32};

ComValue g_ComValue;

namespace {

bool ValidType(uint8_t type) { return type < COMVALUE_TYPE_COUNT; }

bool IsFloating(uint8_t type) { return type == ComValue_Type_FLOAT || type == ComValue_Type_DOUBLE; }

// Relies on the integer codes being contiguous from UI8 to I64, with the signed ones last;
// IsSigned tests that upper part alone. A new type placed between them would count as an integer.
bool IsInteger(uint8_t type) { return type >= ComValue_Type_UI8 && type <= ComValue_Type_I64; }

bool IsSigned(uint8_t type) { return type >= ComValue_Type_I8 && type <= ComValue_Type_I64; }

// The size byte is capped before use, so a value whose size exceeds the payload cannot make a hex
// dump or comparison run past its end.
uint8_t BufferSize(const ComValue* v) { return v->size > COMVALUE_PAYLOAD_SIZE ? COMVALUE_PAYLOAD_SIZE : v->size; }

// The search for the NUL is bounded, so a payload filled to the last character without one is
// still measured correctly.
size_t StringLength(const ComValue* v) { return strnlen(v->payload.STRING, COMVALUE_STRING_MAX); }

// How much of a text of n bytes a STRING keeps: all of it when it fits, else the most that ends
// on a whole UTF-8 character. A cut inside a character would leave a text that a JSON encoder
// refuses, so the value would never reach the cloud or the device file.
size_t StringFit(const char* text, size_t n) {
  if (n <= COMVALUE_STRING_MAX) return n;
  // Steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx). With a limit
  // of 127 and a two-byte character at offsets 126 and 127, text[127] is a continuation, so the
  // cut moves to 126 and the character goes as a whole. Reading text[cut] is allowed because n
  // exceeds the limit here.
  size_t cut = COMVALUE_STRING_MAX;
  while (cut > 0 && ((uint8_t)text[cut] & 0xC0) == 0x80) cut--;  // text[cut] starts the next character
  return cut;
}

// Integer payloads widened by their own signedness.
int64_t IntegerAsInt64(const ComValue* v) {
  switch (v->type) {
    case ComValue_Type_UI8: return v->payload.UI8;
    case ComValue_Type_UI16: return v->payload.UI16;
    case ComValue_Type_UI32: return v->payload.UI32;
    // Values above 2^63 - 1 come out negative, which is why ToInteger and ComValue_ToDouble pick
    // UI64 out before calling this function.
    case ComValue_Type_UI64: return (int64_t)v->payload.UI64;
    case ComValue_Type_I8: return v->payload.I8;
    case ComValue_Type_I16: return v->payload.I16;
    case ComValue_Type_I32: return v->payload.I32;
    case ComValue_Type_I64: return v->payload.I64;
    // Numeric conversion counts only the byte 1 as true, as the text and storage forms do;
    // ComValue_ToBool accepts any non-zero byte.
    case ComValue_Type_BOOL: return v->payload.BOOL == 1 ? 1 : 0;
    default: return 0;
  }
}

// Callers check IsFloating first: any type other than FLOAT is read here as a DOUBLE payload.
double FloatingValue(const ComValue* v) {
  return v->type == ComValue_Type_FLOAT ? (double)v->payload.FLOAT : v->payload.DOUBLE;
}

// The value converted to the integer type T: floating values saturate, integers are widened by
// their signedness and narrowed to T's low bits, BOOL gives 1 or 0, other types 0.
template <typename T>
T ToInteger(const ComValue* v) {
  if (!v) return 0;
  // Floating values are handled first because a plain cast of an out-of-range double to an integer
  // type is undefined in C++.
  if (IsFloating(v->type)) return Saturate_Cast<T>(FloatingValue(v));
  if (v->type == ComValue_Type_UI64) return (T)v->payload.UI64;
  return (T)IntegerAsInt64(v);
}

// Stores x into an integer payload of the value's type, saturating.
void StoreSaturated(ComValue* v, double x) {
  // The value's type selects the limits: 300 stored into a UI8 gives 255, and -5 gives 0. Types
  // that are not integers are left untouched.
  switch (v->type) {
    case ComValue_Type_UI8: v->payload.UI8 = Saturate_Cast<uint8_t>(x); break;
    case ComValue_Type_UI16: v->payload.UI16 = Saturate_Cast<uint16_t>(x); break;
    case ComValue_Type_UI32: v->payload.UI32 = Saturate_Cast<uint32_t>(x); break;
    case ComValue_Type_UI64: v->payload.UI64 = Saturate_Cast<uint64_t>(x); break;
    case ComValue_Type_I8: v->payload.I8 = Saturate_Cast<int8_t>(x); break;
    case ComValue_Type_I16: v->payload.I16 = Saturate_Cast<int16_t>(x); break;
    case ComValue_Type_I32: v->payload.I32 = Saturate_Cast<int32_t>(x); break;
    case ComValue_Type_I64: v->payload.I64 = Saturate_Cast<int64_t>(x); break;
    default: break;
  }
}

// Stores an integer into the value's integer type, keeping its low bits.
void StoreInteger(ComValue* v, uint64_t x) {
  // Unlike StoreSaturated, this wraps: 300 stored into a UI8 leaves 44. ComValue_GetDelta depends
  // on that for differences below zero.
  switch (v->type) {
    case ComValue_Type_UI8: v->payload.UI8 = (uint8_t)x; break;
    case ComValue_Type_UI16: v->payload.UI16 = (uint16_t)x; break;
    case ComValue_Type_UI32: v->payload.UI32 = (uint32_t)x; break;
    case ComValue_Type_UI64: v->payload.UI64 = x; break;
    case ComValue_Type_I8: v->payload.I8 = (int8_t)x; break;
    case ComValue_Type_I16: v->payload.I16 = (int16_t)x; break;
    case ComValue_Type_I32: v->payload.I32 = (int32_t)x; break;
    case ComValue_Type_I64: v->payload.I64 = (int64_t)x; break;
    default: break;
  }
}

void SetText(ComValue* v, const char* text) {
  // The whole payload is zeroed first, which supplies the terminating NUL. The text must therefore
  // not lie inside this same payload.
  memset(v->payload.STRING, 0, sizeof(v->payload.STRING));
  // Measuring one character past the limit is enough for StringFit to see that the text is too
  // long, without scanning the rest of it.
  size_t len = StringFit(text, strnlen(text, COMVALUE_STRING_MAX + 1));
  memcpy(v->payload.STRING, text, len);
}

// Floating value (in the precision of the call) into the value's current type.
void StoreFloating(ComValue* v, double x, const char* stringFormat) {
  if (IsInteger(v->type)) {
    StoreSaturated(v, x);
    return;
  }
  switch (v->type) {
    // Written as a negated comparison so that NaN counts as true; 0.99 gives 0 and 1.0 gives 1.
    // ComValue_ToBool follows the same rule.
    case ComValue_Type_BOOL: v->payload.BOOL = !(x < 1) ? 1 : 0; break;
    case ComValue_Type_FLOAT: v->payload.FLOAT = (float)x; break;
    case ComValue_Type_DOUBLE: v->payload.DOUBLE = x; break;
    case ComValue_Type_STRING: {
      char text[COMVALUE_STRING_MAX + 1];
      // snprintf stops at the buffer, so a number with hundreds of digits is cut to what a STRING
      // can hold.
      snprintf(text, sizeof(text), stringFormat, x);
      SetText(v, text);
      break;
    }
    default: break;
  }
}

// ---- Text form -------------------------------------------------------------------------------

// Appends the value text to out (room bytes); BOOL in the given spelling.
void ValueText(const ComValue* v, char* out, size_t room, const char* trueText, const char* falseText) {
  // NONE and unknown type codes fall through the switch and keep this empty text, so room must be
  // at least 1.
  out[0] = 0;
  switch (v->type) {
    case ComValue_Type_UI8: snprintf(out, room, "%u", v->payload.UI8); break;
    case ComValue_Type_UI16: snprintf(out, room, "%u", v->payload.UI16); break;
    case ComValue_Type_UI32: snprintf(out, room, "%u", v->payload.UI32); break;
    case ComValue_Type_UI64: snprintf(out, room, "%" PRIu64, v->payload.UI64); break;
    case ComValue_Type_I8: snprintf(out, room, "%i", v->payload.I8); break;
    case ComValue_Type_I16: snprintf(out, room, "%i", v->payload.I16); break;
    case ComValue_Type_I32: snprintf(out, room, "%i", v->payload.I32); break;
    case ComValue_Type_I64: snprintf(out, room, "%" PRIi64, v->payload.I64); break;
    case ComValue_Type_BOOL: snprintf(out, room, "%s", v->payload.BOOL == 1 ? trueText : falseText); break;
    // The text form rounds: 21.456 becomes 21.46 here, while a DOUBLE keeps four decimals.
    // ComValue_ToExactString serves callers that must read back the same number.
    case ComValue_Type_FLOAT: snprintf(out, room, "%2.2f", (double)v->payload.FLOAT); break;
    case ComValue_Type_DOUBLE: snprintf(out, room, "%2.4lf", v->payload.DOUBLE); break;
    // The precision limits how far snprintf reads, so a payload without a NUL is not overrun.
    case ComValue_Type_STRING: snprintf(out, room, "%.*s", (int)StringLength(v), v->payload.STRING); break;
    case ComValue_Type_BUFFER: {
      // The hex text lives in g_StringBuffer, so out must be a different buffer; copying that
      // buffer onto itself would be undefined.
      const char* hex = hex_toString(v->payload.BUFFER, BufferSize(v));
      snprintf(out, room, "%s", hex ? hex : "");
      break;
    }
    case ComValue_Type_UUID: {
      char text[UUID_TEXT_LENGTH + 1];
      uuid_ToString(v->payload.UUID, text);
      snprintf(out, room, "%s", text);
      break;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      const uint8_t* m = v->payload.MAC;
      snprintf(out, room, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      break;
    }
    case ComValue_Type_IP: {
      const uint8_t* ip = v->payload.IP;
      snprintf(out, room, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
      break;
    }
    default: break;
  }
}

// A scanf conversion of the value text; codes for "did not convert" and "not all consumed".
template <typename T>
int ScanNumber(const char* valueText, size_t n, const char* format, T* out, int failed, int partial) {
  // sscanf does not count %n in its result, so a value still at -1 afterwards shows that the scan
  // never reached the end of the format.
  int used = -1;
  if (sscanf(valueText, format, out, &used) != 1 || used < 0) return failed;
  // The text runs on behind the closing parenthesis, so the scan cannot rely on a NUL. For UI8(12)
  // used and n are both 2; for UI8(12x) used is 2 but n is 3, which gives the partial code.
  return (size_t)used == n ? 0 : partial;
}

int ParseValueText(ComValue* v, const char* valueText, size_t n) {
  // Expects v cleared and its type set. A failing branch may already have written part of the
  // payload, so ComValue_Parse passes a local value and copies it out only on success.
  switch (v->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_UI8: return ScanNumber(valueText, n, "%hhu%n", &v->payload.UI8, -6, -7);
    case ComValue_Type_UI16: return ScanNumber(valueText, n, "%hu%n", &v->payload.UI16, -8, -9);
    case ComValue_Type_UI32: return ScanNumber(valueText, n, "%u%n", &v->payload.UI32, -10, -11);
    case ComValue_Type_UI64: return ScanNumber(valueText, n, "%" SCNu64 "%n", &v->payload.UI64, -12, -13);
    // The signed types scan with %i, which takes the base from the prefix: I8(0x10) is 16 and
    // I8(010) is 8. The unsigned types above read decimal only.
    case ComValue_Type_I8: return ScanNumber(valueText, n, "%hhi%n", &v->payload.I8, -14, -15);
    case ComValue_Type_I16: return ScanNumber(valueText, n, "%hi%n", &v->payload.I16, -16, -17);
    case ComValue_Type_I32: return ScanNumber(valueText, n, "%i%n", &v->payload.I32, -18, -19);
    case ComValue_Type_I64: return ScanNumber(valueText, n, "%" SCNi64 "%n", &v->payload.I64, -20, -21);
    case ComValue_Type_FLOAT: return ScanNumber(valueText, n, "%f%n", &v->payload.FLOAT, -25, -26);
    case ComValue_Type_DOUBLE: return ScanNumber(valueText, n, "%lf%n", &v->payload.DOUBLE, -27, -28);
    case ComValue_Type_BOOL:
      // The length picks the word to compare, so a longer text such as "trueish" matches neither
      // length and ends at -24. strncmp gives non-zero for a difference, so the error needs both
      // spellings to differ.
      if (n == 4) {
        if (strncmp(valueText, "true", 4) && strncmp(valueText, "True", 4)) return -22;
        v->payload.BOOL = 1;
      } else if (n == 5) {
        if (strncmp(valueText, "false", 5) && strncmp(valueText, "False", 5)) return -23;
        v->payload.BOOL = 0;
      } else {
        return -24;
      }
      return 0;
    case ComValue_Type_STRING:
      // No NUL is written here; the cleared payload of the caller provides it.
      memcpy(v->payload.STRING, valueText, StringFit(valueText, n));
      return 0;
    case ComValue_Type_BUFFER: {
      if (n == 0) return -29;
      int bytes = hex_parse(valueText, (uint32_t)n, v->payload.BUFFER, COMVALUE_PAYLOAD_SIZE);
      if (bytes <= 0) return -29;
      // Replaces the table's width of 17 bytes with the number of bytes really parsed, since the
      // size byte is what tells a BUFFER's length.
      v->size = (uint8_t)bytes;
      return 0;
    }
    case ComValue_Type_UUID: {
      uuid id;
      if (uuid_ParseL(&id, valueText) != UUID_TEXT_LENGTH) return -30;
      memcpy(v->payload.UUID, id.bytes, 16);
      return 0;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      bool mac = v->type == ComValue_Type_MAC;
      uint32_t consumed = 0;
      // E48ID and MAC share the six-byte layout and this code, and differ only in their error
      // codes.
      if (hex_parse_string(valueText, v->payload.MAC, 6, &consumed) != 6) return mac ? -33 : -31;
      return consumed == n ? 0 : (mac ? -34 : -32);
    }
    case ComValue_Type_IP: {
      uint8_t* ip = v->payload.IP;
      int used = -1;
      if (sscanf(valueText, "%hhu.%hhu.%hhu.%hhu%n", &ip[0], &ip[1], &ip[2], &ip[3], &used) != 4 || used < 0)
        return -35;
      return (size_t)used == n ? 0 : -36;
    }
    default: return -4;
  }
}

// ---- Storage form ------------------------------------------------------------------------------

int StorageSize(uint8_t type) {
  // Stored width in bytes. BOOL is named because its 1 bit would divide to 0, and STRING and
  // BUFFER take the full payload so that a record's width depends on the type alone, not on the
  // content.
  switch (type) {
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER: return COMVALUE_PAYLOAD_SIZE;
    default: return ValidType(type) ? ComValue_Type_BitSize[type] / 8 : -1;
  }
}

}  // namespace

const char* ComValue_Type_ToString(uint8_t type) { return ValidType(type) ? ComValue_Type_PRI[type] : "UNKNOWN"; }

// An unknown name and the name NONE give the same result. ComValue_Parse has to tell them apart
// and therefore runs its own search.
uint8_t ComValue_Type_Parse(const char* name) {
  if (!name) return ComValue_Type_NONE;
  for (uint8_t t = 0; t < COMVALUE_TYPE_COUNT; t++)
    if (!strcmp(name, ComValue_Type_PRI[t])) return t;
  return ComValue_Type_NONE;
}

uint16_t ComValue_GetBitSize(uint8_t type) { return ValidType(type) ? ComValue_Type_BitSize[type] : 0; }

bool ComValue_IsNumber(const ComValue* value) {
  return value && (IsInteger(value->type) || IsFloating(value->type));
}

uint8_t ComValue_GetSize(ComValue* value) {
  if (!value || !ValidType(value->type)) return 0;
  switch (value->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_BOOL: return 1;
    // Counts the NUL, so "abc" gives 4 and an empty text 1.
    case ComValue_Type_STRING: return (uint8_t)(StringLength(value) + 1);
    case ComValue_Type_BUFFER: return BufferSize(value);
    // For fixed-width types the size byte is also refreshed, which is why the parameter is not
    // const. A BUFFER's size is never recomputed, as nothing else records its length.
    default: value->size = (uint8_t)(ComValue_Type_BitSize[value->type] / 8); return value->size;
  }
}

void ComValue_Clear(ComValue* value) {
  if (value) memset(value, 0, sizeof(*value));
}

ComValue* ComValue_SetUInt8(ComValue* value, uint8_t x) {
  if (!value) return value;
  ComValue_Clear(value);
  value->type = ComValue_Type_UI8;
  value->size = 1;
  value->payload.UI8 = x;
  return value;
}

int ComValue_SetString(ComValue* value, const char* text, uint8_t truncate) {
  if (!value) return -1;
  // A null text is stored as an empty STRING with size 1.
  if (!text) text = "";
  size_t n = strlen(text);
  if (n > COMVALUE_STRING_MAX) {
    if (!truncate) return -1;
    n = StringFit(text, n);
  }
  // The length is settled before anything is cleared, so a refused text leaves the old value
  // intact. The text must lie outside the value, or this call would wipe it before the copy.
  ComValue_Clear(value);
  value->type = ComValue_Type_STRING;
  memcpy(value->payload.STRING, text, n);
  value->size = (uint8_t)(n + 1);
  return 0;
}

int ComValue_Parse(const char* text, ComValue* out) {
  if (!text) return -1;
  const char* open = strchr(text, '(');
  if (!open) return -2;
  size_t nameLength = (size_t)(open - text);
  // Fifteen characters and the NUL fill name exactly.
  if (nameLength == 0 || nameLength > 15) return -3;
  char name[16];
  memcpy(name, text, nameLength);
  name[nameLength] = 0;
  // The count itself serves as the not-found mark, because every smaller code is a real type.
  uint8_t type = COMVALUE_TYPE_COUNT;
  for (uint8_t t = 0; t < COMVALUE_TYPE_COUNT; t++)
    if (!strcmp(name, ComValue_Type_PRI[t])) type = t;
  if (!ValidType(type)) return -4;

  const char* valueText = open + 1;
  // A STRING ends at the last parenthesis, so STRING(a(b)c) keeps a(b)c. It also takes in
  // everything up to the last one in the whole text, so further values cannot follow a STRING;
  // after other types they can.
  const char* close = type == ComValue_Type_STRING ? strrchr(valueText, ')') : strchr(valueText, ')');
  if (!close) return -5;

  ComValue v;
  ComValue_Clear(&v);
  v.type = type;
  v.size = (uint8_t)(ComValue_Type_BitSize[type] / 8);
  int r = ParseValueText(&v, valueText, (size_t)(close - valueText));
  if (r) return r;
  // A null out is allowed and turns the call into a check of the text.
  if (out) *out = v;
  // The result is the number of characters used, so a caller can continue behind it: UI8(12) has
  // its closing parenthesis at offset 6 and gives 7.
  return (int)(close + 1 - text);
}

int ComValue_ParseJSON(const json_t* json, const char* name, ComValue* out) {
  // Cleared before the lookup, so after a missing member or a parse error out is an empty NONE
  // value and not the previous one.
  ComValue_Clear(out);
  // json_object_get returns a borrowed reference, so nothing is released here. A missing member is
  // null, which json_is_string reports as not a string.
  json_t* member = (json && name) ? json_object_get(json, name) : nullptr;
  if (!json_is_string(member)) return -1;
  return ComValue_Parse(json_string_value(member), out);
}

void ComValue_Randomize(ComValue* value, uint8_t type) {
  if (!value || !ValidType(type)) return;
  value->type = type;
  uuid id;
  uuid_Generate(&id);
  // The generated UUID supplies 16 bytes, enough for every type in the default branch, the widest
  // being UUID itself. STRING and BUFFER are left out because their storage width would read past
  // those bytes. A FLOAT or DOUBLE receives an arbitrary bit pattern and may be NaN.
  switch (type) {
    case ComValue_Type_NONE:
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER: break;
    case ComValue_Type_BOOL: value->payload.BOOL = id.bytes[0] > 128 ? 1 : 0; break;
    default: memcpy(value->payload.data, id.bytes, (size_t)StorageSize(type)); break;
  }
}

char* ComValue_RandomizeToString(uint8_t type) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Randomize(&v, type);
  return ComValue_ToString(&v);
}

char* ComValue_ToString(const ComValue* value) {
  if (!value) {
    snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "NULL()");
    return g_StringBuffer;
  }
  // The value text is built apart first: a BUFFER's hex text passes through g_StringBuffer.
  char text[COMVALUE_PAYLOAD_SIZE * 2 + 512];
  // The array takes two hex digits per payload byte, and its extra 512 bytes cover the largest
  // DOUBLE, which prints as 309 digits with a sign, a point and four decimals.
  ValueText(value, text, sizeof(text), "True", "False");
  snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s(%s)", ComValue_Type_ToString(value->type), text);
  return g_StringBuffer;
}

char* ComValue_ToString_ex(const ComValue* value) {
  char text[COMVALUE_PAYLOAD_SIZE * 2 + 512];
  text[0] = 0;
  // Lower-case words and no type name, unlike ComValue_ToString; a null value gives an empty text.
  // ComValue_SetSmart uses this form to fill a STRING.
  if (value) ValueText(value, text, sizeof(text), "true", "false");
  snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s", text);
  return g_StringBuffer;
}

char* ComValue_ToExactString(const ComValue* value) {
  if (!value || !IsFloating(value->type)) return ComValue_ToString(value);
  // std::to_chars without a precision gives the shortest form that reads back exactly.
  char text[64];
  // to_chars writes no NUL, so one byte is held back for it. FLOAT uses its own overload: 0.1f
  // gives 0.1, whereas widened to double it would give 0.10000000149011612.
  std::to_chars_result r = value->type == ComValue_Type_FLOAT
                               ? std::to_chars(text, text + sizeof(text) - 1, value->payload.FLOAT)
                               : std::to_chars(text, text + sizeof(text) - 1, value->payload.DOUBLE);
  *r.ptr = 0;
  snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s(%s)", ComValue_Type_ToString(value->type), text);
  return g_StringBuffer;
}

int ComValue_Compare(const ComValue* a, const ComValue* b) {
  if (!a || !b) return a == b ? 0 : 1;
  // FLOAT and DOUBLE may be compared with each other; for all other types the codes must match.
  if (IsFloating(a->type) && IsFloating(b->type)) {
    double x = FloatingValue(a), y = FloatingValue(b);
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y) ? 0 : 1;
    if (x == y) return 0;
    // The type of a sets the tolerance, 0.01 for FLOAT and 0.0001 for DOUBLE, so swapping the
    // arguments can change the answer. FLOAT 1.0 against DOUBLE 1.005 is equal, the reverse order
    // is different. A difference on the limit counts as different only when both types are the
    // same.
    if (a->type == ComValue_Type_FLOAT) {
      float diff = std::fabs(a->payload.FLOAT - (float)y);
      return b->type == ComValue_Type_FLOAT ? (diff >= 0.01f ? 1 : 0) : ((double)diff > 0.01 ? 1 : 0);
    }
    double diff = std::fabs(x - y);
    return b->type == ComValue_Type_DOUBLE ? (diff >= 0.0001 ? 1 : 0) : (diff > 0.0001 ? 1 : 0);
  }
  if (a->type != b->type) return 1;
  switch (a->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_STRING: return strncmp(a->payload.STRING, b->payload.STRING, COMVALUE_STRING_MAX) ? 1 : 0;
    case ComValue_Type_BUFFER:
      // The sizes are compared first, so memcmp runs only over a length both values have.
      return BufferSize(a) != BufferSize(b) || memcmp(a->payload.BUFFER, b->payload.BUFFER, BufferSize(a)) ? 1 : 0;
    default: {
      int n = StorageSize(a->type);
      // An unknown type code has no width, so the whole payload is compared.
      if (n < 0) n = COMVALUE_PAYLOAD_SIZE;
      return memcmp(a->payload.data, b->payload.data, (size_t)n) ? 1 : 0;
    }
  }
}

int ComValue_CompareExact(const ComValue* a, const ComValue* b) {
  if (a && b && IsFloating(a->type) && IsFloating(b->type)) {
    double x = FloatingValue(a), y = FloatingValue(b);
    // No tolerance applies, and a FLOAT is compared after widening: FLOAT 0.1 and DOUBLE 0.1
    // differ, while 0.5 is equal in both. Positive and negative zero are equal.
    return x == y || (std::isnan(x) && std::isnan(y)) ? 0 : 1;
  }
  return ComValue_Compare(a, b);
}

int32_t ComValue_ToInt32(const ComValue* value) { return ToInteger<int32_t>(value); }
// The source type decides how a negative number arrives: DOUBLE -1 saturates to 0, I32 -1 keeps
// its low bits and gives 4294967295.
uint32_t ComValue_ToUInt32(const ComValue* value) { return ToInteger<uint32_t>(value); }
int64_t ComValue_ToInt64(const ComValue* value) { return ToInteger<int64_t>(value); }
uint64_t ComValue_ToUInt64(const ComValue* value) { return ToInteger<uint64_t>(value); }

double ComValue_ToDouble(const ComValue* value) {
  if (!value) return 0;
  if (IsFloating(value->type)) return FloatingValue(value);
  // Taken before the signed path, where 2^63 and above would turn negative. Integers beyond 2^53
  // are rounded to the nearest double.
  if (value->type == ComValue_Type_UI64) return (double)value->payload.UI64;
  return (double)IntegerAsInt64(value);
}

float ComValue_ToFloat(const ComValue* value) {
  if (value && value->type == ComValue_Type_FLOAT) return value->payload.FLOAT;
  return (float)ComValue_ToDouble(value);
}

bool ComValue_ToBool(const ComValue* value) {
  if (!value) return false;
  // Signed values must be above zero, so I8 -1 is false, while UI8 255 holds the same bits and is
  // true.
  if (IsSigned(value->type)) return IntegerAsInt64(value) > 0;
  if (IsInteger(value->type)) return ComValue_ToUInt64(value) != 0;
  switch (value->type) {
    case ComValue_Type_BOOL: return value->payload.BOOL != 0;
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE: return !(FloatingValue(value) < 1);
    case ComValue_Type_STRING:
      // Only these two spellings are true; a text such as "1" or "TRUE" gives false.
      return !strncmp(value->payload.STRING, "true", COMVALUE_PAYLOAD_SIZE) ||
             !strncmp(value->payload.STRING, "True", COMVALUE_PAYLOAD_SIZE);
    default: return false;
  }
}

int ComValue_ToUUID(const ComValue* value, uuid* id) {
  if (!id) return -1;
  if (!value || value->type != ComValue_Type_UUID) return -2;
  uuid_SetData(id, value->payload.UUID, 16);
  return 0;
}

void ComValue_SetFloat(ComValue* value, uint8_t force, float x) {
  if (!value) return;
  // Without force the value keeps its type and the number is converted to it: 300 gives 255 in a
  // UI8, and 21.5 gives the text 21.50 in a STRING. With force the value becomes a FLOAT whatever
  // it was.
  if (!force) return StoreFloating(value, (double)x, "%2.2f");
  value->type = ComValue_Type_FLOAT;
  value->payload.FLOAT = x;
}

void ComValue_SetDouble(ComValue* value, uint8_t force, double x) {
  if (!value) return;
  if (!force) return StoreFloating(value, x, "%2.4lf");
  value->type = ComValue_Type_DOUBLE;
  value->payload.DOUBLE = x;
}

int ComValue_SetSmart(ComValue* dst, const ComValue* src) {
  if (!dst || !src) return -1;
  if (IsInteger(dst->type)) {
    // Floating sources saturate and integer sources keep their low bits, so a UI8 receives 255
    // from FLOAT 300 but 44 from UI16 300.
    if (IsFloating(src->type)) StoreSaturated(dst, FloatingValue(src));
    else if (IsSigned(dst->type)) StoreInteger(dst, (uint64_t)ComValue_ToInt64(src));
    else StoreInteger(dst, ComValue_ToUInt64(src));
    return 0;
  }
  switch (dst->type) {
    case ComValue_Type_BOOL: dst->payload.BOOL = ComValue_ToBool(src) ? 1 : 0; return 0;
    case ComValue_Type_FLOAT: dst->payload.FLOAT = ComValue_ToFloat(src); return 0;
    case ComValue_Type_DOUBLE: dst->payload.DOUBLE = ComValue_ToDouble(src); return 0;
    // The text is complete in g_StringBuffer before SetText clears the payload, so dst and src may
    // be the same value. Whatever that buffer held is lost.
    case ComValue_Type_STRING: SetText(dst, ComValue_ToString_ex(src)); return 0;
    // Byte-group types and NONE are not converted, even from a source of the same type; dst stays
    // as it was.
    default: return -1;
  }
}

void ComValue_Increment(ComValue* value, double delta) {
  if (!value) return;
  // The sum is formed in double and then limited to the type: UI8 250 plus 10 gives 255. Double is
  // exact for integers up to 2^53; beyond that the low digits may change.
  if (IsInteger(value->type)) StoreSaturated(value, ComValue_ToDouble(value) + delta);
  else if (value->type == ComValue_Type_FLOAT) value->payload.FLOAT = (float)(value->payload.FLOAT + (float)delta);
  else if (value->type == ComValue_Type_DOUBLE) value->payload.DOUBLE += delta;
}

// Converting before negating matters for the smallest int32_t, whose negation would overflow as an
// integer.
void ComValue_Decrement(ComValue* value, int32_t n) { ComValue_Increment(value, -(double)n); }

void ComValue_Multiply(ComValue* value, double factor) {
  if (!value) return;
  // Limited like the sum in ComValue_Increment: UI8 200 times 2 gives 255, and a negative factor
  // brings an unsigned value to 0.
  if (IsInteger(value->type)) StoreSaturated(value, ComValue_ToDouble(value) * factor);
  else if (value->type == ComValue_Type_FLOAT) value->payload.FLOAT = (float)(value->payload.FLOAT * (float)factor);
  else if (value->type == ComValue_Type_DOUBLE) value->payload.DOUBLE *= factor;
}

int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* out) {
  if (!a || !b || !out || a->type != b->type) return 1;
  if (IsInteger(a->type)) {
    // Unsigned arithmetic wraps in the type's width without signed overflow.
    uint64_t d = (uint64_t)IntegerAsInt64(a) - (uint64_t)IntegerAsInt64(b);
    // StoreInteger picks the width from the type, so out borrows the type of a for the store and
    // gets its own back. The caller must read the payload as the type of a: UI8 3 minus 5 leaves
    // 254 in payload.UI8.
    uint8_t outType = out->type;
    out->type = a->type;
    StoreInteger(out, d);
    out->type = outType;
    return 0;
  }
  switch (a->type) {
    // A BOOL has no signed difference; 1 means that the two bytes differ.
    case ComValue_Type_BOOL: out->payload.BOOL = a->payload.BOOL != b->payload.BOOL ? 1 : 0; break;
    case ComValue_Type_FLOAT: out->payload.FLOAT = a->payload.FLOAT - b->payload.FLOAT; break;
    case ComValue_Type_DOUBLE: out->payload.DOUBLE = a->payload.DOUBLE - b->payload.DOUBLE; break;
    default: break;
  }
  return 0;
}

int ComValue_WriteToBuffer(const ComValue* value, uint8_t* out, uint32_t room) {
  if (!value || !ValidType(value->type)) return -1;
  int n = StorageSize(value->type);
  // The room is checked before the first byte is written, so a failure leaves out unchanged. The
  // cast is valid because the type check above rules out a width of -1.
  if (!out || room < (uint32_t)n) return -2;
  const auto& p = value->payload;
  switch (value->type) {
    case ComValue_Type_UI16: return Memory_UInt16ToBuffer(&p.UI16, out);
    case ComValue_Type_UI32: return Memory_UInt32ToBuffer(&p.UI32, out);
    case ComValue_Type_UI64: return Memory_UInt64ToBuffer(&p.UI64, out);
    case ComValue_Type_I16: return Memory_Int16ToBuffer(&p.I16, out);
    case ComValue_Type_I32: return Memory_Int32ToBuffer(&p.I32, out);
    case ComValue_Type_I64: return Memory_Int64ToBuffer(&p.I64, out);
    case ComValue_Type_FLOAT: return Memory_Float32ToBuffer(&p.FLOAT, out);
    case ComValue_Type_DOUBLE: return Memory_Double64ToBuffer(&p.DOUBLE, out);
    case ComValue_Type_BOOL: out[0] = p.BOOL == 1 ? 1 : 0; return 1;
    default: memcpy(out, p.data, (size_t)n); return n;  // single bytes and byte groups as they lie
  }
}

int ComValue_ReadFromBuffer(ComValue* value, const uint8_t* in, uint32_t available) {
  if (!value || !ValidType(value->type)) return -1;
  int n = StorageSize(value->type);
  // The caller sets the type beforehand, as the bytes carry none. A STRING needs the full payload
  // width even for a short text, matching what ComValue_WriteToBuffer stores.
  if (!in || available < (uint32_t)n) return -2;
  auto& p = value->payload;
  switch (value->type) {
    case ComValue_Type_UI16: return Memory_ParseUInt16(in, &p.UI16);
    case ComValue_Type_UI32: return Memory_ParseUInt32(in, &p.UI32);
    case ComValue_Type_UI64: return Memory_ParseUInt64(in, &p.UI64);
    case ComValue_Type_I16: return Memory_ParseInt16(in, &p.I16);
    case ComValue_Type_I32: return Memory_ParseInt32(in, &p.I32);
    case ComValue_Type_I64: return Memory_ParseInt64(in, &p.I64);
    case ComValue_Type_FLOAT: return Memory_ParseFloat32(in, &p.FLOAT);
    case ComValue_Type_DOUBLE: return Memory_ParseDouble64(in, &p.DOUBLE);
    // Bytes other than 1 read as false, so the payload holds 0 or 1 afterwards.
    case ComValue_Type_BOOL: p.BOOL = in[0] == 1 ? 1 : 0; return 1;
    case ComValue_Type_STRING:
      memcpy(p.data, in, (size_t)n);
      p.STRING[COMVALUE_PAYLOAD_SIZE - 1] = 0;  // always terminated inside the payload
      return n;
    default: memcpy(p.data, in, (size_t)n); return n;
  }
}
