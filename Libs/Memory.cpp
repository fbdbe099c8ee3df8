// The codecs are one template per direction and byte order, instantiated for each width; the
// signed forms go through the unsigned type of the same width, so no signed value is shifted.
#include "Libs/Memory.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace {

template <typename T>
int ReadBE(const uint8_t* src, T* out) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v = (U)((U)(v << 8) | src[i]);
  *out = (T)v;
  return (int)sizeof(T);
}

template <typename T>
int ReadLE(const uint8_t* src, T* out) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = sizeof(T); i > 0; i--) v = (U)((U)(v << 8) | src[i - 1]);
  *out = (T)v;
  return (int)sizeof(T);
}

template <typename T>
int WriteBE(T value, uint8_t* dst, size_t width = sizeof(T)) {
  using U = std::make_unsigned_t<T>;
  U v = (U)value;
  for (size_t i = 0; i < width; i++) dst[i] = (uint8_t)(v >> (8 * (width - 1 - i)));
  return (int)width;
}

}  // namespace

bool Memory_IsBigEndian(void) {
  const uint32_t probe = 0x01000000u;
  uint8_t first;
  memcpy(&first, &probe, 1);
  return first == 1;
}

bool isLittleEndian(void) {
  const uint32_t probe = 1;
  uint8_t first;
  memcpy(&first, &probe, 1);
  return first == 1;
}

int32_t Memory_SetZero(void* p, int32_t len) { return Memory_Set(p, 0, len); }

int32_t Memory_Set(void* p, uint8_t byte, int32_t len) {
  if (p && len > 0) memset(p, byte, (size_t)len);
  return len;
}

int32_t Memory_Copy(void* dst, const void* src, int32_t len) {
  if (dst && src && len > 0) memcpy(dst, src, (size_t)len);
  return len;
}

void Memory_CopyS(void* dst, int32_t dstOffset, const void* src, int32_t srcOffset, int32_t len) {
  if (!dst || !src) return;
  uint8_t* d = (uint8_t*)dst + dstOffset;
  const uint8_t* s = (const uint8_t*)src + srcOffset;
  for (int32_t i = 0; i < len; i++) d[i] = s[i];
}

int32_t Memory_Find(const void* data, uint8_t byte, int32_t len) {
  if (!data) return -1;
  const uint8_t* p = (const uint8_t*)data;
  for (int32_t i = 0; i < len; i++)
    if (p[i] == byte) return i;
  return -1;
}

int Memory_ParseUInt8(const uint8_t* src, uint8_t* out) { return ReadBE(src, out); }
int Memory_ParseInt8(const uint8_t* src, int8_t* out) { return ReadBE(src, out); }
int Memory_ParseUInt16(const uint8_t* src, uint16_t* out) { return ReadBE(src, out); }
int Memory_ParseInt16(const uint8_t* src, int16_t* out) { return ReadBE(src, out); }
int Memory_ParseUInt32(const uint8_t* src, uint32_t* out) { return ReadBE(src, out); }
int Memory_ParseInt32(const uint8_t* src, int32_t* out) { return ReadBE(src, out); }
int Memory_ParseUInt64(const uint8_t* src, uint64_t* out) { return ReadBE(src, out); }
int Memory_ParseInt64(const uint8_t* src, int64_t* out) { return ReadBE(src, out); }

// The IEEE bit pattern travels most significant byte first whatever the host's order.
int Memory_ParseFloat32(const uint8_t* src, float* out) {
  uint32_t bits;
  ReadBE(src, &bits);
  *out = std::bit_cast<float>(bits);
  return 4;
}

int Memory_ParseDouble64(const uint8_t* src, double* out) {
  uint64_t bits;
  ReadBE(src, &bits);
  *out = std::bit_cast<double>(bits);
  return 8;
}

int Memory_UInt8ToBuffer(const uint8_t* value, uint8_t* dst) { return WriteBE(*value, dst); }
int Memory_Int8ToBuffer(const int8_t* value, uint8_t* dst) { return WriteBE(*value, dst); }
int Memory_UInt16ToBuffer(const uint16_t* value, uint8_t* dst) { return WriteBE(*value, dst); }
int Memory_Int16ToBuffer(const int16_t* value, uint8_t* dst) { return WriteBE(*value, dst); }
int Memory_UInt24ToBuffer(const uint32_t* value, uint8_t* dst) { return WriteBE(*value, dst, 3); }
int Memory_UInt32ToBuffer(const uint32_t* value, uint8_t* dst) { return WriteBE(*value, dst); }
int Memory_Int32ToBuffer(const int32_t* value, uint8_t* dst) { return WriteBE(*value, dst); }
int Memory_UInt64ToBuffer(const uint64_t* value, uint8_t* dst) { return WriteBE(*value, dst); }
int Memory_Int64ToBuffer(const int64_t* value, uint8_t* dst) { return WriteBE(*value, dst); }
int Memory_Float32ToBuffer(const float* value, uint8_t* dst) { return WriteBE(std::bit_cast<uint32_t>(*value), dst); }
int Memory_Double64ToBuffer(const double* value, uint8_t* dst) { return WriteBE(std::bit_cast<uint64_t>(*value), dst); }

int Memory_ParseUInt16LE(const uint8_t* src, uint16_t* out) { return ReadLE(src, out); }
int Memory_ParseInt16LE(const uint8_t* src, int16_t* out) { return ReadLE(src, out); }
int Memory_ParseUInt32LE(const uint8_t* src, uint32_t* out) { return ReadLE(src, out); }
int Memory_ParseInt32LE(const uint8_t* src, int32_t* out) { return ReadLE(src, out); }
int Memory_ParseUInt64LE(const uint8_t* src, uint64_t* out) { return ReadLE(src, out); }
int Memory_ParseInt64LE(const uint8_t* src, int64_t* out) { return ReadLE(src, out); }

int Memory_ParseRealFloat32LE(const uint8_t* src, float* out) {
  uint32_t bits;
  ReadLE(src, &bits);
  *out = std::bit_cast<float>(bits);
  return 4;
}
