// JSON path getters, merge and document files over jansson.
#include "Libs/JSON/JSON.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/AtomicFile.h"
#include "Libs/Descriptor.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Hex.h"
#include "Libs/JSON/JSONNumber.h"
#include "Libs/MD5.h"
#include "Libs/StringBuffer.h"
#include "Libs/wrintf.h"

const char* g_jansson_EmptyString = "";

// Walks one level per round. For "a/b/c" it tries the member "a/b/c", then enters "a" and tries
// "b/c" there, so a name that itself contains a slash wins over the nested path. A value on the
// way that is not an object ends the walk with none.
json_t* JSON_getObject(json_t* obj, const char* path) {
  while (obj && path && json_is_object(obj)) {
    json_t* whole = json_object_get(obj, path);
    if (whole) return whole;
    // Runs at every level, so "a//b" still reaches b inside a; a third slash leaves an empty
    // segment and gives none.
    if (*path == '/') path++;
    const char* slash = strchr(path, '/');
    if (!slash) return json_object_get(obj, path);
    size_t len = (size_t)(slash - path);
    if (len == 0 || len >= STRING_BUFFER_SIZE) return nullptr;
    // jansson needs a NUL-terminated key, hence the copy. It overwrites whatever g_StringBuffer
    // held, such as an earlier hex_toString result.
    memcpy(g_StringBuffer, path, len);
    g_StringBuffer[len] = 0;
    obj = json_object_get(obj, g_StringBuffer);
    path = slash + 1;
  }
  return nullptr;
}

// The member, with err set to -1 when it is missing.
static json_t* _JSON_Find(json_t* obj, const char* path, int* err) {
  json_t* v = JSON_getObject(obj, path);
  if (err) *err = v ? 0 : JSON_ERR_MISSING;
  return v;
}

// Called after _JSON_Find has set err to 0 for a member that exists; replaces that 0 with the type
// error and hands the default back.
template <typename T>
static T _JSON_Fail(int* err, T def) {
  if (err) *err = JSON_ERR_TYPE;
  return def;
}

const char* JSON_getString(json_t* obj, const char* path, const char* def, int* err) {
  json_t* v = _JSON_Find(obj, path, err);
  if (!v) return def;
  return json_is_string(v) ? json_string_value(v) : _JSON_Fail(err, def);
}

int32_t JSON_getInt(json_t* obj, const char* path, int32_t def, int* err) {
  json_t* v = _JSON_Find(obj, path, err);
  if (!v) return def;
  int32_t out = 0;
  // Keeps the low 32 bits without a range check: 4294967295 becomes -1. Reals and strings out of
  // range give the default instead.
  if (json_is_integer(v)) return (int32_t)(uint32_t)json_integer_value(v);
  if (json_is_real(v) && JSONNumber_RealToInt32(json_real_value(v), &out)) return out;
  // "12abc" gives 12, and "abc" gives 0 with err left at 0, so a text without digits looks like a
  // found zero.
  if (json_is_string(v) && JSONNumber_LeadingInt32(json_string_value(v), &out)) return out;
  return _JSON_Fail(err, def);
}

// Here err comes before def, the reverse of the other getters. Integers beyond 2^53 may be rounded
// by the conversion.
double JSON_getDouble(json_t* obj, const char* path, int* err, double def) {
  json_t* v = _JSON_Find(obj, path, err);
  if (!v) return def;
  double out = 0;
  if (json_is_real(v)) return json_real_value(v);
  if (json_is_integer(v)) return (double)json_integer_value(v);
  if (json_is_string(v) && JSONNumber_LeadingDouble(json_string_value(v), &out)) return out;
  return _JSON_Fail(err, def);
}

// Only the JSON literals true and false count; the number 1 or the text "true" gives the default.
int JSON_getBool(json_t* obj, const char* path, int def, int* err) {
  json_t* v = _JSON_Find(obj, path, err);
  if (!v) return def;
  if (json_is_true(v)) return 1;
  if (json_is_false(v)) return 0;
  return _JSON_Fail(err, def);
}

json_t* JSON_getArray(json_t* obj, const char* path, json_t* def, int* err) {
  json_t* v = _JSON_Find(obj, path, err);
  if (!v) return def;
  return json_is_array(v) ? v : _JSON_Fail(err, def);
}

// T follows from the type of def and sets the width of the cut: for uint8_t, 300 becomes 44 and -1
// becomes 255. Unlike JSON_getInt, reals and strings are type errors here.
template <typename T>
static T _JSON_GetCut(json_t* obj, const char* path, T def, int* err) {
  json_t* v = _JSON_Find(obj, path, err);
  if (!v) return def;
  return json_is_integer(v) ? (T)(uint64_t)json_integer_value(v) : _JSON_Fail(err, def);
}

