/*
 * Turns bytes into lower-case hex text and reads such text back strictly. The public parsers
 * differ only in the limit, the '-' rule and the consumed pointer they hand to ParseHex, and the
 * printers give DumpText a local buffer sized for its cut. hex_toString writes into the shared
 * g_StringBuffer instead, so its result must be used before anything fills that buffer again.
 */
#include "Libs/Hex.h"

#include <cstdio>
#include <cstring>

#include "Libs/StringBuffer.h"

namespace {

const char kDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The one strict reader behind every hex parser. limit bounds the characters examined; the
// NUL ends the text as well.
int ParseHex(const char* text, uint32_t limit, bool skipDash, uint8_t* out, uint32_t maxBytes,
             uint32_t* consumed) {
  // A null out passes only with maxBytes 0, which then yields 0 bytes.
  if (!text || (!out && maxBytes)) return -1;
  uint32_t pos = 0, stored = 0;
  auto separator = [&](char c) { return c == ':' || (skipDash && c == '-'); };
  while (stored < maxBytes) {
    while (pos < limit && text[pos] && separator(text[pos])) pos++;
    if (pos >= limit || !text[pos]) break;
    // Both digits must lie inside limit: "abc" stores ab, then fails on the lone c.
    if (pos + 1 >= limit || !text[pos + 1]) return -1;
    int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[stored++] = (uint8_t)(hi << 4 | lo);
    pos += 2;
  }
  // Set on success only. For "aa:bb" it is 2 with maxBytes 1, as the loop ends before the
  // separator, and 5 with maxBytes 4.
  if (consumed) *consumed = pos;
  return (int)stored;
}

// Appends "xx" (with a ':' before every pair but the first when colons is set) until the text
// exceeds cutAfter characters, then "...". out must hold cutAfter + 7 characters.
void DumpText(char* out, const uint8_t* data, uint32_t len, bool colons, uint32_t cutAfter) {
  size_t n = 0;
  out[0] = 0;
  for (uint32_t i = 0; data && i < len; i++) {
    if (colons && i) out[n++] = ':';
    out[n++] = kDigits[data[i] >> 4];
    out[n++] = kDigits[data[i] & 15];
    out[n] = 0;
    // A round adds at most 3 characters, so n stays within cutAfter + 3 and the dots with their
    // NUL take 4 more. With colons and 4088, 1363 bytes give exactly 4088 characters; one more
    // gives 4091 and the cut.
    if (n > cutAfter) {
      memcpy(out + n, "...", 4);
      break;
    }
  }
}

}  // namespace

char* hex_toString(const uint8_t* data, uint32_t len) {
  if (len > (STRING_BUFFER_SIZE - 1) / 2) return nullptr;
  if (!data) len = 0;
  for (uint32_t i = 0; i < len; i++) {
    g_StringBuffer[i * 2] = kDigits[data[i] >> 4];
    g_StringBuffer[i * 2 + 1] = kDigits[data[i] & 15];
  }
  g_StringBuffer[len * 2] = 0;
  return g_StringBuffer;
}

int hex_parse_string(const char* text, uint8_t* out, uint32_t maxBytes, uint32_t* consumed) {
  return ParseHex(text, UINT32_MAX, false, out, maxBytes, consumed);
}

int hex_parse(const char* text, uint32_t len, uint8_t* out, uint32_t maxBytes) {
  return ParseHex(text, len ? len : UINT32_MAX, false, out, maxBytes, nullptr);
}

int hex_parse_ex(const char* text, uint32_t len, uint8_t* out, uint32_t maxBytes) {
  return ParseHex(text, len ? len : UINT32_MAX, true, out, maxBytes, nullptr);
}

void hex_printf(const uint8_t* data, uint32_t len) {
  char text[4088 + 8];
  DumpText(text, data, len, true, 4088);
  fputs(text, stdout);
}

void hex_printf2(const char* name, const uint8_t* data, uint32_t len) {
  char text[1016 + 8];
  DumpText(text, data, len > 1024 ? 1024 : len, true, 1016);
  // Prints the full len, even when the text shows fewer bytes.
  printf("%s(%u): %s\r\n", name ? name : "", len, text);
}

void hex_printf_ex(const uint8_t* data, uint32_t len) {
  char text[1016 + 8];
  DumpText(text, data, len, false, 1016);
  fputs(text, stdout);
}
