// The envelope both key files share (private and public records): a version byte, a 16-bit
// dataSize, dataSize bytes of fields and a CRC-16 over them, masked by the record's seed; all
// integers big-endian. Readers take every field through a bounded cursor over the dataSize
// bytes, so a length from the file can never move a read past them. Internal to the two key
// record modules.
#pragma once

#include <cstdint>
#include <cstring>

#include "Libs/CRC.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

struct Buffer;

#define KEYRECORD_HEADER 3   // version and dataSize
#define KEYRECORD_TRAILER 2  // checksum
#define KEYRECORD_MAIL_MAX 64
#define KEYRECORD_VERSION 2

// A bounded read cursor. Every read reports false when the bytes run short and then reads nothing.
struct _KeyRecordReader {
  const uint8_t* data;
  uint32_t size;
  uint32_t pos;

  bool Take(uint32_t n, const uint8_t** out) {
    if (pos > size || n > size - pos) return false;
    *out = data + pos;
    pos += n;
    return true;
  }
  bool Bytes(void* dst, uint32_t n) {
    const uint8_t* p;
    if (!Take(n, &p)) return false;
    memcpy(dst, p, n);
    return true;
  }
  bool U8(uint8_t* v) { return Bytes(v, 1); }
  bool U16(uint16_t* v) {
    const uint8_t* p;
    if (!Take(2, &p)) return false;
    *v = (uint16_t)((p[0] << 8) | p[1]);
    return true;
  }
  bool U64(uint64_t* v) {
    const uint8_t* p;
    if (!Take(8, &p)) return false;
    uint64_t r = 0;
    for (int i = 0; i < 8; i++) r = (r << 8) | p[i];
    *v = r;
    return true;
  }
  // Version 2 carries a mail field; a length above the limit is skipped and leaves the mail empty.
  bool Mail(uint8_t version, char mail[KEYRECORD_MAIL_MAX + 1]) {
    mail[0] = 0;
    if (version < 2) return true;
    uint8_t n;
    const uint8_t* p;
    if (!U8(&n) || !Take(n, &p)) return false;
    if (n > KEYRECORD_MAIL_MAX) return true;
    memcpy(mail, p, n);
    mail[n] = 0;
    return true;
  }
};

// Checks the envelope of in[0..avail). 0 and the cursor over the data bytes; -1 fewer than 5
// bytes; -2 version not 1 or 2; -3 dataSize runs past the input; -4 checksum mismatch.
inline int _KeyRecord_Open(const uint8_t* in, uint32_t avail, uint16_t seed, uint8_t* version,
                           _KeyRecordReader* data) {
  if (!in || avail < KEYRECORD_HEADER + KEYRECORD_TRAILER) return -1;
  *version = in[0];
  if (*version != 1 && *version != 2) return -2;
  uint32_t dataSize = ((uint32_t)in[1] << 8) | in[2];
  if ((uint64_t)dataSize + KEYRECORD_HEADER + KEYRECORD_TRAILER > avail) return -3;
  uint16_t stored = (uint16_t)((in[KEYRECORD_HEADER + dataSize] << 8) | in[KEYRECORD_HEADER + dataSize + 1]);
  if (crc16(seed, in + KEYRECORD_HEADER, (int32_t)dataSize) != stored) return -4;
  *data = _KeyRecordReader{in + KEYRECORD_HEADER, dataSize, 0};
  return 0;
}

// A bounded write cursor over a caller's block whose size the writer computed beforehand.
struct _KeyRecordWriter {
  uint8_t* data;
  uint32_t size;
  uint32_t pos;

  void Bytes(const void* src, uint32_t n) {
    if (pos > size || n > size - pos) {
      pos = size + 1;  // marks the overrun; the caller compares the final position
      return;
    }
    if (n) memcpy(data + pos, src, n);
    pos += n;
  }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    Bytes(b, 2);
  }
  void U64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (56 - 8 * i));
    Bytes(b, 8);
  }
  void Mail(const char* mail) {
    uint32_t n = (uint32_t)strnlen(mail, KEYRECORD_MAIL_MAX);
    U8((uint8_t)n);
    Bytes(mail, n);
  }
  // Writes version 2 and dataSize at the start; call first.
  void Begin(uint32_t dataSize) {
    U8(KEYRECORD_VERSION);
    U16((uint16_t)dataSize);
  }
  // Appends the checksum over the data bytes. The total written, or -1 on an overrun.
  int64_t End(uint16_t seed) {
    if (pos > size || pos < KEYRECORD_HEADER) return -1;
    U16(crc16(seed, data + KEYRECORD_HEADER, (int32_t)(pos - KEYRECORD_HEADER)));
    return pos > size ? -1 : (int64_t)pos;
  }
};

// The allocated-record pair both records share: init's 0 or 1 (loaded) is the result; a negative
// init result is logged under logName, the record released and freed: -2; no memory: -1.
template <typename R>
int _KeyRecord_InitializePtr(R** out, const char* idText, int (*init)(R*, const char*), void (*release)(R*),
                             const char* logName) {
  int result = 0;
  int rc = WAllocator_InitializePtr(out, [&](R* r) {
    result = init(r, idText);
    if (result < 0) {
      wrintf("%s: %i\r\n", logName, result);
      release(r);
    }
    return result < 0 ? result : 0;
  });
  if (rc == WAllocator_INIT_NO_MEMORY) return -1;
  if (rc != 0) return -2;
  (*out)->heap = 1;
  return result;
}

// Parses a record at the buffer's read position with fromBytes and consumes it. 0; -1 parse
// failed (logged under logName); -2 consuming failed.
int _KeyRecord_FromBuffer(void* record, Buffer* buffer, int (*fromBytes)(void*, const uint8_t*, uint32_t*),
                          const char* logName);

// Reads the first min(size, capacity) bytes of the file into bytes. 0 and *n; -1 the file cannot
// be opened, or one of its folders is a symbolic link (logged, not followed); -2 its size is 0 or
// unknown (*size holds it); -4 a short read (logged).
int _KeyRecord_ReadFile(const char* path, uint8_t* bytes, uint32_t capacity, uint32_t* n, int64_t* size);
// Replaces the file with the bytes through the atomic writer, owner-only; a regular file that
// already holds exactly these bytes is left as it is (no write). 0; -1 the temporary file cannot
// be created, or one of the file's folders is a symbolic link (logged, nothing written); -3
// writing or committing failed (logged; the old file is whole).
int _KeyRecord_WriteFile(const char* path, const uint8_t* bytes, uint32_t n);
// MD5 of a key file: 0 (out16 filled) or -1; and 0 when it equals md5, else -1. Null paths fail.
int _KeyRecord_HashFile(const char* path, uint8_t out16[16]);
int _KeyRecord_ValidateFile(const char* path, const uint8_t md5[16]);
