// Access helpers over the jansson library's values: typed getters by "/"-separated member
// path that return the caller's default when a member is missing or of another type, the deep
// merge, small conveniences, and the load and dump of documents with mapped paths. Every
// returned value or text is borrowed from the document: nothing is copied, no reference taken.
// Path lookups copy leading segments into the shared g_StringBuffer.
#pragma once

#include <cstdint>

#include <jansson.h>

// Dump settings of the system.
#define JSON_DUMP_LOG 0                                          // log texts, the central data
#define JSON_DUMP_FILE JSON_INDENT(1)                            // documents written to files
#define JSON_DUMP_COMPACT JSON_COMPACT                           // HTTP bodies, session answers
#define JSON_DUMP_REQUEST (JSON_COMPACT | JSON_REAL_PRECISION(2))  // requests sessions create

// err (when given): 0 found, -1 no such member, -2 member of another type.
#define JSON_ERR_MISSING -1
#define JSON_ERR_TYPE -2

extern const char* g_jansson_EmptyString;

// The member at path (any type), or none. The whole remaining path is first tried as one
// member name at every level; one leading "/" is ignored; an empty segment or one of 4096
// characters or more gives none.
json_t* JSON_getObject(json_t* obj, const char* path);
// String member: its text.
const char* JSON_getString(json_t* obj, const char* path, const char* def, int* err);
// Integer: its low 32 bits; real: truncated (out of range or not finite: the default, -2);
// string: its leading decimal number (0 when there is none; empty or blank, or out of range:
// the default, -2).
int32_t JSON_getInt(json_t* obj, const char* path, int32_t def, int* err);
// Real; integer converted; string: its leading number (0 when there is none; empty, blank or
// not finite: the default, -2).
double JSON_getDouble(json_t* obj, const char* path, int* err, double def);
// true 1, false 0; any other type the default with -2.
int JSON_getBool(json_t* obj, const char* path, int def, int* err);
json_t* JSON_getArray(json_t* obj, const char* path, json_t* def, int* err);
// Integer members only, cut to 8, 32 or 64 bits.
uint8_t JSON_getUInt8(json_t* obj, const char* path, uint8_t def, int* err);
uint32_t JSON_getUInt32(json_t* obj, const char* path, uint32_t def, int* err);
uint64_t JSON_getUInt64(json_t* obj, const char* path, uint64_t def, int* err);

// The same without the error code.
const char* jansson_loadString(json_t* obj, const char* path, const char* def);
int32_t jansson_loadInt(json_t* obj, const char* path, int32_t def);
uint32_t jansson_loadUInt(json_t* obj, const char* path, uint32_t def);
float jansson_loadFloat(json_t* obj, const char* path, float def);
int jansson_loadBool(json_t* obj, const char* path, int def);
json_t* jansson_loadArray(json_t* obj, const char* path, json_t* def);
json_t* jansson_loadObject(json_t* obj, const char* path, json_t* def);

// Deep merge of source into target: objects under the same name merge, everything else is
// set (shared, not copied). 0, or -1 when either is not an object.
int jansson_update(json_t* source, json_t* target);
int JSON_update(json_t* source, json_t* target);
// Parses a whole NUL-terminated text; the new value or none.
json_t* jansson_parse(const char* text);
// Drops one reference; none is allowed.
void jansson_free(json_t* value);
// The member's text, or g_jansson_EmptyString when missing or not a string.
const char* jansson_readString(json_t* obj, const char* key);
// The member's text, or none.
const char* js_getString(json_t* obj, const char* key);
// Loads the document at the mapped path (logs "Loading JSON file: %s"); none with error filled
// when it cannot be opened or parsed. JSON_LoadDocument's rules apply (names from the network).
json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error);

// What became of a document load. Only a document that is there and does not parse counts as
// broken (the caller may keep it aside and write defaults); a document that is there but cannot
// be read as one now is no corruption, and the file must be left alone.
#define JSON_DOC_LOADED 0
#define JSON_DOC_MISSING 1     // no such file (a link that leads nowhere included)
#define JSON_DOC_UNREADABLE 2  // it could not be opened or read now (permission, EIO, ENFILE, ...),
                               // or it is not a regular file (a FIFO, a device, a folder) or is
                               // larger than JSON_DOC_MAX_SIZE
#define JSON_DOC_BROKEN 3      // it does not parse
#define JSON_DOC_REFUSED 4     // JSON_LoadDocument: a relative path that a link leads out of the
                               // working directory; JSON_LoadLinkedDocument: a link into the key
                               // folder or to a file of another user (File_CheckLinkedTarget)
