/*
 * Turns a device or point identity into its 16 packed bytes and back, and builds the full text,
 * the UUID value, the uuid record and the comparison on that one form. ComID_Pack drops what the
 * form has no room for, and ComID_Unpack is where incoming bytes are checked, whether they come
 * from text or from a value. Both text functions write into one shared buffer, so a result has to
 * be used or copied before the next call.
 */
#include "Libs/ComID.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/BitHelper.h"
#include "Libs/ComValue.h"
#include "Libs/Memory.h"
#include "Libs/uuid.h"
#include "Libs/wrintf.h"

// Sized for the 36 characters of the UUID layout and a NUL; the short text needs only 21
// characters.
char g_ComID_StringBuffer[37];

namespace {

const uint8_t kDeviceType[4] = {0x50, 0x46, 0x93, 0x27};

}  // namespace

void ComID_FromMAC(ComID* id, const uint8_t mac[6]) {
  if (!id) return;
  memset(id, 0, sizeof(*id));
  Memory_Copy(id->deviceType, kDeviceType, 4);
  if (mac) Memory_Copy(id->DeviceID, mac, 6);
}

void ComID_Pack(const ComID* id, uint8_t out[16]) {
  if (!id || !out) return;
  Memory_Copy(out, id->deviceType, 4);
  Memory_WriteUInt16(out + 4, id->Index);
  // Only the low byte travels, so a Type of 0x105 packs as 5.
  Memory_WriteUInt8(out + 6, (uint8_t)id->Type);
  Memory_WriteUInt8(out + 7, (uint8_t)id->ValueType);
  Memory_WriteUInt8(out + 8, 0);
  uint8_t flags = 0;
  // Copying the three flags one by one keeps other bits out, so S1 0xFF packs as 0x07 and stays
  // below the limit ComID_Unpack sets.
  for (uint8_t bit : {COMID_S1_WRITABLE, COMID_S1_READABLE, COMID_S1_EVENTMODE})
    BitHelper_SetBit(&flags, bit, BitHelper_GetBit(id->S1, bit));
  Memory_WriteUInt8(out + 9, flags);
  Memory_Copy(out + 10, id->DeviceID, 6);
}

bool ComID_Unpack(const uint8_t in[16], ComID* id) {
  if (!in || !id) return false;
  Memory_Copy(id->deviceType, in, 4);
  Memory_ParseUInt16(in + 4, &id->Index);
  id->Type = in[6];
  id->ValueType = in[7];
  // Type 0 is the device itself and may carry no value type, so Type 0 with ValueType 5 is refused
  // while Type 1 with ValueType 5 is accepted.
  if (in[6] >= 10 || in[7] >= 18 || (in[6] == 0 && in[7] != 0) || in[8] != 0 || in[9] >= 8) return false;
  id->S1 = in[9];
  Memory_Copy(id->DeviceID, in + 10, 6);
  return true;
}

bool ComID_Parse(const char* text, ComID* id) {
  if (!text || !id || strlen(text) != UUID_TEXT_LENGTH) return false;
  uuid parsed;
  if (uuid_Parse(&parsed, text) != 0) return false;
  return ComID_Unpack(parsed.bytes, id);
}

char* ComID_ToString(const ComID* id) {
  g_ComID_StringBuffer[0] = 0;
  if (!id) return g_ComID_StringBuffer;
  uint8_t packed[16];
  ComID_Pack(id, packed);
  uuid_ToString(packed, g_ComID_StringBuffer);
  return g_ComID_StringBuffer;
}

char* ComID_ToShortString(const ComID* id) {
  g_ComID_StringBuffer[0] = 0;
  if (!id) return g_ComID_StringBuffer;
  const uint8_t* t = id->deviceType;
  const uint8_t* d = id->DeviceID;
  snprintf(g_ComID_StringBuffer, sizeof(g_ComID_StringBuffer), "%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x", t[0],
           t[1], t[2], t[3], d[0], d[1], d[2], d[3], d[4], d[5]);
  return g_ComID_StringBuffer;
}

void ComID_ToComValue(const ComID* id, ComValue* value) {
  if (!id || !value) return;
  // Clearing first leaves the payload bytes behind the 16 packed ones at zero.
  ComValue_Clear(value);
  value->type = ComValue_Type_UUID;
  value->size = 16;
  ComID_Pack(id, value->payload.UUID);
}

int ComID_FromComValue(ComID* id, const ComValue* value) {
  if (!id || !value) return -1;
  if (value->type != ComValue_Type_UUID) return -2;
  return ComID_Unpack(value->payload.UUID, id) ? 0 : -3;
}

int ComID_ToUUID(const ComID* id, uuid* out) {
  if (!id || !out) return 0;
  uint8_t packed[16];
  ComID_Pack(id, packed);
  uuid_SetData(out, packed, 16);
  return 0;
}

bool ComID_Compare(const ComID* a, const ComID* b) {
  // Two null pointers count as equal, a null and an identity as different.
  if (!a || !b) return a == b;
  uint8_t pa[16], pb[16];
  ComID_Pack(a, pa);
  ComID_Pack(b, pb);
  return memcmp(pa, pb, 16) == 0;
}

void ComID_Copy(const ComID* src, ComID* dst) {
  if (src && dst) *dst = *src;
}

void ComID_Set(ComID* dst, const ComID* src) {
  if (!src || !dst) return;
  Memory_Copy(dst->deviceType, src->deviceType, 4);
  dst->Index = src->Index;
  dst->Type = src->Type;
  dst->ValueType = src->ValueType;
  dst->S2 = src->S2;
  dst->S1 = src->S1;
  Memory_Copy(dst->DeviceID, src->DeviceID, 6);
}

void ComID_Clear(ComID* id) {
  if (id) memset(id, 0, sizeof(*id));
}

void ComID_Printf(const char* title, const ComID* id) {
  wrintf("-----------ComID(%s)-----------\r\n", title ? title : "");
  if (!id) {
    wrintf("NULL\r\n");
  } else {
    // The two texts need separate calls: as arguments of one wrintf both would point at the same
    // buffer and print the same text.
    wrintf("Full: %s\r\n", ComID_ToString(id));
    wrintf("Short: %s\r\n", ComID_ToShortString(id));
    const uint8_t* t = id->deviceType;
    wrintf("deviceType: %02x%02x%02x%02x\r\n", t[0], t[1], t[2], t[3]);
    wrintf("Index: %u\r\n", id->Index);
    wrintf("Type: %u\r\n", id->Type);
    wrintf("ValueType: %u\r\n", id->ValueType);
    wrintf("S2: %02x\r\n", id->S2);
    wrintf("S1: %02x (writable=%d, readable=%d, eventMode=%d)\r\n", id->S1, BitHelper_GetBit(id->S1, COMID_S1_WRITABLE),
           BitHelper_GetBit(id->S1, COMID_S1_READABLE), BitHelper_GetBit(id->S1, COMID_S1_EVENTMODE));
    const uint8_t* d = id->DeviceID;
    wrintf("DeviceID: %02x%02x%02x%02x%02x%02x\r\n", d[0], d[1], d[2], d[3], d[4], d[5]);
  }
  wrintf("-------------------------------\r\n");
}
