// All room checks go through Fits / Reserve / Buffer_ValidateSize, which compare without
// overflow; the typed operations are templates over the codecs of Libs/Memory.
#include "Libs/Buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/Hex.h"
#include "Libs/MD5.h"
#include "Libs/Memory.h"
#include "Libs/WAllocator.h"

namespace {

uint32_t ReadOffset(const Buffer* buf) { return (uint32_t)(buf->readPtr - buf->data); }

// Recomputes the positions from the offsets after the block or the length changed.
void Place(Buffer* buf, uint32_t readOffset) {
  if (readOffset > buf->length) readOffset = buf->length;
  buf->writePtr = buf->data + buf->length;
  buf->readPtr = buf->data + readOffset;
  buf->available = buf->length - readOffset;
}

// Makes room for n more bytes behind length. 0; -1 full and may not grow; -2 growth failed.
int Reserve(Buffer* buf, uint32_t n) {
  if (n <= buf->size - buf->length) return 0;
  if (!buf->autoExpand) return -1;
  return Buffer_Expand(buf, n) == 0 ? 0 : -2;
}

void Commit(Buffer* buf, uint32_t n) {
  buf->length += n;
  buf->writePtr += n;
  buf->available += n;
}

int Append(Buffer* buf, const void* bytes, uint32_t len) {
  if (!buf || (!bytes && len)) return -1;
  int r = Reserve(buf, len);
  if (r) return r;
  if (len) memcpy(buf->writePtr, bytes, len);
  Commit(buf, len);
  return 0;
}

// Fixed-width appends report every failure as -1.
template <typename T>
int AddValue(Buffer* buf, T v, int (*encode)(const T*, uint8_t*)) {
  uint8_t bytes[sizeof(T)];
  encode(&v, bytes);
  return Append(buf, bytes, sizeof(T)) ? -1 : 0;
}

template <typename T>
int WriteValue(Buffer* buf, uint32_t pos, T v, int (*encode)(const T*, uint8_t*)) {
  if (!buf || Buffer_ValidateSize(buf, pos, sizeof(T))) return -1;
  return encode(&v, buf->data + pos);
}

// Reads width bytes with the big- or little-endian decoder as the buffer is set up.
template <typename T>
int ReadValue(Buffer* buf, T* out, int (*be)(const uint8_t*, T*), int (*le)(const uint8_t*, T*)) {
  if (!buf || !out || buf->available < sizeof(T)) return 1;
  (buf->littleEndian && le ? le : be)(buf->readPtr, out);
  buf->readPtr += sizeof(T);
  buf->available -= (uint32_t)sizeof(T);
  return 0;
}

int ParseByte(const uint8_t* src, uint8_t* out) { return Memory_ParseUInt8(src, out); }

// The wire payload of the value's type, read at the read position. Consumes only on success.
int LoadPayload(Buffer* buf, ComValue* value) {
  auto& p = value->payload;
  const uint32_t start = ReadOffset(buf);
  auto fail = [&](int code) {
    Place(buf, start);
    return code;
  };
  int r = 0;
  switch (value->type) {
    case ComValue_Type_NONE:
    case ComValue_Type_IP: break;
    case ComValue_Type_UI8: r = Buffer_ReadUInt8(buf, &p.UI8); break;
    case ComValue_Type_I8: r = Buffer_ReadInt8(buf, &p.I8); break;
    case ComValue_Type_UI16: r = Buffer_ReadUInt16(buf, &p.UI16); break;
    case ComValue_Type_I16: r = Buffer_ReadInt16(buf, &p.I16); break;
    case ComValue_Type_UI32: r = Buffer_ReadUInt32(buf, &p.UI32); break;
    case ComValue_Type_I32: r = Buffer_ReadInt32(buf, &p.I32); break;
    case ComValue_Type_UI64: r = Buffer_ReadUInt64(buf, &p.UI64); break;
    case ComValue_Type_I64: r = Buffer_ReadInt64(buf, &p.I64); break;
    case ComValue_Type_FLOAT: r = Buffer_ReadFloat(buf, &p.FLOAT); break;
    case ComValue_Type_DOUBLE: r = Buffer_ReadDouble(buf, &p.DOUBLE); break;
    case ComValue_Type_BOOL: {
      uint8_t byte;
      if (Buffer_ReadUInt8(buf, &byte)) return fail(-1);
      p.BOOL = byte ? 1 : 0;
      break;
    }
    case ComValue_Type_STRING: {
      // Up to 128 characters and their NUL; a text without a NUL within 129 bytes is refused
      // rather than read on out of step with the rest of the message.
      memset(p.STRING, 0, sizeof(p.STRING));
      uint32_t limit = buf->available < COMVALUE_PAYLOAD_SIZE ? buf->available : COMVALUE_PAYLOAD_SIZE;
      const void* nul = memchr(buf->readPtr, 0, limit);
      if (!nul) {
        value->size = 0;
        return fail(-1);
      }
      uint32_t chars = (uint32_t)((const uint8_t*)nul - buf->readPtr);
      Buffer_ReadBuffer(buf, p.STRING, chars + 1);
      value->size = (uint8_t)(chars + 1);
      return 0;
    }
    case ComValue_Type_BUFFER: {
      uint8_t n;
      if (Buffer_ReadUInt8(buf, &n)) return fail(-1);
      if (n > COMVALUE_PAYLOAD_SIZE) return fail(-4);
      if (buf->available < n) return fail(-1);
      Buffer_ReadBuffer(buf, p.BUFFER, n);
      value->size = n;
      return 0;
    }
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      uint32_t n = value->type == ComValue_Type_UUID ? 16 : 6;
      if (buf->available < n) return fail(-1);
      Buffer_ReadBuffer(buf, p.data, n);
      break;
    }
    default: return fail(-3);
  }
  if (r) return fail(1);
  value->size = (uint8_t)(ComValue_GetBitSize(value->type) / 8);
  return 0;
}

}  // namespace

