#include "Libs/uuid.h"

#include <uuid/uuid.h>

#include <cstring>
#include <initializer_list>

#include "Libs/Hex.h"
#include "Libs/MD5.h"

namespace {

const char kDigits[] = "0123456789abcdef";

// The strict reader of the first 36 characters; result as uuid_ParseL. Each group must give
// exactly its number of bytes, which rules out separators and half pairs inside a group.
int ParseText(const char* text, uint8_t out[16]) {
  if (!text) return -1;
  for (int i = 0; i < UUID_TEXT_LENGTH; i++)
    if (!text[i]) return -1;
  for (int i : {8, 13, 18, 23})
    if (text[i] != '-') return -2;
  struct Group {
    int start, bytes;
  };
  const Group groups[] = {{0, 4}, {9, 2}, {14, 2}, {19, 2}, {24, 6}};
  uint8_t* o = out;
  for (const Group& g : groups) {
    if (hex_parse(text + g.start, (uint32_t)g.bytes * 2, o, (uint32_t)g.bytes) != g.bytes) return -3;
    o += g.bytes;
  }
  return UUID_TEXT_LENGTH;
}

}  // namespace

void uuid_Generate(uuid* id) {
  if (!id) return;
  uuid_generate_random(id->bytes);
  uuid_Update(id);
}

int uuid_ParseL(uuid* id, const char* text) {
  uint8_t bytes[16];
  int r = ParseText(text, bytes);
  if (r < 0) return r;
  if (id) uuid_SetData(id, bytes, 16);
  return r;
}

int uuid_Parse(uuid* id, const char* text) { return uuid_ParseL(id, text) == UUID_TEXT_LENGTH ? 0 : 1; }

bool uuid_tryParse(uuid* id, const char* text) { return uuid_Parse(id, text) == 0; }

bool uuid_Validate(const char* text) {
  uint8_t bytes[16];
  return ParseText(text, bytes) == UUID_TEXT_LENGTH && text[UUID_TEXT_LENGTH] == 0;
}

bool uuid_ValidateData(const uint8_t* bytes, uint32_t len) {
  if (!bytes || len != 16) return false;
  for (uint32_t i = 0; i < 16; i++)
    if (bytes[i]) return true;
  return false;
}

void uuid_Set(uuid* dst, const uuid* src) {
  if (dst && src) uuid_SetData(dst, src->bytes, 16);
}

void uuid_Copy(uuid* dst, const uuid* src) { uuid_Set(dst, src); }

void uuid_SetData(uuid* dst, const uint8_t* bytes, uint32_t len) {
  if (!dst) return;
  if (bytes) memmove(dst->bytes, bytes, len > 16 ? 16 : len);
  uuid_Update(dst);
}

void uuid_Export(uint8_t dst16[16], const uuid* src) {
  if (dst16 && src) memcpy(dst16, src->bytes, 16);
}

uint8_t* uuid_GetData(uuid* id) { return id ? id->bytes : nullptr; }

void uuid_Clear(uuid* id) {
  if (!id) return;
  memset(id->bytes, 0, 16);
  uuid_Update(id);
}

bool uuid_IsEmpty(const uuid* id) { return !id || !uuid_ValidateData(id->bytes, 16); }

int uuid_Compare(const uuid* a, const uuid* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (int i = 0; i < 16; i++)
    if (a->bytes[i] != b->bytes[i]) return (int)a->bytes[i] - (int)b->bytes[i];
  return 0;
}

void uuid_GenerateHash(uuid* id, const char* text) {
  if (!id) return;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  if (text) MD5_Update(&ctx, text, strlen(text));
  MD5_Final(id->bytes, &ctx);
  uuid_Update(id);
}

void uuid_ToString(const uint8_t bytes[16], char* out) {
  if (!bytes || !out) return;
  int o = 0;
  for (int i = 0; i < 16; i++) {
    out[o++] = kDigits[bytes[i] >> 4];
    out[o++] = kDigits[bytes[i] & 15];
    if (i == 3 || i == 5 || i == 7 || i == 9) out[o++] = '-';
  }
  out[o] = 0;
}

void uuid_ToStringEx(const uint8_t bytes[16], char* out) {
  if (!bytes || !out) return;
  for (int i = 0; i < 16; i++) {
    out[i * 2] = kDigits[bytes[i] >> 4];
    out[i * 2 + 1] = kDigits[bytes[i] & 15];
  }
  out[32] = 0;
}

void uuid_Update(uuid* id) {
  if (id) uuid_ToString(id->bytes, id->text);
}
