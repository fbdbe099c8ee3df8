// A plain transcription of the RFC 1321 algorithm; whole-file digests come from File_Hash.
#include "Libs/MD5.h"

#include <cstring>

#include "Libs/File.h"
#include "Libs/Hex.h"
#include "Libs/StringBuffer.h"

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t Rotl(uint32_t x, uint8_t n) { return (x << n) | (x >> (32 - n)); }

void Transform(MD5_CTX* ctx) {
  for (int i = 0; i < 16; i++)
    ctx->block[i] = (uint32_t)ctx->buffer[i * 4] | ((uint32_t)ctx->buffer[i * 4 + 1] << 8) |
                    ((uint32_t)ctx->buffer[i * 4 + 2] << 16) | ((uint32_t)ctx->buffer[i * 4 + 3] << 24);
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = b + Rotl(a + f + kSine[i] + ctx->block[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
}

}  // namespace

void MD5_Init(MD5_CTX* ctx) {
  if (!ctx) return;
  memset(ctx, 0, sizeof(*ctx));
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD5_Update(MD5_CTX* ctx, const void* data, uint64_t len) {
  if (!ctx || !data) return;
  const uint8_t* in = (const uint8_t*)data;
  uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]);
  uint32_t used = (uint32_t)((bits >> 3) & 63);
  bits += len << 3;
  ctx->count[0] = (uint32_t)bits;
  ctx->count[1] = (uint32_t)(bits >> 32);
  while (len > 0) {
    uint32_t take = 64 - used;
    if (take > len) take = (uint32_t)len;
    memcpy(ctx->buffer + used, in, take);
    used += take;
    in += take;
    len -= take;
    if (used == 64) {
      Transform(ctx);
      used = 0;
    }
  }
}

void MD5_Final(uint8_t digest[16], MD5_CTX* ctx) {
  if (!ctx) return;
  uint8_t length[8];
  for (int i = 0; i < 4; i++) {
    length[i] = (uint8_t)(ctx->count[0] >> (8 * i));
    length[i + 4] = (uint8_t)(ctx->count[1] >> (8 * i));
  }
  uint32_t used = (ctx->count[0] >> 3) & 63;
  static const uint8_t padding[64] = {0x80};
  MD5_Update(ctx, padding, used < 56 ? 56 - used : 120 - used);
  MD5_Update(ctx, length, 8);
  if (digest)
    for (int i = 0; i < 16; i++) digest[i] = (uint8_t)(ctx->state[i / 4] >> (8 * (i % 4)));
  memset(ctx, 0, sizeof(*ctx));
}

char* MD5_HashToString(const void* data, uint64_t len) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data, len);
  uint8_t digest[16];
  MD5_Final(digest, &ctx);
  return hex_toString(digest, 16);
}

char* MD5_HashFileToString(const char* path) {
  uint8_t digest[16];
  File_Hash(nullptr, path, digest);
  return hex_toString(digest, 16);
}

int MD5_CompareFiles(const char* pathA, const char* pathB) {
  uint8_t a[16], b[16];
  File_Hash(nullptr, pathA, a);
  File_Hash(nullptr, pathB, b);
  for (int i = 0; i < 16; i++)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int8_t MD5_ValidateFile(const char* path, const uint8_t digest16[16]) {
  uint8_t digest[16];
  if (File_Hash(nullptr, path, digest) != 0) return -1;
  if (!digest16) return 0;
  return memcmp(digest, digest16, 16) == 0 ? 1 : 0;
}