// ---- Life cycle --------------------------------------------------------------------------------

int Buffer_Set(Buffer* buf, void* memory, uint32_t size) {
  if (!buf || !memory) return -2;
  buf->data = (uint8_t*)memory;
  buf->size = size;
  buf->owned = 0;
  buf->autoExpand = 0;
  buf->littleEndian = 0;
  buf->expandSize = 0;
  Buffer_Reset(buf);
  return 0;
}

int Buffer_Allocate(Buffer* buf, uint32_t size, uint8_t autoExpand) {
  if (!buf) return -1;
  void* block = WAllocator_Alloc(size);
  if (!block) {
    memset(buf, 0, sizeof(*buf));
    return -1;
  }
  Buffer_Set(buf, block, size);
  buf->owned = 1;
  buf->autoExpand = autoExpand;
  buf->expandSize = BUFFER_DEFAULT_EXPAND_SIZE;
  return 0;
}

void Buffer_SetExandSize(Buffer* buf, uint32_t step) {
  if (buf) buf->expandSize = step;
}

int Buffer_Expand(Buffer* buf, uint32_t n) {
  if (!buf || !buf->owned) return -2;
  uint64_t grown = (uint64_t)buf->size + (n > buf->expandSize ? n : buf->expandSize);
  if (grown > UINT32_MAX) return -1;
  uint8_t* block = (uint8_t*)WAllocator_Alloc((uint32_t)grown);
  if (!block) return -1;
  uint32_t readOffset = ReadOffset(buf);
  if (buf->length) memcpy(block, buf->data, buf->length);
  WAllocator_Free(buf->data);
  buf->data = block;
  buf->size = (uint32_t)grown;
  Place(buf, readOffset);
  return 0;
}

int Buffer_ExpandTo(Buffer* buf, uint32_t capacity) {
  if (!buf) return -2;
  if (buf->size >= capacity) return 0;
  return Buffer_Expand(buf, capacity - buf->size);
}

