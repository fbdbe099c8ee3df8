// The JSON document loader on arbitrary file content, then the path getters, the by-key
// getters and the merge over whatever it produced. JSON allocations go through WAllocator,
// as in the controller.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <jansson.h>

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/WAllocator.h"

// Each input goes into a temporary file, is loaded back as a JSON value of whatever kind, and is
// queried as several types. PathFile does the one-time setup, so it runs before any other jansson
// call. FuzzAlloc refuses sizes above UINT32_MAX because the cast would cut them: 4294967312 would
// become 16.
static void* FuzzAlloc(size_t size) { return size > UINT32_MAX ? nullptr : WAllocator_Alloc((uint32_t)size); }

static char s_path[64];
static void RemovePathFile() { unlink(s_path); }

// An empty s_path marks the first call. The process id keeps parallel fuzzers off each other's
// file.
static const char* PathFile() {
  char* path = s_path;
  if (!path[0]) {
    snprintf(s_path, sizeof(s_path), "/tmp/fuzz_json_document_%d.json", (int)getpid());
    atexit(RemovePathFile);
    // Set before jansson allocates anything, or WAllocator_Free would be handed blocks from
    // malloc.
    json_set_alloc_funcs(FuzzAlloc, WAllocator_Free);
    // The loader logs every load; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout)) return nullptr;
  }
  return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = PathFile();
  if (!path) return 0;
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  json_error_t error;
  json_t* doc = jansson_load_file(path, JSON_DECODE_ANY, &error);
  if (!doc) return 0;
  static const char* const paths[] = {"timezone/TZ", "a", "/a/b", "a//b", "a///b", "", "/", "x/y/z/w"};
  for (const char* p : paths) {
    int err;
    JSON_getString(doc, p, "d", &err);
    JSON_getInt(doc, p, 0, &err);
    JSON_getDouble(doc, p, &err, 0);
    JSON_getBool(doc, p, 0, &err);
    JSON_getUInt64(doc, p, 0, &err);
  }
  // JSON_DECODE_ANY also admits arrays and scalars, which have no keys to walk.
  if (json_is_object(doc)) {
    const char* key;
    json_t* value;
    json_object_foreach(doc, key, value) {
      int32_t i;
      uint32_t u;
      uint64_t u64;
      int64_t i64;
      float fl;
      double d;
      uint8_t b;
      const char* s;
      json_t* n;
      // The value's type is not checked first, so {"a":"x"} puts a string before the integer
      // getter.
      jansson_extend_getIntValueByName(doc, key, &i);
      jansson_extend_getUIntValueByName(doc, key, &u);
      jansson_extend_getUInt64ValueByName(doc, key, &u64);
      jansson_extend_getLngValueByName(doc, key, &i64);
      jansson_extend_getFloatValueByName(doc, key, &fl);
      jansson_extend_getDblValueByName(doc, key, &d);
      jansson_extend_getBoolValueByName(doc, key, &b);
      jansson_extend_getStringValueByName(doc, key, &s);
      jansson_extend_getNodeByName(doc, key, &n);
      jansson_extend_getArrayByName(doc, key, &n);
    }
    // The deep copy shares no containers with doc, so the merge works on two separate trees with
    // equal keys.
    json_t* target = json_deep_copy(doc);
    jansson_update(doc, target);
    json_decref(target);
  }
  json_decref(doc);
  return 0;
}
