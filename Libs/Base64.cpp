#include "Libs/Base64.h"

#include <cstring>

const char global_base64_chars[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

char* MapChars(char* dst, const char* src, const char* from, const char* to) {
  if (!dst || !src) return dst;
  size_t i = 0;
  for (; src[i]; i++) {
    const char* hit = strchr(from, src[i]);
    dst[i] = hit ? to[hit - from] : src[i];
  }
  dst[i] = 0;
  return dst;
}

}  // namespace

uint64_t base64_length(uint64_t n) { return (n / 3 + (n % 3 ? 1 : 0)) * 4; }

int32_t base64_encode_s(const uint8_t* in, uint32_t len, char* out, int32_t outSize) {
  uint64_t needed = base64_length(len);
  if (!out || (!in && len) || needed > INT32_MAX - 1) return -1;
  if (outSize > 0 && (uint64_t)outSize < needed + 1) return -1;
  char* o = out;
  for (uint32_t i = 0; i < len; i += 3) {
    uint32_t remaining = len - i;
    uint32_t group = (uint32_t)in[i] << 16;
    if (remaining > 1) group |= (uint32_t)in[i + 1] << 8;
    if (remaining > 2) group |= in[i + 2];
    *o++ = global_base64_chars[(group >> 18) & 63];
    *o++ = global_base64_chars[(group >> 12) & 63];
    *o++ = remaining > 1 ? global_base64_chars[(group >> 6) & 63] : '=';
    *o++ = remaining > 2 ? global_base64_chars[group & 63] : '=';
  }
  *o = 0;
  return (int32_t)(o - out);
}

int32_t base64_encode_w(const uint8_t* in, uint32_t len, char* out) { return base64_encode_s(in, len, out, 0); }

int32_t base64_decode_s(const char* in, uint32_t inLen, uint8_t* out, int32_t outSize) {
  if (!in || !out) return 0;
  if (inLen / 4 * 3 + 2 > INT32_MAX) return -1;  // the count must stay representable
  int32_t written = 0;
  uint8_t group[4];
  int k = 0;
  auto emit = [&](int count) {
    const uint8_t bytes[3] = {(uint8_t)(group[0] << 2 | group[1] >> 4), (uint8_t)(group[1] << 4 | group[2] >> 2),
                              (uint8_t)(group[2] << 6 | group[3])};
    for (int i = 0; i < count; i++) {
      if (outSize > 0 && written >= outSize) return false;
      out[written++] = bytes[i];
    }
    return true;
  };
  for (uint32_t i = 0; i < inLen && in[i] != '=' && base64_is_base64(in[i]); i++) {
    group[k++] = (uint8_t)base64_findChar(in[i]);
    if (k == 4) {
      if (!emit(3)) return -1;
      k = 0;
    }
  }
  if (k > 0) {
    for (int j = k; j < 4; j++) group[j] = 0;
    if (!emit(k - 1)) return -1;
  }
  return written;
}

int32_t base64_decode_w(const char* in, uint32_t inLen, uint8_t* out) { return base64_decode_s(in, inLen, out, 0); }

bool base64_is_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int base64_findChar(char c) {
  const char* hit = c ? strchr(global_base64_chars, c) : nullptr;
  return hit ? (int)(hit - global_base64_chars) : 0;
}

char* base64_escape_url(char* dst, const char* src) { return MapChars(dst, src, "+/=", "-._"); }

char* base64_unescape_url(char* dst, const char* src) { return MapChars(dst, src, "-._", "+/="); }