uint8_t JSON_getUInt8(json_t* obj, const char* path, uint8_t def, int* err) { return _JSON_GetCut(obj, path, def, err); }
uint32_t JSON_getUInt32(json_t* obj, const char* path, uint32_t def, int* err) {
  return _JSON_GetCut(obj, path, def, err);
}
uint64_t JSON_getUInt64(json_t* obj, const char* path, uint64_t def, int* err) {
  return _JSON_GetCut(obj, path, def, err);
}

const char* jansson_loadString(json_t* obj, const char* path, const char* def) {
  return JSON_getString(obj, path, def, nullptr);
}
int32_t jansson_loadInt(json_t* obj, const char* path, int32_t def) { return JSON_getInt(obj, path, def, nullptr); }
// The round trip through int32_t keeps the bits, so the integer 3000000000 comes back unchanged,
// as does a default that large. A real or a string of that value is out of the signed range and
// gives the default.
uint32_t jansson_loadUInt(json_t* obj, const char* path, uint32_t def) {
  return (uint32_t)JSON_getInt(obj, path, (int32_t)def, nullptr);
}
float jansson_loadFloat(json_t* obj, const char* path, float def) {
  return (float)JSON_getDouble(obj, path, nullptr, (double)def);
}
int jansson_loadBool(json_t* obj, const char* path, int def) { return JSON_getBool(obj, path, def, nullptr); }
json_t* jansson_loadArray(json_t* obj, const char* path, json_t* def) { return JSON_getArray(obj, path, def, nullptr); }
// Returns a member of any type, not just an object, so the caller must check the type before
// relying on it.
json_t* jansson_loadObject(json_t* obj, const char* path, json_t* def) {
  json_t* v = JSON_getObject(obj, path);
  return v ? v : def;
}

// Merging {"a":{"x":1}} into {"a":{"y":2}} leaves both x and y under a. Arrays are replaced whole,
// and a JSON null in source overwrites the target's value rather than removing the key.
int jansson_update(json_t* source, json_t* target) {
  if (!json_is_object(source) || !json_is_object(target)) return -1;
  const char* key;
  json_t* value;
  json_object_foreach(source, key, value) {
    json_t* existing = json_object_get(target, key);
    if (json_is_object(value) && json_is_object(existing)) {
      jansson_update(value, existing);
    } else {
      // Takes a new reference to the same value, so a later change inside a shared object or array
      // shows in both documents.
      json_object_set(target, key, value);
    }
  }
  return 0;
}

int JSON_update(json_t* source, json_t* target) { return jansson_update(source, target); }

// With flags 0 jansson accepts only an object or array at the top; a bare number or string gives
// none. The caller owns the result.
json_t* jansson_parse(const char* text) { return text ? json_loads(text, 0, nullptr) : nullptr; }

void jansson_free(json_t* value) {
  if (value) json_decref(value);
}

const char* jansson_readString(json_t* obj, const char* key) {
  const char* s = js_getString(obj, key);
  return s ? s : g_jansson_EmptyString;
}

// Looks the key up directly, without splitting at slashes, and so leaves g_StringBuffer alone.
const char* js_getString(json_t* obj, const char* key) {
  json_t* v = json_is_object(obj) && key ? json_object_get(obj, key) : nullptr;
  return json_is_string(v) ? json_string_value(v) : nullptr;
}

// Shares its name with the getters' template; the three arguments select this one. It covers
// failures before parsing, where no position in the text exists, hence the -1 values; parse errors
// are filled in by jansson.
static void _JSON_Fail(json_error_t* error, const char* path, const char* why) {
  if (!error) return;
  memset(error, 0, sizeof(*error));
  error->line = error->column = error->position = -1;
  snprintf(error->text, sizeof(error->text), "unable to open %s: %s", path ? path : "(null)", why);
}

// False when a path below the working directory leads out of it through a link. An absolute
// path names its place itself and is taken as given.
static bool _JSON_InsideWorkingDirectory(const char* mapped) {
  if (mapped[0] == '/') return true;
  char cwd[FOLDER_BUFFER_SIZE];
  char* real = realpath(mapped, nullptr);
  if (!real) return true;  // nothing there to follow; open reports it
  bool inside = false;
  if (getcwd(cwd, sizeof(cwd))) {
    size_t n = strlen(cwd);
    // The character after the prefix must be a slash: with the working directory /srv/app, the
    // file /srv/app2/x matches the prefix but is outside. When the working directory is "/"
    // itself, the prefix already ends in that slash.
    inside = strncmp(real, cwd, n) == 0 && (real[n] == '/' || (n == 1 && cwd[0] == '/'));
  }
  free(real);
  return inside;
}

