// The "Encrypt" record: two rings of digest pairs, the signed one mirrored in a file of a 4-byte
// mark and its pairs, oldest first, each digest 8 bytes big-endian.
#include "com/EncryptRecord.h"

#include <cstring>
#include <tomcrypt.h>

#include "Libs/AtomicFile.h"
#include "Libs/File.h"
#include "Libs/wrintf.h"

namespace {

struct Pair {
  uint64_t body;
  uint64_t key;
};

struct Ring {
  Pair* pairs;
  uint32_t capacity;
  uint32_t count;
  uint32_t next;  // where the next pair goes once the ring is full
};

const uint8_t kMark[4] = {'V', 'X', 'E', 'R'};
constexpr uint32_t kPairBytes = 16;

Pair s_signedPairs[ENCRYPTRECORD_SIGNED];
Pair s_unsignedPairs[ENCRYPTRECORD_UNSIGNED];
Ring s_signed = {s_signedPairs, ENCRYPTRECORD_SIGNED, 0, 0};
Ring s_unsigned = {s_unsignedPairs, ENCRYPTRECORD_UNSIGNED, 0, 0};
bool s_loaded = false;

void Put(Ring& ring, Pair pair) {
  if (ring.count < ring.capacity) {
    ring.pairs[ring.count++] = pair;
    return;
  }
  ring.pairs[ring.next] = pair;
  ring.next = (ring.next + 1) % ring.capacity;
}

bool Holds(const Ring& ring, uint64_t digest) {
  for (uint32_t i = 0; i < ring.count; i++)
    if (ring.pairs[i].body == digest || ring.pairs[i].key == digest) return true;
  return false;
}

void PutUInt64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) out[i] = (uint8_t)v;
}

uint64_t GetUInt64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | in[i];
  return v;
}

// Reads the file into the signed ring; a file that is not a record leaves the ring empty and
// is replaced by the next save.
void Load() {
  s_loaded = true;
  FILE* f = nullptr;
  if (File_Open(&f, ENCRYPTRECORD_FILE, "rb") != 0) return;
  static uint8_t bytes[sizeof(kMark) + ENCRYPTRECORD_SIGNED * kPairBytes + 1];
  int64_t n = File_ReadAll(f, bytes, sizeof(bytes));
  File_Close(f);
  if (n < (int64_t)sizeof(kMark) || n >= (int64_t)sizeof(bytes) || memcmp(bytes, kMark, sizeof(kMark)) != 0 ||
      (n - (int64_t)sizeof(kMark)) % kPairBytes != 0) {
    wrintf("EncryptRecord: %s is not a record of sessions, starting empty\r\n", ENCRYPTRECORD_FILE);
    return;
  }
  for (int64_t at = sizeof(kMark); at < n; at += kPairBytes) Put(s_signed, {GetUInt64(bytes + at), GetUInt64(bytes + at + 8)});
}

int Save() {
  static uint8_t bytes[sizeof(kMark) + ENCRYPTRECORD_SIGNED * kPairBytes];
  memcpy(bytes, kMark, sizeof(kMark));
  size_t at = sizeof(kMark);
  // Oldest first, so that a load puts them back in the same order.
  for (uint32_t i = 0; i < s_signed.count; i++, at += kPairBytes) {
    const Pair& p = s_signed.pairs[(s_signed.next + i) % s_signed.capacity];
    PutUInt64(bytes + at, p.body);
    PutUInt64(bytes + at + 8, p.key);
  }
  int rc = AtomicFile_WriteAll(ENCRYPTRECORD_FILE, bytes, at, ATOMICFILE_MODE_SECRET);
  if (rc != 0) {
    wrintf_Limited("EncryptRecord saves", "EncryptRecord: %s could not be written: %i\r\n", ENCRYPTRECORD_FILE, rc);
    return -2;
  }
  return 0;
}

}  // namespace

uint64_t EncryptRecord_Digest(const uint8_t* bytes, uint32_t length) {
  hash_state md;
  unsigned char hash[32];
  sha256_init(&md);
  if (bytes && length) sha256_process(&md, bytes, length);
  sha256_done(&md, hash);
  uint64_t digest = GetUInt64(hash);
  memset(hash, 0, sizeof(hash));
  return digest;
}

int EncryptRecord_Seen(uint64_t digest) {
  if (!s_loaded) Load();
  return Holds(s_signed, digest) || Holds(s_unsigned, digest) ? 1 : 0;
}

int EncryptRecord_Add(uint64_t body, uint64_t key, bool signedSession) {
  if (!s_loaded) Load();
  Put(signedSession ? s_signed : s_unsigned, {body, key});
  return signedSession ? Save() : 0;
}

void EncryptRecord_Release(void) {
  s_signed.count = s_signed.next = 0;
  s_unsigned.count = s_unsigned.next = 0;
  s_loaded = false;
}
