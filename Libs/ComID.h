// ComID: the identity of a device of the controller's own message protocol, or of one point
// of such a device. It packs into 16 bytes and is written in the UUID text layout, so it can
// travel as a UUID-typed ComValue. The device's own ComID is derived from its MAC address at
// start-up and names its files, its configuration and its key pair.
//
// Packed form (16 bytes): deviceType[4], Index (big-endian, 2), Type (low byte), ValueType (low
// byte), a reserved 0 byte, S1 (bits 0-2 only), DeviceID[6]. S2 is not carried. A packed form
// is valid when Type < 10, ValueType < 18, ValueType is 0 whenever Type is 0, the reserved byte
// is 0 and S1 < 8.
#pragma once

#include <cstdint>

struct ComValue;
struct uuid;

// S1 flag bits.
#define COMID_S1_WRITABLE 0
#define COMID_S1_READABLE 1
#define COMID_S1_EVENTMODE 2

struct ComID {
  uint8_t deviceType[4];  // the kind of device
  uint16_t Index;         // the point on the device; 0 for the device itself
  uint32_t Type;          // kind of point, 0..9; 0 is the device itself
  uint32_t ValueType;     // the ComValue_Type of the point's value; 0 for the device itself
  uint8_t S2;             // a flag byte the packed form does not carry
  uint8_t S1;             // bit 0 writable, bit 1 readable, bit 2 eventMode
  uint8_t DeviceID[6];    // the device's MAC address
};

// Shared text buffer of ComID_ToString and ComID_ToShortString; the next call overwrites it.
extern char g_ComID_StringBuffer[37];

// The device's own identity: deviceType 50 46 93 27 (the device-type UUID
// "50469327-b707-45bf-b54c-c5d8fd31c66c"), all point fields 0, DeviceID the MAC address.
void ComID_FromMAC(ComID* id, const uint8_t mac[6]);
// Nothing when id is null.
void ComID_Pack(const ComID* id, uint8_t out[16]);
// True when the packed form is valid. On false, fields already read may have been overwritten
// and the target must be discarded. S2 is not touched.
bool ComID_Unpack(const uint8_t in[16], ComID* id);
// A text of exactly 36 characters in the strict UUID layout whose 16 bytes unpack.
bool ComID_Parse(const char* text, ComID* id);
// The full text (UUID layout of the packed form) / the short text "%02x x4-%02x x6" of
// deviceType and DeviceID; in g_ComID_StringBuffer. A null id gives the empty text.
char* ComID_ToString(const ComID* id);
char* ComID_ToShortString(const ComID* id);
// A UUID value whose 16 bytes are the packed form; nothing when either is null.
void ComID_ToComValue(const ComID* id, ComValue* value);
// 0; -1 id or value null; -2 value not of type UUID; -3 not a valid packed form.
int ComID_FromComValue(ComID* id, const ComValue* value);
// The packed form into a uuid record (bytes and text); 0.
int ComID_ToUUID(const ComID* id, uuid* out);
// True (1) when the packed forms are equal: S2, the upper bits of Type and ValueType and bits
// 3-7 of S1 take no part. Note the sense: ComValue_Compare returns 0 for equal.
bool ComID_Compare(const ComID* a, const ComID* b);
// Source first.
void ComID_Copy(const ComID* src, ComID* dst);
// Destination first.
void ComID_Set(ComID* dst, const ComID* src);
void ComID_Clear(ComID* id);
// Logs every field under a title.
void ComID_Printf(const char* title, const ComID* id);