void Buffer_Free(Buffer* buf) {
  if (!buf) return;
  if (buf->owned) WAllocator_Free(buf->data);  // wrapped memory stays with its owner
  buf->data = nullptr;
  buf->size = 0;
  buf->length = 0;
  buf->available = 0;
  buf->writePtr = nullptr;
  buf->readPtr = nullptr;
}

void Buffer_Reset(Buffer* buf) {
  if (!buf) return;
  buf->writePtr = buf->data;
  buf->length = 0;
  Buffer_ResetRead(buf);
}

void Buffer_ResetRead(Buffer* buf) {
  if (!buf) return;
  buf->readPtr = buf->data;
  buf->available = buf->length;
}

// ---- Appending ---------------------------------------------------------------------------------

int Buffer_AddUInt8(Buffer* buf, uint8_t v) { return AddValue(buf, v, Memory_UInt8ToBuffer); }
int Buffer_AddInt8(Buffer* buf, int8_t v) { return AddValue(buf, v, Memory_Int8ToBuffer); }
int Buffer_AddChar(Buffer* buf, char v) { return Buffer_AddUInt8(buf, (uint8_t)v); }
int Buffer_AddUChar(Buffer* buf, unsigned char v) { return Buffer_AddUInt8(buf, v); }
int Buffer_AddBool(Buffer* buf, uint8_t v) { return Buffer_AddUInt8(buf, v == 1 ? 1 : 0); }
int Buffer_AddUInt16(Buffer* buf, uint16_t v) { return AddValue(buf, v, Memory_UInt16ToBuffer); }
int Buffer_AddInt16(Buffer* buf, int16_t v) { return AddValue(buf, v, Memory_Int16ToBuffer); }
int Buffer_AddUInt32(Buffer* buf, uint32_t v) { return AddValue(buf, v, Memory_UInt32ToBuffer); }
int Buffer_AddInt32(Buffer* buf, int32_t v) { return AddValue(buf, v, Memory_Int32ToBuffer); }
int Buffer_AddUInt64(Buffer* buf, uint64_t v) { return AddValue(buf, v, Memory_UInt64ToBuffer); }
int Buffer_AddInt64(Buffer* buf, int64_t v) { return AddValue(buf, v, Memory_Int64ToBuffer); }
int Buffer_AddFloat(Buffer* buf, float v) { return AddValue(buf, v, Memory_Float32ToBuffer); }
int Buffer_AddDouble(Buffer* buf, double v) { return AddValue(buf, v, Memory_Double64ToBuffer); }

int Buffer_AddBuffer_Debug(Buffer* buf, const void* bytes, uint32_t len, int) { return Append(buf, bytes, len); }
int Buffer_AddBuffer(Buffer* buf, const void* bytes, uint32_t len) { return Buffer_AddBuffer_Debug(buf, bytes, len, 0); }

int Buffer_AddString_Debug(Buffer* buf, const char* text, int debug) {
  if (!text) return -1;
  size_t n = strlen(text) + 1;
  if (n > UINT32_MAX) return -1;
  return Buffer_AddBuffer_Debug(buf, text, (uint32_t)n, debug);
}
int Buffer_AddString(Buffer* buf, const char* text) { return Buffer_AddString_Debug(buf, text, 0); }

uint32_t Buffer_AddBufferFill(Buffer* buf, const void* bytes, uint32_t len) {
  if (!buf || !bytes) return 0;
  uint32_t room = buf->size - buf->length;
  uint32_t n = len < room ? len : room;
  if (n) memcpy(buf->writePtr, bytes, n);
  Commit(buf, n);
  return n;
}

