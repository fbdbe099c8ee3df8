// The growable byte string. The content is always followed by a NUL, so `str` can be handed
// to any C-string function while `length` also allows arbitrary bytes. The block grows by
// whole growth steps and never shrinks; only wString_Dispose releases it. File operations map
// their paths with Folder_GetFullPath and take time-outs in whole seconds of the monotonic
// clock (0 means 5). Results: 0 success, negative failures as listed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct wString {
  char* buffer;      // the block of size + 1 bytes
  char* str;         // the same address: the text view
  uint8_t* data;     // the same address: the byte view
  uint32_t size;     // capacity, not counting the byte kept for the NUL
  uint32_t grow;     // growth step: the capacity given to wString_Initialize
  uint32_t length;   // bytes held
  uint64_t len;      // the same length, 64 bits
  FILE* file;        // attached by wString_OpenFile, or none
  int32_t encoding;  // 0 plain; 1 ISO-8859-1 that wString_ConvertEncoding turns into UTF-8
};

#define WSTRING_DEFAULT_TIMEOUT 5

// capacity >= 1 (0 is taken as 1). 0, or -1 when memory runs out (buffer is none).
int wString_Initialize(wString* s, uint32_t capacity);
// Makes room for n more bytes by the growth rule. 0, or -1 (the string unchanged).
int wString_ExtendBuffer(wString* s, uint32_t n);
// Appends n bytes (n 0: the C-string length of bytes); no bytes: nothing, 0. 0 or -1.
int wString_Append(wString* s, const void* bytes, uint32_t n);
int wString_Put(wString* s, const char* text);
// Clear, then append text; no text: nothing, 0. 0 or -1.
int wString_Set(wString* s, const char* text);
int wString_SetBuffer(wString* s, const void* bytes, uint32_t n);
int wString_Concat(wString* s, const wString* other);
// Zeroes the whole block; length 0.
void wString_Clear(wString* s);
// Drops the first n bytes (n clamped to the length).
void wString_TrimStart(wString* s, uint32_t n);
// Drops the last n bytes (n clamped to the length).
void wString_TrimEnd(wString* s, uint32_t n);
// Appends the formatted text. 0; -1 growing failed; -2 the formatter reported an error.
int wString_sprintf(wString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int wString_vsprintf(wString* s, const char* format, va_list args);

// Appends the content to the file ("a+b"). 0; -2 cannot open; -3 a write failed or stalled;
// -4 the time-out passed.
int wString_AppendToFile(wString* s, const char* path, uint32_t timeoutSeconds);
// Replaces the file whole with the content (through a temporary file and rename; a failed
// write leaves the old file). Codes as wString_AppendToFile.
int wString_SaveToFile(wString* s, const char* path, uint32_t timeoutSeconds);
// Fills the string with the whole file (read-only). 0; -1 cannot open; -2 the file is empty
// (the string unchanged) or growing fails; -3 a read failed or stalled; -4 the time-out passed.
// The string is emptied before the bytes are read; after a failure it holds what was read.
int wString_ReadFromFile(wString* s, const char* path, uint32_t timeoutSeconds);
// The same with the path folder "/" name; the name must be a safe name (-1 otherwise).
int wString_SaveToFilename(wString* s, const char* folder, const char* name, uint32_t timeoutSeconds);
int wString_ReadFromFilename(wString* s, const char* folder, const char* name, uint32_t timeoutSeconds);
// Attaches the file read-only. 0; 1 one is attached already; -1 it cannot be opened.
int wString_OpenFile(wString* s, const char* path);
// Steps the attached file back one byte. 0 or -1.
int wString_RewindFile(wString* s);
// Appends the next line of the attached file (CR, LF, CR LF and LF CR end a line; the line
// end is not kept) and returns its length; -1 at the end of the file ("FOUND EOF!" is
// logged); -2 on a read error or without a file.
int wString_ReadLine(wString* s);
// Releases the block (and closes an attached file); the pointers become none.
void wString_Dispose(wString* s);

// 1 + the number of positions at which separator starts (overlapping ones count).
int wString_SplitCount(const wString* s, const char* separator);
// Allocates *out with wString_SplitCount records (capacity 64 each) holding the pieces; the
// caller disposes each and releases the array with WAllocator_Free. The number of records;
// -1 no memory; -2 a piece could not be initialised.
int wString_Split(const wString* s, const char* separator, wString** out);
// Index of the first such byte, or -1.
int wString_FindChar(const wString* s, char c);
// n 0: replaces all and returns how many; n > 0: only the n-th, returning its index; n < 0:
// the last, returning its index; -1 when there is none.
int wString_ReplaceChar(wString* s, char c, char replacement, int n);
// Replaces every non-overlapping occurrence from the start. The count, or -1 no memory.
int wString_ReplaceAll(wString* s, const char* text, const char* replacement);
int wString_Compare(const wString* s, const char* text);
// Compares strlen(text) leading bytes, both upper-cased: 0 match, else the 1-based position of
// the first difference.
int wString_CaseCompare(const wString* s, const char* text);
bool wString_Contains(const wString* s, const char* text);
bool wString_StartsWith(const wString* s, const char* text);
bool wString_EndsWith(const wString* s, const char* text);
// Reads `var <name> = "<value>";` (after a space, tab or newline) into out. 0 found, 1 not.
int wString_GetJSStringValue(const wString* s, const char* name, wString* out);
// Reads `var <name> = <number>;`. 0 found, 1 not.
int wString_GetJSIntValue(const wString* s, const char* name, int* out);
// Escapes backspace, tab, newline, form feed, CR, '"', '/' and '\' with a backslash. 0 or -1.
int wString_ToJSONSafe(wString* s);
// Keeps only printable ASCII of the allowed set and the UTF-8 bytes of °, Å, Ä, Ö, å, ä, ö.
void wString_RemoveJSONUnsafe(wString* s);
// toLowerCase / toUpperCase of the text; the number of changed characters.
int wString_toLower(wString* s);
int wString_toUpper(wString* s);
// Appends the base64 text of n bytes. 0 or -1.
int wString_AppendAsBase64(wString* s, const void* bytes, uint32_t n);
// Decodes n characters of base64 text and appends the bytes. 0, -1 growing failed, or the
// decoder's negative result.
int wString_AppendBase64(wString* s, const char* text, uint32_t n);
// Converts ISO-8859-1 content to UTF-8 when encoding is 1 and flag is 0 (else 1). 0, or -1
// when it does not fit after growing once. encoding becomes 0.
int wString_ConvertEncoding(wString* s, int flag);
// Logs the text (with a label when given); dump 1 also logs every byte.
void wString_Print(const wString* s, const char* label, int dump);