// The load behind both document loaders; followLinks drops the working-directory check.
static json_t* _JSON_Load(const char* path, size_t flags, json_error_t* error, int* reason, bool followLinks) {
  int ignored = 0;
  // Lets every exit below store a code without testing the pointer.
  if (!reason) reason = &ignored;
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  wrintf("Loading JSON file: %s\n", mapped ? mapped : (path ? path : "(null)"));
  if (!mapped) {
    *reason = JSON_DOC_MISSING;
    _JSON_Fail(error, path, "no path");
    return nullptr;
  }
  if (!followLinks && !_JSON_InsideWorkingDirectory(mapped)) {
    *reason = JSON_DOC_REFUSED;
    _JSON_Fail(error, path, "a link out of the working directory");
    return nullptr;
  }
  if (followLinks) {
    // Only these two results refuse the load; after any other, open decides and reports.
    // JSON_SaveLinkedDocument is stricter and refuses on every nonzero result.
    int link = File_CheckLinkedTarget(path);
    if (link == FILE_LINK_INTO_KEYS || link == FILE_LINK_FOREIGN) {
      *reason = JSON_DOC_REFUSED;
      _JSON_Fail(error, path, link == FILE_LINK_INTO_KEYS ? "a link into the key folder" : "a link to a file of another user");
      return nullptr;
    }
    mapped = Folder_GetFullPath(path);
  }
  Descriptor fd(open(mapped, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Only ENOENT counts as missing. Other errors, such as a denied permission, must not look like
  // an absent file to a caller that would then write defaults.
  if (!fd.valid()) {
    *reason = errno == ENOENT ? JSON_DOC_MISSING : JSON_DOC_UNREADABLE;
    _JSON_Fail(error, path, strerror(errno));
    return nullptr;
  }
  struct stat st;
  // Checks the opened descriptor rather than the path, so type and size belong to the very file
  // that is read, even if the path is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) {
    *reason = JSON_DOC_UNREADABLE;
    _JSON_Fail(error, path, strerror(errno));
    return nullptr;
  }
  // What is there but is no file a document can be read from is left alone, not kept aside.
  if (!S_ISREG(st.st_mode) || st.st_size > (off_t)JSON_DOC_MAX_SIZE) {
    *reason = JSON_DOC_UNREADABLE;
    _JSON_Fail(error, path, S_ISREG(st.st_mode) ? "larger than a document may be" : "not a regular file");
    return nullptr;
  }
  FileHandle f(fdopen(fd.get(), "rb"));
  if (!f) {
    *reason = JSON_DOC_UNREADABLE;
    _JSON_Fail(error, path, strerror(errno));
    return nullptr;
  }
  // Once fdopen succeeds the stream owns the descriptor, so fd must let go or it would be closed
  // twice. On the failure above, fd still holds it.
  fd.release();
  json_t* value = json_loadf(f.get(), flags, error);
  if (value) {
    *reason = JSON_DOC_LOADED;
  } else {
    // A read that failed says nothing about the document.
    *reason = ferror(f.get()) ? JSON_DOC_UNREADABLE : JSON_DOC_BROKEN;
  }
  return value;
}

json_t* JSON_LoadDocument(const char* path, size_t flags, json_error_t* error, int* reason) {
  return _JSON_Load(path, flags, error, reason, false);
}

json_t* JSON_LoadLinkedDocument(const char* path, size_t flags, json_error_t* error, int* reason) {
  return _JSON_Load(path, flags, error, reason, true);
}

// Passes no reason, so callers cannot tell a missing document from a broken one except by the
// error text.
json_t* jansson_load_file(const char* path, size_t flags, json_error_t* error) {
  return JSON_LoadDocument(path, flags, error, nullptr);
}

namespace {

// Counts the bytes of a dump and stops it as soon as it passes the limit.
struct DumpSize {
  // Inclusive: a dump of exactly this many bytes still fits.
  size_t limit;
  size_t bytes = 0;
  // json_dump_callback reports its own failures and a stop by the callback alike; this flag tells
  // them apart.
  bool over = false;
};

// A nonzero return makes jansson abandon the dump, so a huge document is not walked to its end.
int _JSON_CountDump(const char*, size_t size, void* data) {
  auto* d = (DumpSize*)data;
  d->bytes += size;
  if (d->bytes > d->limit) {
    d->over = true;
    return -1;
  }
  return 0;
}

}  // namespace

int JSON_DumpFits(const json_t* value, size_t flags, size_t limit) {
  DumpSize size{limit};
  if (json_dump_callback(value, _JSON_CountDump, &size, flags) == 0) return 1;
  return size.over ? 0 : -1;
}

// The count must use the same flags as the write, since indentation changes the size. A value
// jansson cannot dump, such as a bare number without JSON_ENCODE_ANY, already fails there, before
// the file is opened.
int jansson_dump_file(json_t* value, const char* path, size_t flags) {
  // What a start cannot load again is never written: its size is known before the file is
  // touched (an indented dump grows with the depth, far beyond the document's compact text).
  int fits = JSON_DumpFits(value, flags, JSON_DOC_MAX_SIZE);
  if (fits < 0) return -1;
  if (fits == 0) {
    wrintf("Refused to write %s: the document would be larger than %u bytes\r\n", path ? path : "(null)",
           (unsigned)JSON_DOC_MAX_SIZE);
    return JSON_DUMP_TOO_LARGE;
  }
  // Documents hold the owner's settings, mail and location: readable by the owner only.
  AtomicFileGuard af;
  if (af.Open(path, ATOMICFILE_MODE_SECRET) != 0) return -1;
  if (json_dumpf(value, af.file(), flags) != 0) return -1;
  // Writes go through stdio buffers, so a write error may surface only here, after json_dumpf has
  // succeeded.
  return af.Commit() == 0 ? 0 : -2;
}

int JSON_SaveLinkedDocument(json_t* value, const char* path, size_t flags) {
  char target[FOLDER_BUFFER_SIZE];
  int link = File_CheckLinkedTarget(path);
  // target is filled only when the link check passed. Handing this resolved name on is what keeps
  // the link in place, because jansson_dump_file replaces whatever stands at the path it gets.
  if (link != 0 || File_ResolveLinks(path, target, sizeof(target)) != 0) {
    wrintf("Refused to write %s: %s\r\n", path ? path : "(null)",
           link == FILE_LINK_INTO_KEYS  ? "it links into the key folder"
           : link == FILE_LINK_FOREIGN ? "it links to a file of another user"
                                       : "its links cannot be followed");
    return -1;
  }
  return jansson_dump_file(value, target, flags);
}

int JSON_KeepLinkedDocumentAside(const char* path, char* kept, size_t keptSize) {
  char target[FOLDER_BUFFER_SIZE];
  char bad[FOLDER_BUFFER_SIZE];
  // What a link leads to is the operator's file: it is never renamed, whatever it holds.
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  struct stat st;
  // lstat looks at the link itself, where stat would report the file behind it.
  if (!mapped || (lstat(mapped, &st) == 0 && S_ISLNK(st.st_mode))) return -1;
  if (File_ResolveLinks(path, target, sizeof(target)) != 0) return -1;
  int n = snprintf(bad, sizeof(bad), "%s.bad", target);
  if (n < 0 || (size_t)n >= sizeof(bad) - 3) return -1;  // room for ".9"
  return File_KeepAside(target, bad, kept, keptSize);
}

void JSON_Printf(json_t* value) {
  if (!value) {
    wrintf("JSON_Printf: JSON is NULL\r\n");
    return;
  }
  // Without JSON_ENCODE_ANY a bare string or number ends in the failure message. The full content
  // is logged here, so documents with settings belong in JSON_LogSummary.
  JSONText text(value, JSON_INDENT(1));
  if (!text) {
    wrintf("JSON_Printf: failed to dump JSON\r\n");
    return;
  }
  wrintf("%s\r\n", text.get());
}

void JSON_LogTextSummary(const char* label, const char* text) {
  if (!text) {
    wrintf("%s: none\r\n", label);
    return;
  }
  size_t length = strlen(text);
  uint8_t digest[16];
  MD5_CTX md5;
  MD5_Init(&md5);
  MD5_Update(&md5, text, length);
  MD5_Final(digest, &md5);
  // hex_toString fills g_StringBuffer before wrintf reads its arguments, so label must not point
  // there. text may, as its digest is complete by now.
  wrintf("%s: %u bytes, digest %s\r\n", label, (unsigned)length, hex_toString(digest, sizeof(digest)));
}

void JSON_LogSummary(const char* label, const json_t* value, size_t flags) {
  // The added flag lets bare values be dumped too. Digests compare only between calls with equal
  // flags, and a failed dump is logged as "none" like a missing value.
  JSONText text(value, flags | JSON_ENCODE_ANY);
  JSON_LogTextSummary(label, text.get());
}

void JSON_FreeText(char* text) {
  if (!text) return;
  json_free_t freeFn = nullptr;
  // Asks for the current hook at each call, so the hooks must still match those that allocated the
  // text.
  json_get_alloc_funcs(nullptr, &freeFn);
  (freeFn ? freeFn : free)(text);
}