int Buffer_Addsprintf(Buffer* buf, const char* format, ...) {
  if (!buf || !format) return -1;
  va_list args;
  va_start(args, format);
  uint32_t room = buf->size - buf->length;
  int n = vsnprintf(room ? (char*)buf->writePtr : nullptr, room, format, args);
  va_end(args);
  if (n < 0) return -1;
  if ((uint64_t)n + 1 > room) {
    if (!buf->autoExpand) return -2;
    if ((uint64_t)n + 1 > UINT32_MAX || Buffer_Expand(buf, (uint32_t)n + 1)) return -3;
    room = buf->size - buf->length;
    va_start(args, format);
    n = vsnprintf((char*)buf->writePtr, room, format, args);
    va_end(args);
    if (n < 0 || (uint64_t)n + 1 > room) return -4;
  }
  Commit(buf, (uint32_t)n);
  return n;
}

int Buffer_AddComValue(Buffer* buf, const ComValue* value) {
  if (!buf || !value) return -1;
  if (value->type >= COMVALUE_TYPE_COUNT) return -3;
  // The whole item is encoded first and appended in one piece.
  uint8_t item[1 + 1 + COMVALUE_PAYLOAD_SIZE];
  uint32_t n = 0;
  item[n++] = value->type;
  const auto& p = value->payload;
  bool variable = false;
  switch (value->type) {
    case ComValue_Type_NONE:
    case ComValue_Type_IP: break;
    case ComValue_Type_BOOL: item[n++] = p.BOOL == 1 ? 1 : 0; break;
    case ComValue_Type_STRING: {
      size_t chars = strnlen(p.STRING, COMVALUE_STRING_MAX - 1);
      memcpy(item + n, p.STRING, chars);
      n += (uint32_t)chars;
      item[n++] = 0;
      variable = true;
      break;
    }
    case ComValue_Type_BUFFER: {
      uint8_t size = value->size > COMVALUE_PAYLOAD_SIZE ? COMVALUE_PAYLOAD_SIZE : value->size;
      item[n++] = size;
      memcpy(item + n, p.BUFFER, size);
      n += size;
      variable = true;
      break;
    }
    case ComValue_Type_UUID:
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      uint32_t width = value->type == ComValue_Type_UUID ? 16 : 6;
      memcpy(item + n, p.data, width);
      n += width;
      break;
    }
    default: {
      int width = ComValue_WriteToBuffer(value, item + n, sizeof(item) - n);  // integers, FLOAT, DOUBLE
      if (width > 0) n += (uint32_t)width;
      break;
    }
  }
  int r = Append(buf, item, n);
  return variable ? r : (r ? -1 : 0);
}

int Buffer_AddComID(Buffer* buf, const ComID* id) {
  if (!id) return -1;
  uint8_t packed[16];
  ComID_Pack(id, packed);
  return Buffer_AddBuffer(buf, packed, 16);
}

// ---- Writing at an absolute offset -------------------------------------------------------------

int Buffer_ValidateSize(Buffer* buf, uint32_t pos, uint32_t width) {
  if (!buf) return -1;
  if (pos <= buf->size && width <= buf->size - pos) return 0;
  uint64_t end = (uint64_t)pos + width;
  if (!buf->autoExpand || end > UINT32_MAX) return -1;
  return Buffer_Expand(buf, (uint32_t)(end - buf->size)) == 0 ? 0 : -1;
}

