// Command-line options: arguments of the form name=value, name:value or a bare name, kept in
// insertion order. The first entry is "app_path" with the program's own path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/LinkedList.h"

struct ArgsEntry {
  char* name;
  char* value;  // the empty text for a bare option
};

struct Args {
  const char* empty;
  LinkedList entries;
};

extern Args g_Args;

void Args_Init(int argc, char** argv);
void Args_Add(const char* name, const char* value);
// Value of the first entry with that exact name; the empty text when absent or bare.
const char* Args_Read(const char* name);
bool Args_Exist(const char* name);
ArgsEntry* Args_Get(const char* name);
void Args_Dispose(void);
// The first entry given on the command line (the program's own entries skipped) whose name is
// none of the count names in known; none when every one is known.
const ArgsEntry* Args_FirstUnknown(const char* const* known, size_t count);
// A whole number in decimal digits only (no sign, blank or trailing text) from min to max.
// Results: 0 (*out set); -1 empty, not only digits, or too large for 64 bits; -2 outside min-max.
// *out is left as it was unless the result is 0.
int Args_ParseUInt(const char* text, uint64_t min, uint64_t max, uint64_t* out);
