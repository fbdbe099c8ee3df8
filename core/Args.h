// Command-line options: arguments of the form name=value, name:value or a bare name, kept in
// insertion order. The first entry is "app_path" with the program's own path.
#pragma once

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