int Buffer_WriteUInt8(Buffer* buf, uint32_t pos, uint8_t v) { return WriteValue(buf, pos, v, Memory_UInt8ToBuffer); }
int Buffer_WriteInt8(Buffer* buf, uint32_t pos, int8_t v) { return WriteValue(buf, pos, v, Memory_Int8ToBuffer); }
int Buffer_WriteChar(Buffer* buf, uint32_t pos, char v) { return Buffer_WriteUInt8(buf, pos, (uint8_t)v); }
int Buffer_WriteUChar(Buffer* buf, uint32_t pos, unsigned char v) { return Buffer_WriteUInt8(buf, pos, v); }
int Buffer_WriteBool(Buffer* buf, uint32_t pos, uint8_t v) { return Buffer_WriteUInt8(buf, pos, v == 1 ? 1 : 0); }
int Buffer_WriteUInt16(Buffer* buf, uint32_t pos, uint16_t v) { return WriteValue(buf, pos, v, Memory_UInt16ToBuffer); }
int Buffer_WriteInt16(Buffer* buf, uint32_t pos, int16_t v) { return WriteValue(buf, pos, v, Memory_Int16ToBuffer); }
int Buffer_WriteUInt32(Buffer* buf, uint32_t pos, uint32_t v) { return WriteValue(buf, pos, v, Memory_UInt32ToBuffer); }
int Buffer_WriteInt32(Buffer* buf, uint32_t pos, int32_t v) { return WriteValue(buf, pos, v, Memory_Int32ToBuffer); }
int Buffer_WriteFloat(Buffer* buf, uint32_t pos, float v) { return WriteValue(buf, pos, v, Memory_Float32ToBuffer); }
int Buffer_WriteUInt64(Buffer* buf, uint32_t pos, uint64_t v) { return WriteValue(buf, pos, v, Memory_UInt64ToBuffer); }
int Buffer_WriteInt64(Buffer* buf, uint32_t pos, int64_t v) { return WriteValue(buf, pos, v, Memory_Int64ToBuffer); }
int Buffer_WriteDouble(Buffer* buf, uint32_t pos, double v) { return WriteValue(buf, pos, v, Memory_Double64ToBuffer); }

int Buffer_WriteBuffer(Buffer* buf, uint32_t pos, const void* bytes, uint32_t len) {
  if (!buf || (!bytes && len) || len > INT32_MAX || Buffer_ValidateSize(buf, pos, len)) return -1;
  if (len) memmove(buf->data + pos, bytes, len);
  return (int)len;
}

int Buffer_WriteString(Buffer* buf, uint32_t pos, const char* text) {
  if (!text) return -1;
  size_t n = strlen(text) + 1;
  if (n > INT32_MAX) return -1;
  return Buffer_WriteBuffer(buf, pos, text, (uint32_t)n);
}

// ---- Write-side cursor -------------------------------------------------------------------------

int Buffer_ForwardWrite(Buffer* buf, uint32_t n) {
  if (!buf || n > buf->size - buf->length) return -1;
  Commit(buf, n);
  return 0;
}

int Buffer_ReverseWrite(Buffer* buf, uint32_t n) {
  if (!buf || n > buf->length) return -1;
  uint32_t readOffset = ReadOffset(buf);
  buf->length -= n;
  Place(buf, readOffset);
  return 0;
}

uint32_t Buffer_GetWriteAddress(const Buffer* buf) { return buf ? buf->length : 0; }

int Buffer_PushDataForward(Buffer* buf, uint32_t n) {
  if (!buf) return -1;
  int r = Reserve(buf, n);
  if (r) return r;
  if (buf->length) memmove(buf->data + n, buf->data, buf->length);
  if (n) memset(buf->data, 0, n);
  Commit(buf, n);
  return 0;
}

// ---- Read-side cursor --------------------------------------------------------------------------

uint8_t* Buffer_GetReadPtr(const Buffer* buf) { return buf ? buf->readPtr : nullptr; }

uint32_t Buffer_GetReadAddress(const Buffer* buf) { return buf ? ReadOffset(buf) : 0; }

int Buffer_SetReadPtr(Buffer* buf, const uint8_t* pointer) {
  if (!buf) return -1;
  // Compared as addresses: the pointer may come from anywhere.
  uintptr_t p = (uintptr_t)pointer, start = (uintptr_t)buf->data;
  if (p < start) return -1;
  if (p - start > buf->length) return -2;
  Place(buf, (uint32_t)(p - start));
  return 0;
}

int Buffer_SetReadAddress(Buffer* buf, uint32_t offset) {
  if (!buf || offset > buf->length) return -2;
  Place(buf, offset);
  return 0;
}

