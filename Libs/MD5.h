// MD5 (RFC 1321): file and key digests, the central-data digest and name-derived UUIDs. The
// context lives on the caller's stack for one digest. The text functions write 32 lower-case
// hex digits into the shared g_StringBuffer.
//
// The names match OpenSSL's legacy MD5 API, which libcurl's TLS backend brings into the
// executable. They have C++ linkage on purpose, so their symbols are mangled with our own
// context type and can never be bound to OpenSSL's (or interpose on OpenSSL's calls). Do not
// declare them extern "C", and do not include <openssl/md5.h> next to this header.
#pragma once

#include <cstdint>

struct MD5_CTX {
  uint32_t count[2];   // message length in bits so far, low word first
  uint32_t state[4];   // chaining words A, B, C, D
  uint8_t buffer[64];  // pending input
  uint32_t block[16];  // work block of the compression function
};

void MD5_Init(MD5_CTX* ctx);
void MD5_Update(MD5_CTX* ctx, const void* data, uint64_t len);
// Writes the 16-byte digest, then zeroes the whole context.
void MD5_Final(uint8_t digest[16], MD5_CTX* ctx);

// MD5 of len bytes as text in g_StringBuffer; returns the buffer.
char* MD5_HashToString(const void* data, uint64_t len);
// MD5 of a whole file as text in g_StringBuffer; a file that cannot be hashed gives the text of
// sixteen zero bytes.
char* MD5_HashFileToString(const char* path);
// 0 when both files have the same digest, else the sign (-1 / 1) of the first differing digest
// byte; an unreadable file counts as the all-zero digest.
int MD5_CompareFiles(const char* pathA, const char* pathB);
// 1 the file's digest equals digest16; 0 it differs; -1 the file cannot be hashed.
int8_t MD5_ValidateFile(const char* path, const uint8_t digest16[16]);
