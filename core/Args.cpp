#include "core/Args.h"

#include <cstring>

#include "Libs/WAllocator.h"

Args g_Args = {"", {nullptr, nullptr, 0, 0}};

// "app_path" and the entry argv[0] makes: the program's own, never an option someone gave.
static uint32_t s_ownEntries = 0;

void Args_Add(const char* name, const char* value) {
  if (!name) return;
  if (!value) value = "";
  size_t nlen = strlen(name), vlen = strlen(value);
  uint64_t total = sizeof(ArgsEntry) + (uint64_t)nlen + vlen + 2;
  if (total > UINT32_MAX) return;
  // One allocation holds the entry and both texts.
  auto* e = (ArgsEntry*)WAllocator_Alloc((uint32_t)total);
  if (!e) return;
  e->name = (char*)(e + 1);
  e->value = e->name + nlen + 1;
  memcpy(e->name, name, nlen + 1);
  memcpy(e->value, value, vlen + 1);
  if (LinkedList_AddLast(&g_Args.entries, e) != 0) WAllocator_Free(e);
}

static void _Args_AddArgument(const char* arg) {
  const char* sep = strchr(arg, '=');
  if (!sep) sep = strchr(arg, ':');
  if (!sep) {
    Args_Add(arg, "");
    return;
  }
  // The split is made in a copy; the argument vector stays as the process received it.
  size_t nlen = (size_t)(sep - arg);
  char* name = (char*)WAllocator_Alloc((uint32_t)(nlen + 1));
  if (!name) return;
  memcpy(name, arg, nlen);
  name[nlen] = 0;
  Args_Add(name, sep + 1);
  WAllocator_Free(name);
}

void Args_Init(int argc, char** argv) {
  g_Args.empty = "";
  LinkedList_Initialize(&g_Args.entries);
  Args_Add("app_path", (argc >= 1 && argv && argv[0]) ? argv[0] : "./VexaController");
  for (int i = 0; argv && i < argc; i++) {
    if (argv[i]) _Args_AddArgument(argv[i]);
    if (i == 0) s_ownEntries = (uint32_t)g_Args.entries.count;
  }
  if (!argv || argc < 1) s_ownEntries = (uint32_t)g_Args.entries.count;
}

const ArgsEntry* Args_FirstUnknown(const char* const* known, size_t count) {
  uint32_t index = 0;
  for (ArgsEntry* e : LinkedList_Items<ArgsEntry>(g_Args.entries)) {
    if (index++ < s_ownEntries) continue;
    bool found = false;
    for (size_t i = 0; i < count && !found; i++) found = known[i] && strcmp(known[i], e->name) == 0;
    if (!found) return e;
  }
  return nullptr;
}

int Args_ParseUInt(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  if (!text || !*text) return -1;
  uint64_t v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    uint64_t digit = (uint64_t)(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return -1;
    v = v * 10 + digit;
  }
  if (v < min || v > max) return -2;
  if (out) *out = v;
  return 0;
}

ArgsEntry* Args_Get(const char* name) {
  if (!name) return nullptr;
  for (ArgsEntry* e : LinkedList_Items<ArgsEntry>(g_Args.entries)) {
    if (strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

const char* Args_Read(const char* name) {
  ArgsEntry* e = Args_Get(name);
  return e ? e->value : g_Args.empty;
}

bool Args_Exist(const char* name) { return Args_Get(name) != nullptr; }

void Args_Dispose(void) {
  while (g_Args.entries.count > 0) WAllocator_Free(LinkedList_RemoveFirst(&g_Args.entries));
  LinkedList_Dispose(&g_Args.entries);
  s_ownEntries = 0;
}