int Buffer_ForwardRead(Buffer* buf, uint32_t n) {
  if (!buf || n > buf->available) return 1;
  buf->readPtr += n;
  buf->available -= n;
  return 0;
}

int Buffer_ReverseRead(Buffer* buf, uint32_t n) {
  if (!buf) return 0;
  uint32_t offset = ReadOffset(buf);
  Place(buf, n > offset ? 0 : offset - n);
  return 0;
}

// ---- Typed reads -------------------------------------------------------------------------------

int Buffer_ReadUInt8(Buffer* buf, uint8_t* out) { return ReadValue<uint8_t>(buf, out, ParseByte, nullptr); }
int Buffer_ReadInt8(Buffer* buf, int8_t* out) { return ReadValue<int8_t>(buf, out, Memory_ParseInt8, nullptr); }

int Buffer_ReadBool(Buffer* buf, bool* out) {
  uint8_t byte;
  if (!out || Buffer_ReadUInt8(buf, &byte)) return 1;
  *out = byte == 1;
  return 0;
}

int Buffer_ReadUInt16(Buffer* buf, uint16_t* out) { return ReadValue(buf, out, Memory_ParseUInt16, Memory_ParseUInt16LE); }
int Buffer_ReadInt16(Buffer* buf, int16_t* out) { return ReadValue(buf, out, Memory_ParseInt16, Memory_ParseInt16LE); }
int Buffer_ReadUInt32(Buffer* buf, uint32_t* out) { return ReadValue(buf, out, Memory_ParseUInt32, Memory_ParseUInt32LE); }
int Buffer_ReadInt32(Buffer* buf, int32_t* out) { return ReadValue(buf, out, Memory_ParseInt32, Memory_ParseInt32LE); }
int Buffer_ReadUInt64(Buffer* buf, uint64_t* out) { return ReadValue(buf, out, Memory_ParseUInt64, Memory_ParseUInt64LE); }
int Buffer_ReadInt64(Buffer* buf, int64_t* out) { return ReadValue(buf, out, Memory_ParseInt64, Memory_ParseInt64LE); }
int Buffer_ReadFloat(Buffer* buf, float* out) { return ReadValue(buf, out, Memory_ParseFloat32, Memory_ParseRealFloat32LE); }
int Buffer_ReadDouble(Buffer* buf, double* out) { return ReadValue<double>(buf, out, Memory_ParseDouble64, nullptr); }

// ---- Other reads -------------------------------------------------------------------------------

uint32_t Buffer_ReadBuffer(Buffer* buf, void* dst, uint32_t len) {
  uint32_t n = Buffer_ReadBuffer_Peek(buf, dst, len);
  if (n) Buffer_ForwardRead(buf, n);
  return n;
}

uint32_t Buffer_ReadBuffer_Peek(const Buffer* buf, void* dst, uint32_t len) {
  if (!buf || !dst) return 0;
  uint32_t n = len < buf->available ? len : buf->available;
  if (n) memcpy(dst, buf->readPtr, n);
  return n;
}

int Buffer_ReadString(Buffer* buf, const char** text) {
  if (!buf) return 1;
  const uint8_t* nul = buf->available ? (const uint8_t*)memchr(buf->readPtr, 0, buf->available) : nullptr;
  if (!nul) {
    if (text) *text = nullptr;
    Buffer_ForwardRead(buf, buf->available);
    return 1;
  }
  if (text) *text = (const char*)buf->readPtr;
  Buffer_ForwardRead(buf, (uint32_t)(nul - buf->readPtr) + 1);
  return 0;
}

int Buffer_ReadStringBuffer(Buffer* buf, char* dst, uint32_t dstSize) {
  if (!buf || !dst || dstSize == 0) return 1;
  uint32_t copied = 0;
  while (copied + 1 < dstSize && buf->available) {
    char c = (char)*buf->readPtr;
    Buffer_ForwardRead(buf, 1);
    dst[copied++] = c;
    if (c == 0) return 0;
  }
  dst[copied] = 0;
  return 1;
}

