// Free functions over plain NUL-terminated texts, and the case converter that, besides
// ASCII, knows the letters Å, Ä and Ö (and å, ä, ö) in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/LinkedList.h"

// A copy in a WAllocator block (release with WAllocator_Free); none when memory runs out or
// there is no text.
char* strdup_(const char* text);
// True when text ends with suffix (an empty suffix always matches).
bool strEndsWith(const char* text, const char* suffix);
// ASCII letters to lower case, in place.
void strToLower(char* text);
// Replaces *owned by a copy of text, releasing the old one; nothing when an argument is none
// or the copy fails.
void strset(char** owned, const char* text);
// Case-insensitive comparison (C locale): the difference of the first lowered bytes that
// differ, 0 when equal.
int strcmpi(const char* a, const char* b);
// Splits text in place at every occurrence of separator (its first byte becomes 0) and adds a
// pointer to every piece to list. The number of pieces (0 for no text or separator).
int strspl(char* text, const char* separator, LinkedList* list);
// Removes every occurrence of token, moving the kept bytes to the front; the number of kept
// bytes (the caller terminates the text there).
size_t strtrim_all(char* text, const char* token);
// Removes repeated occurrences of token at the start and the end and terminates the rest,
// moved to the front; the new length.
size_t strtrim(char* text, const char* token);

// The letters the converter knows beyond ASCII, by their UTF-8 bytes: Å Ä Ö and å ä ö.
#define CASE_LOOKUP_COUNT 3
extern const char* const upperLookupChar[CASE_LOOKUP_COUNT];
extern const char* const lowerLookupChar[CASE_LOOKUP_COUNT];
extern const uint8_t upperLookupSize[CASE_LOOKUP_COUNT];
extern const uint8_t lowerLookupSize[CASE_LOOKUP_COUNT];
// One step of the conversion at text: converts the character there in place, sets *changed
// to 1 when it changed, and returns the number of bytes to advance.
int caseLowerLookupChar(char* text, int* changed);
int caseUpperLookupChar(char* text, int* changed);
// Converts a whole text in place; the number of characters that changed.
int toLowerCase(char* text);
int toUpperCase(char* text);
// A decimal number of digits only (no sign, no blanks) that fits 32 bits, as lengths from a
// peer must be. 0 and *out; -1 otherwise (*out untouched).
int strtou32_strict(const char* text, uint32_t* out);