#define JSON_DOC_MAX_SIZE (1u << 20)
// The load of a document whose name may come from the network (an id, a uuid): a relative path
// that a link leads out of the working directory is refused. Opened without blocking (a FIFO or a
// device is not waited for), type and size checked before anything is read. *reason (when given)
// gets a JSON_DOC_ code; error (when given) the text.
json_t* JSON_LoadDocument(const char* path, size_t flags, json_error_t* error, int* reason);
// The same for a document the operator names (config.json, the app documents): it is read
// through links wherever they lead, as an operator's link to a real file is normal practice,
// except into the key folder or to a file another user owns (refused).
json_t* JSON_LoadLinkedDocument(const char* path, size_t flags, json_error_t* error, int* reason);
// Whether the dump of value with flags is at most limit bytes long, found without building it
// (the count stops past the limit): 1 it fits; 0 it is longer; -1 the value cannot be dumped.
int JSON_DumpFits(const json_t* value, size_t flags, size_t limit);
// Replaces the document at the mapped path whole with the dump of value, in a new file of mode
// 0600 (documents hold the owner's data); a link at the path is replaced, not followed. A dump
// longer than JSON_DOC_MAX_SIZE, which no start could load again, is refused before anything is
// written. 0; -1 the file cannot be opened (or the dump failed, the old file left whole); -2
// closing failed; -3 the dump would be larger than JSON_DOC_MAX_SIZE (logged, nothing written).
#define JSON_DUMP_TOO_LARGE -3
int jansson_dump_file(json_t* value, const char* path, size_t flags);
// The same for a document the operator names: when the path is a symbolic link, the file at the
// end of its links is replaced (atomically, in that file's own folder) and the link stays.
// Results as jansson_dump_file; -1 also for links that cannot be followed (a loop) and for those
// File_CheckLinkedTarget refuses (logged, nothing written).
int JSON_SaveLinkedDocument(json_t* value, const char* path, size_t flags);
// Moves an operator's document that does not parse aside: the file goes to the first free name
// of "<file>.bad", "<file>.bad.1", ... (File_KeepAside) beside it, so that the defaults written
// next lose nothing. 0 with the name used in kept; -1 it could not be
// kept (the file stays where it was), always when path is a link: what a link leads to is the
// operator's file, never renamed or replaced, so the caller runs on defaults in memory.
int JSON_KeepLinkedDocumentAside(const char* path, char* kept, size_t keptSize);
// Logs the value dumped with indentation 1.
void JSON_Printf(json_t* value);

// Ownership of what jansson hands out. A dumped text comes from the allocation functions the
// library was given (WAllocator once the core has started), so it must go back through them:
// free() would leave a stale entry in the leak tracker.
void JSON_FreeText(char* text);

// The one way a document that may hold the owner's settings reaches the log: "<label>: <n>
// bytes, digest <md5 hex>" of its dump with flags, or "<label>: none" for no value. The text
// itself is never logged, so a settings change that arrived encrypted stays out of the log.
void JSON_LogSummary(const char* label, const json_t* value, size_t flags);
// The same line for a text already dumped (none gives "<label>: none").
void JSON_LogTextSummary(const char* label, const char* text);

// A text from json_dumps, freed through the library's hooks.
struct JSONText {
  char* text = nullptr;
  JSONText() = default;
  explicit JSONText(char* owned) : text(owned) {}
  // The dump of value with flags; empty when value is none or the dump failed.
  JSONText(const json_t* value, size_t flags) : text(value ? json_dumps(value, flags) : nullptr) {}
  ~JSONText() { JSON_FreeText(text); }
  JSONText(const JSONText&) = delete;
  JSONText& operator=(const JSONText&) = delete;
  JSONText(JSONText&& o) noexcept : text(o.text) { o.text = nullptr; }
  JSONText& operator=(JSONText&& o) noexcept {
    if (this != &o) {
      JSON_FreeText(text);
      text = o.text;
      o.text = nullptr;
    }
    return *this;
  }
  explicit operator bool() const { return text != nullptr; }
  const char* get() const { return text; }
  // The text, or "null" when there is none (for log lines).
  const char* c_str() const { return text ? text : "null"; }
  // Gives the text up to the caller, who frees it with JSON_FreeText.
  char* release() {
    char* t = text;
    text = nullptr;
    return t;
  }
};

// One reference to a json_t, dropped with json_decref.
struct JSONRef {
  json_t* value = nullptr;
  JSONRef() = default;
  // Takes over a reference the caller owns (a new value, or one from json_incref).
  explicit JSONRef(json_t* owned) : value(owned) {}
  ~JSONRef() { json_decref(value); }
  JSONRef(const JSONRef&) = delete;
  JSONRef& operator=(const JSONRef&) = delete;
  JSONRef(JSONRef&& o) noexcept : value(o.value) { o.value = nullptr; }
  JSONRef& operator=(JSONRef&& o) noexcept {
    if (this != &o) {
      json_decref(value);
      value = o.value;
      o.value = nullptr;
    }
    return *this;
  }
  explicit operator bool() const { return value != nullptr; }
  json_t* get() const { return value; }
  // Gives the reference up to the caller.
  json_t* release() {
    json_t* v = value;
    value = nullptr;
    return v;
  }
  // Replaces the held reference with a new owned one.
  void reset(json_t* owned = nullptr) {
    json_decref(value);
    value = owned;
  }
};
