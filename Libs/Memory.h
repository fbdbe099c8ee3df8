// Byte-order codecs and memory primitives. Every byte-level format of the controller (frames,
// message headers, key files, time-series files, the I/O board's settings image, value wire
// forms) is written and read with these functions. Multi-byte integers and IEEE floats are
// big-endian unless the name ends in LE. The codecs never check lengths and never align: the
// caller guarantees room and data, and any byte address is allowed. Each returns the number of
// bytes it read or wrote (never a status), so a caller advances its cursor by the result.
#pragma once

#include <cstdint>

// Host byte order, decided at run time.
bool Memory_IsBigEndian(void);
bool isLittleEndian(void);

// Memory primitives; lengths are signed, and a length of 0 or less touches nothing.
int32_t Memory_SetZero(void* p, int32_t len);                  // returns len
int32_t Memory_Set(void* p, uint8_t byte, int32_t len);        // returns len
int32_t Memory_Copy(void* dst, const void* src, int32_t len);  // regions must not overlap; len
// Copies len bytes from src + srcOffset to dst + dstOffset, byte by byte from the front.
void Memory_CopyS(void* dst, int32_t dstOffset, const void* src, int32_t srcOffset, int32_t len);
// Index of the first of len bytes equal to byte, or -1.
int32_t Memory_Find(const void* data, uint8_t byte, int32_t len);

// Parse functions: source bytes, address of the output. Writers: address of the value,
// destination bytes. All return their width in bytes.
int Memory_ParseUInt8(const uint8_t* src, uint8_t* out);
int Memory_ParseInt8(const uint8_t* src, int8_t* out);
int Memory_ParseUInt16(const uint8_t* src, uint16_t* out);
int Memory_ParseInt16(const uint8_t* src, int16_t* out);
int Memory_ParseUInt32(const uint8_t* src, uint32_t* out);
int Memory_ParseInt32(const uint8_t* src, int32_t* out);
int Memory_ParseUInt64(const uint8_t* src, uint64_t* out);
int Memory_ParseInt64(const uint8_t* src, int64_t* out);
int Memory_ParseFloat32(const uint8_t* src, float* out);
int Memory_ParseDouble64(const uint8_t* src, double* out);

int Memory_UInt8ToBuffer(const uint8_t* value, uint8_t* dst);
int Memory_Int8ToBuffer(const int8_t* value, uint8_t* dst);
int Memory_UInt16ToBuffer(const uint16_t* value, uint8_t* dst);
int Memory_Int16ToBuffer(const int16_t* value, uint8_t* dst);
int Memory_UInt24ToBuffer(const uint32_t* value, uint8_t* dst);  // low 24 bits; returns 3
int Memory_UInt32ToBuffer(const uint32_t* value, uint8_t* dst);
int Memory_Int32ToBuffer(const int32_t* value, uint8_t* dst);
int Memory_UInt64ToBuffer(const uint64_t* value, uint8_t* dst);
int Memory_Int64ToBuffer(const int64_t* value, uint8_t* dst);
int Memory_Float32ToBuffer(const float* value, uint8_t* dst);
int Memory_Double64ToBuffer(const double* value, uint8_t* dst);

// Little-endian readers (there are no little-endian writers).
int Memory_ParseUInt16LE(const uint8_t* src, uint16_t* out);
int Memory_ParseInt16LE(const uint8_t* src, int16_t* out);
int Memory_ParseUInt32LE(const uint8_t* src, uint32_t* out);
int Memory_ParseInt32LE(const uint8_t* src, int32_t* out);
int Memory_ParseUInt64LE(const uint8_t* src, uint64_t* out);
int Memory_ParseInt64LE(const uint8_t* src, int64_t* out);
int Memory_ParseRealFloat32LE(const uint8_t* src, float* out);

// Write-by-value forms of the writers above.
inline int Memory_WriteUInt8(uint8_t* dst, uint8_t value) { return Memory_UInt8ToBuffer(&value, dst); }
inline int Memory_WriteUInt16(uint8_t* dst, uint16_t value) { return Memory_UInt16ToBuffer(&value, dst); }
inline int Memory_WriteUInt32(uint8_t* dst, uint32_t value) { return Memory_UInt32ToBuffer(&value, dst); }
