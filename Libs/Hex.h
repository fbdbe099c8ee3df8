// Lower-case hexadecimal texts of bytes (digests, hashes in service requests, debug dumps) and
// the strict parsers for hex texts that come from outside.
//
// Parsing is strict: every byte is exactly two hex digits (either case); ':' separators are
// skipped wherever they stand (and '-' too for hex_parse_ex). A lone digit, a blank, a sign or
// a "0x" prefix is an error. Parsing stops when maxBytes bytes are stored, and nothing is ever
// written past out + maxBytes.
#pragma once

#include <cstdint>

// len bytes as contiguous lower-case pairs in g_StringBuffer; returns the buffer, or nullptr
// when the text and its NUL do not fit (more than 2047 bytes).
char* hex_toString(const uint8_t* data, uint32_t len);

// Parses the NUL-terminated text. Returns the number of bytes stored, or -1 when a pair is not
// two hex digits (the bytes before it are stored). consumed, when given, receives the number of
// characters read.
int hex_parse_string(const char* text, uint8_t* out, uint32_t maxBytes, uint32_t* consumed);
// As hex_parse_string over the first len characters of the text (the whole NUL-terminated text
// when len is 0).
int hex_parse(const char* text, uint32_t len, uint8_t* out, uint32_t maxBytes);
// As hex_parse, skipping '-' as well as ':'.
int hex_parse_ex(const char* text, uint32_t len, uint8_t* out, uint32_t maxBytes);

// Standard-output dumps without a line end: colon-separated pairs ("aa:bb:cc"), cut with "..."
// once the text exceeds 4088 characters.
void hex_printf(const uint8_t* data, uint32_t len);
// "%s(%u): %s\r\n" with the name, len and the colon-separated text of at most the first 1024
// bytes, cut with "..." once it exceeds 1016 characters.
void hex_printf2(const char* name, const uint8_t* data, uint32_t len);
// Contiguous pairs, cut with "..." once the text exceeds 1016 characters.
void hex_printf_ex(const uint8_t* data, uint32_t len);
