// 16-byte UUIDs with their cached lower-case text. Apps, sessions, devices, logic applications,
// schedules, key records and time series are named by one; random ones come from the system's
// UUID library.
//
// Texts are parsed strictly: the first 36 characters must be 8-4-4-4-12 hex digits (either
// case) with '-' exactly at positions 8, 13, 18 and 23. A parse writes the record only on
// success, so bytes and text always agree. File names and paths are built only from the
// canonical text.
#pragma once

#include <cstdint>

#define UUID_TEXT_LENGTH 36

struct uuid {
  uint8_t bytes[16];
  char text[UUID_TEXT_LENGTH + 1];
};

// A random (version 4) UUID.
void uuid_Generate(uuid* id);
// Parses the text (which may continue after its 36th character, as in a file name with an
// extension). 0 on success; 1 on any failure (the record is unchanged).
int uuid_Parse(uuid* id, const char* text);
bool uuid_tryParse(uuid* id, const char* text);
// The parse itself: 36 (characters consumed); -1 null or shorter than 36 characters; -2 a dash
// missing at 8, 13, 18 or 23; -3 a character that is not a hex digit.
int uuid_ParseL(uuid* id, const char* text);
// Exactly 36 characters in the strict layout.
bool uuid_Validate(const char* text);
// len is 16 and at least one byte is not 0.
bool uuid_ValidateData(const uint8_t* bytes, uint32_t len);
void uuid_Set(uuid* dst, const uuid* src);
void uuid_Copy(uuid* dst, const uuid* src);
// Copies the first len bytes (at most 16) and refreshes the text.
void uuid_SetData(uuid* dst, const uint8_t* bytes, uint32_t len);
void uuid_Export(uint8_t dst16[16], const uuid* src);
uint8_t* uuid_GetData(uuid* id);
void uuid_Clear(uuid* id);
bool uuid_IsEmpty(const uuid* id);
// 0 equal; otherwise negative or positive as the first differing byte.
int uuid_Compare(const uuid* a, const uuid* b);
// The MD5 of the text's characters (no version or variant bits): stable UUIDs from names.
void uuid_GenerateHash(uuid* id, const char* text);
// The 36-character text and its NUL into out (37 bytes).
void uuid_ToString(const uint8_t bytes[16], char* out);
// 32 hex digits and a NUL into out (33 bytes).
void uuid_ToStringEx(const uint8_t bytes[16], char* out);
// Refreshes the text from the bytes.
void uuid_Update(uuid* id);