int Buffer_ReadComValue(Buffer* buf, ComValue* value) {
  if (!buf || !value) return -2;
  ComValue_Clear(value);
  uint8_t type;
  if (Buffer_ReadUInt8(buf, &type)) return -2;
  value->type = type;
  int r = Buffer_LoadFromBuffer(buf, value);
  if (r) Buffer_ReverseRead(buf, 1);
  return r;
}

int Buffer_LoadFromBuffer(Buffer* buf, ComValue* value) {
  if (!buf || !value) return -1;
  return LoadPayload(buf, value);
}

int Buffer_ReadComID(Buffer* buf, ComID* id) {
  if (!buf || !id || buf->available < 16) return -1;
  uint8_t packed[16];
  Buffer_ReadBuffer(buf, packed, 16);
  return ComID_Unpack(packed, id) ? 0 : -3;
}

// ---- Search, comparison, digest ----------------------------------------------------------------

uint8_t* Buffer_FindString(Buffer* buf, const char* text) {
  if (!buf || !text) return nullptr;
  size_t n = strlen(text);
  if (n > buf->available) return nullptr;
  for (uint32_t start = 0; start + n <= buf->available; start++) {
    if (memcmp(buf->readPtr + start, text, n) == 0) {
      Buffer_ForwardRead(buf, start);
      return buf->readPtr;
    }
  }
  return nullptr;
}

bool Buffer_EndsWith(const Buffer* buf, const void* bytes, uint32_t len) {
  if (!buf || (!bytes && len) || buf->length < len) return false;
  return len == 0 || memcmp(buf->writePtr - len, bytes, len) == 0;
}

void Buffer_GetHash(const Buffer* buf, uint8_t digest16[16]) {
  if (!buf || !digest16) return;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  if (buf->length) MD5_Update(&ctx, buf->data, buf->length);
  MD5_Final(digest16, &ctx);
}

void Buffer_Print(const Buffer* buf) {
  if (buf) hex_printf(buf->data, buf->length);
}

// ---- Files -------------------------------------------------------------------------------------

int Buffer_WriteToFile(const Buffer* buf, const char* path) {
  if (!buf || !path) return -1;
  FILE* f = fopen(path, "we");
  if (!f) return -1;
  int result = 0;
  uint32_t done = 0;
  while (done < buf->length) {
    size_t n = fwrite(buf->data + done, 1, buf->length - done, f);
    if (n == 0) {
      result = -3;
      break;
    }
    done += (uint32_t)n;
  }
  if (fclose(f) != 0) result = -2;
  return result;
}

int Buffer_ReadFromFile(Buffer* buf, const char* path) {
  if (!buf || !path) return -1;
  FILE* f = fopen(path, "rbe");
  if (!f) return -1;
  const uint32_t before = buf->length, readOffset = ReadOffset(buf);
  int result = 0;
  long fileSize = -1;
  if (fseek(f, 0, SEEK_END) == 0) fileSize = ftell(f);
  if (fileSize < 0 || (uint64_t)fileSize > UINT32_MAX - before || fseek(f, 0, SEEK_SET) != 0) result = -3;
  // A growable buffer takes the whole file in one growth instead of one per chunk.
  if (!result && buf->owned && buf->autoExpand && Buffer_ExpandTo(buf, before + (uint32_t)fileSize)) result = -3;
  uint64_t total = 0;
  while (!result) {
    uint8_t chunk[255];
    size_t n = fread(chunk, 1, sizeof(chunk), f);
    if (n == 0) break;
    if (Buffer_AddBuffer(buf, chunk, (uint32_t)n)) result = -3;
    total += n;
  }
  if (!result && (ferror(f) || total != (uint64_t)fileSize)) result = -3;
  if (result) {
    buf->length = before;  // a partial file is not left behind
    Place(buf, readOffset);
  }
  if (fclose(f) != 0) result = -2;
  return result;
}
