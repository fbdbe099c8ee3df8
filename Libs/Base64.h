// Standard base64 (RFC 4648, '=' padding): HTTP basic authorization and string values.
#pragma once

#include <cstdint>

extern const char global_base64_chars[65];

// Characters produced by encoding n bytes, NUL not counted: 4 * ceil(n / 3).
uint64_t base64_length(uint64_t n);
// Encodes and NUL-terminates. When outSize is positive and smaller than base64_length(len) + 1,
// writes nothing and returns -1; an outSize of 0 or less sets no limit. Returns the characters
// written (NUL not counted); -1 also for a null argument or a text longer than 2^31 - 2.
int32_t base64_encode_s(const uint8_t* in, uint32_t len, char* out, int32_t outSize);
int32_t base64_encode_w(const uint8_t* in, uint32_t len, char* out);
// Decodes at most inLen characters; decoding ends at the first '=' or the first character
// outside the alphabet. A final group of k characters (k = 1..3) gives k - 1 bytes. When
// outSize is positive, at most outSize bytes are written and -1 is returned as soon as a further
// byte would be needed (the bytes written so far stay). Returns the bytes written; -1 also when
// inLen could decode to more than 2^31 - 1 bytes.
int32_t base64_decode_s(const char* in, uint32_t inLen, uint8_t* out, int32_t outSize);
int32_t base64_decode_w(const char* in, uint32_t inLen, uint8_t* out);
// True for ASCII letters, digits, '+' and '/'.
bool base64_is_base64(char c);
// Index of c in the alphabet, 0 when absent.
int base64_findChar(char c);
// Copies a NUL-terminated text mapping '+' to '-', '/' to '.' and '=' to '_' (and back); both
// return dst.
char* base64_escape_url(char* dst, const char* src);
char* base64_unescape_url(char* dst, const char* src);
