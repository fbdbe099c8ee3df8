// Files over C streams. Readers open "rb"; whole-file writers go through AtomicFile.
#include "Libs/File.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/AtomicFile.h"
#include "Libs/Descriptor.h"
#include "Libs/Folder.h"
#include "Libs/Hex.h"
#include "Libs/MD5.h"
#include "Libs/Memory.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

static char s_deviceIdText[64];

void File_SetDeviceIdText(const char* idText) {
  s_deviceIdText[0] = 0;
  if (idText) snprintf(s_deviceIdText, sizeof(s_deviceIdText), "%s", idText);
}

bool File_IsProtected(const char* path) {
  if (!path) return false;
  // Base name of the path with slashes normalised: "./certs/x", "certs//x" and "certs/x/"
  // all name x.
  size_t end = strlen(path);
  while (end > 0 && path[end - 1] == '/') end--;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') start--;
  const char* base = path + start;
  size_t baseLen = end - start;
  const char* ids[] = {s_deviceIdText, FILE_AUTH_SERVER_ID};
  for (const char* id : ids) {
    size_t idLen = strlen(id);
    if (idLen > 0 && baseLen >= idLen && strncmp(base, id, idLen) == 0) return true;
  }
  return false;
}

// fopen of an already mapped path, close-on-exec.
static FILE* _File_fopen(const char* mapped, const char* mode) {
  if (!mapped || !mode) return nullptr;
  char m[16];
  snprintf(m, sizeof(m), "%se", mode);
  return fopen(mapped, m);
}

// fopen of the mapping of path.
static FILE* _File_OpenMapped(const char* path, const char* mode) {
  return _File_fopen(path ? Folder_GetFullPath(path) : nullptr, mode);
}

int File_Open(FILE** out, const char* path, const char* mode) {
  if (!out) return -1;
  *out = _File_OpenMapped(path, mode);
  return *out ? 0 : -1;
}

int File_Close(FILE* f) {
  if (!f) return -1;
  fflush(f);
  return fclose(f) == 0 ? 0 : -1;
}

int File_SetPosition(FILE* f, uint64_t position) {
  if (!f || position > (uint64_t)INT64_MAX) return -1;
  return fseeko(f, (off_t)position, SEEK_SET) == 0 ? 0 : -1;
}

int64_t File_GetSize(FILE* f) {
  if (!f || fseeko(f, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(f);
  if (fseeko(f, 0, SEEK_SET) != 0 || size < 0) return -1;
  return (int64_t)size;
}

size_t File_Read(FILE* f, void* buffer, size_t count) {
  if (!f || !buffer) return 0;
  return fread(buffer, 1, count, f);
}

int64_t File_ReadAll(FILE* f, void* buffer, size_t capacity) {
  if (!buffer) return 1;
  int64_t size = File_GetSize(f);
  if (size < 0) return -1;
  size_t want = (uint64_t)size < capacity ? (size_t)size : capacity;
  size_t got = 0;
  while (got < want) {
    size_t n = fread((char*)buffer + got, 1, want - got, f);
    if (n == 0) break;
    got += n;
  }
  return (int64_t)got;
}

char* File_LoadString(const char* path) {
  FILE* f = _File_OpenMapped(path, "rb");
  if (!f) return nullptr;
  int64_t size = File_GetSize(f);
  char* text = nullptr;
  if (size >= 0 && size < (int64_t)UINT32_MAX) text = (char*)WAllocator_Alloc((uint32_t)size + 1);
  if (text && File_ReadAll(f, text, (size_t)size) != size) {
    WAllocator_Free(text);
    text = nullptr;
  }
  if (text) text[size] = 0;
  fclose(f);
  return text;
}

char* File_ReadPathToString(const char* path) { return File_LoadString(path); }

int64_t File_WriteAll(FILE* f, const void* data, size_t count) {
  if (!f || (!data && count)) return -1;
  size_t done = 0;
  while (done < count) {
    size_t n = fwrite((const char*)data + done, 1, count - done, f);
    if (n == 0 || ferror(f)) return -1;
    done += n;
  }
  return (int64_t)count;
}

int File_Rename(const char* from, const char* to) {
  char first[FOLDER_BUFFER_SIZE];
  const char* mapped = from ? Folder_GetFullPath(from) : nullptr;
  if (!mapped) return -1;
  memcpy(first, mapped, strlen(mapped) + 1);
  const char* second = to ? Folder_GetFullPath(to) : nullptr;
  if (!second) return -1;
  wrintf("Renaming file: \"%s\" to \"%s\"\r\n", first, second);
  if (rename(first, second) != 0) {
    wrintf("Rename failed: %s\r\n", strerror(errno));
    return -1;
  }
  return 0;
}

int File_Move(const char* from, const char* to) { return File_Rename(from, to); }

// Keeps the former destination as "<destination>.tmp" (a second name for the same file, so
// the destination never goes missing); falls back to a rename where links are refused.
static void _File_KeepFormer(const char* destination) {
  char former[FOLDER_BUFFER_SIZE + 8];
  snprintf(former, sizeof(former), "%s.tmp", destination);
  unlink(former);
  if (link(destination, former) == 0) return;
  if (rename(destination, former) != 0) wrintf("Rename failed: %s\r\n", strerror(errno));
}

int File_Copy(const char* source, const char* destination) {
  char src[FOLDER_BUFFER_SIZE];
  const char* mapped = source ? Folder_GetFullPath(source) : nullptr;
  if (!mapped) return -1;
  memcpy(src, mapped, strlen(mapped) + 1);
  FileHandle in(_File_fopen(src, "rb"));
  if (!in) return -1;

  AtomicFileGuard out;
  int opened = out.Open(destination, ATOMICFILE_MODE_DEFAULT, ".part");
  const AtomicFile& af = out.record();
  wrintf("Copying file: \"%s\" to \"%s\"\r\n", src, af.target[0] ? af.target : (destination ? destination : ""));
  if (opened != 0) return -2;

  int result = 0;
  int64_t size = File_GetSize(in.get());
  if (size < 0) result = -4;
  static char piece[8192];
  int64_t copied = 0;
  while (result == 0 && copied < size) {
    size_t want = (size - copied) < (int64_t)sizeof(piece) ? (size_t)(size - copied) : sizeof(piece);
    size_t n = fread(piece, 1, want, in.get());
    if (n == 0) {
      wrintf("Read from file \"%s\" failed! (%i)", src, (int)copied);
      result = -4;
    } else if (out.Write(piece, n) != 0) {
      wrintf("Write to file \"%s\" failed! (%i)", af.target, (int)copied);
      result = -3;
    } else {
      copied += (int64_t)n;
    }
  }
  in.reset();

  if (result == 0) {
    // A crash between these steps leaves the destination whole: old until the rename, new after.
    struct stat st;
    if (stat(af.target, &st) == 0) _File_KeepFormer(af.target);
    if (out.Commit() != 0) result = -3;
  }
  if (result != 0) {
    // The guard removes the temporary file.
    wrintf("File_Copy failed, attempting to remove incomplete destination file: \"%s\"", af.temp);
  }
  return result;
}

int File_Remove(const char* path) {
  if (!path) return -1;
  if (File_IsProtected(path)) {
    wrintf("Preserving device specific file: \"%s\"\r\n", path);
    return 1;
  }
  wrintf("Removing file: \"%s\"\r\n", path);
  const char* mapped = Folder_GetFullPath(path);
  if (!mapped || remove(mapped) != 0) return -1;
  return 0;
}

int File_RemoveVirtual(const char* path) {
  static constexpr char kFolder[] = "virtual/";
  if (!path || strncmp(path, kFolder, sizeof(kFolder) - 1) != 0) return -1;
  if (!Folder_IsSafeName(path + sizeof(kFolder) - 1)) return -1;
  wrintf("Removing file: \"%s\"\r\n", path);
  const char* mapped = Folder_GetFullPath(path);
  if (!mapped || remove(mapped) != 0) return -1;
  return 0;
}

int File_Exist(const char* path) {
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  struct stat st;
  return mapped && stat(mapped, &st) == 0 ? 1 : 0;
}

int File_ResolveLinks(const char* path, char* out, size_t outSize) {
  if (!out || outSize == 0) return -1;
  out[0] = 0;
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  if (!mapped) return -1;
  char current[FOLDER_BUFFER_SIZE];
  memcpy(current, mapped, strlen(mapped) + 1);
  for (int hop = 0; hop <= FILE_LINK_HOPS; hop++) {
    struct stat st;
    if (lstat(current, &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (strlen(current) >= outSize) return -1;
      memcpy(out, current, strlen(current) + 1);
      return 0;
    }
    if (hop == FILE_LINK_HOPS) break;
    char text[FOLDER_BUFFER_SIZE];
    ssize_t n = readlink(current, text, sizeof(text) - 1);
    if (n <= 0 || n >= (ssize_t)sizeof(text) - 1) return -1;
    text[n] = 0;
    char next[FOLDER_BUFFER_SIZE];
    const char* slash = strrchr(current, '/');
    int len = text[0] == '/' || !slash ? snprintf(next, sizeof(next), "%s", text)
                                       : snprintf(next, sizeof(next), "%.*s/%s", (int)(slash - current), current, text);
    if (len < 0 || (size_t)len >= sizeof(next)) return -1;
    memcpy(current, next, (size_t)len + 1);
  }
  return -1;
}

// True when real (a resolved path) lies in the key folder of the working directory.
static bool _File_InKeyFolder(const char* real) {
  const char* mapped = Folder_GetFullPath(FOLDER_PRIVATE_NAME);
  char* keys = mapped ? realpath(mapped, nullptr) : nullptr;
  if (!keys) return false;
  size_t n = strlen(keys);
  bool inside = strncmp(real, keys, n) == 0 && (real[n] == '/' || real[n] == 0);
  free(keys);
  return inside;
}

int File_CheckLinkedTarget(const char* path) {
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  if (!mapped) return FILE_LINK_UNFOLLOWABLE;
  struct stat st;
  if (lstat(mapped, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  char target[FOLDER_BUFFER_SIZE];
  if (File_ResolveLinks(path, target, sizeof(target)) != 0) return FILE_LINK_UNFOLLOWABLE;
  // A target that is not there yet is judged by the folder it would be made in.
  bool exists = stat(target, &st) == 0;
  char folder[FOLDER_BUFFER_SIZE];
  snprintf(folder, sizeof(folder), "%s", target);
  char* slash = strrchr(folder, '/');
  if (!exists) {
    if (slash) *slash = 0;
    else snprintf(folder, sizeof(folder), ".");
  }
  char* real = realpath(exists ? target : folder, nullptr);
  if (!real) return exists ? FILE_LINK_UNFOLLOWABLE : 0;
  bool keys = _File_InKeyFolder(real);
  free(real);
  if (keys) return FILE_LINK_INTO_KEYS;
  if (exists && st.st_uid != geteuid()) return FILE_LINK_FOREIGN;
  return 0;
}

uint64_t File_Size(const char* path) {
  FILE* f = _File_OpenMapped(path, "rb");
  if (!f) return 0;
  int64_t size = File_GetSize(f);
  fclose(f);
  return size > 0 ? (uint64_t)size : 0;
}

int File_WriteStringToPath(const char* path, const char* text, int append) {
  if (!text) text = "";
  size_t len = strlen(text);
  if (append != 1) {
    int r = AtomicFile_WriteAll(path, text, len, ATOMICFILE_MODE_DEFAULT);
    return r == 0 ? 0 : (r == -1 ? -1 : -2);
  }
  // Logs are appended in place; a link planted in their place is not followed.
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  Descriptor fd(mapped ? open(mapped, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666) : -1);
  FileHandle f(fd.valid() ? fdopen(fd.get(), "ab") : nullptr);
  if (!f) return -1;
  fd.release();  // the stream owns it now
  bool ok = File_WriteAll(f.get(), text, len) == (int64_t)len;
  ok = (fclose(f.release()) == 0) && ok;
  return ok ? 0 : -2;
}

int64_t File_WriteString(FILE* f, const char* text) {
  if (!text) return -1;
  size_t len = strlen(text) + 1;
  return File_WriteAll(f, text, len) == (int64_t)len ? (int64_t)len : -1;
}

int64_t File_ReadString(FILE* f, char* buffer, size_t count) {
  if (!f || !buffer) return -1;
  size_t n = fread(buffer, 1, count, f);
  buffer[n] = 0;
  return n == 0 ? -1 : (int64_t)n;
}

int File_Executable(const char* path) {
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  return mapped && chmod(mapped, 0700) == 0 ? 0 : -1;
}

int File_Hash(FILE* stream, const char* path, uint8_t digest[16]) {
  if (!digest) return -1;
  memset(digest, 0, 16);
  FILE* f = stream;
  if (!f) {
    if (!path) return -1;
    f = _File_OpenMapped(path, "rb");
    if (!f) return -2;
  }
  off_t position = ftello(f);
  if (position < 0) position = 0;
  int result = 0;
  if (fseeko(f, 0, SEEK_SET) != 0) result = -3;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  static uint8_t piece[8192];
  while (result == 0) {
    size_t n = fread(piece, 1, sizeof(piece), f);
    MD5_Update(&ctx, piece, n);
    if (n == sizeof(piece)) continue;
    if (ferror(f)) result = -5;
    if (feof(f)) break;
  }
  MD5_Final(digest, &ctx);
  if (result != 0) memset(digest, 0, 16);
  if (stream) {
    clearerr(stream);
    fseeko(stream, position, SEEK_SET);
  } else {
    fclose(f);
  }
  return result;
}

int File_Validate(FILE* f, const uint8_t expected[16], const char* expectedHex) {
  uint8_t digest[16];
  if (!f || File_Hash(f, nullptr, digest) != 0) return -1;
  uint8_t want[16];
  if (expectedHex) {
    if (hex_parse(expectedHex, 32, want, 16) != 16) return -1;
  } else if (expected) {
    memcpy(want, expected, 16);
  } else {
    return -1;
  }
  for (int i = 0; i < 16; i++) {
    if (digest[i] != want[i]) return (int)digest[i] - (int)want[i];
  }
  return 0;
}

// The typed values go through the byte-order codecs.
template <typename T, int (*Encode)(const T*, uint8_t*)>
static int _File_WriteValue(FILE* f, T v) {
  uint8_t bytes[8];
  int n = Encode(&v, bytes);
  return File_WriteAll(f, bytes, (size_t)n) == n ? n : -1;
}

template <typename T, int (*Decode)(const uint8_t*, T*)>
static int _File_ReadValue(FILE* f, T* out) {
  uint8_t bytes[sizeof(T)];
  if (!f || !out || fread(bytes, 1, sizeof(T), f) != sizeof(T)) return -1;
  return Decode(bytes, out);
}

int File_WriteUInt8(FILE* f, uint8_t v) { return _File_WriteValue<uint8_t, Memory_UInt8ToBuffer>(f, v); }
int File_WriteUInt16(FILE* f, uint16_t v) { return _File_WriteValue<uint16_t, Memory_UInt16ToBuffer>(f, v); }
int File_WriteUInt32(FILE* f, uint32_t v) { return _File_WriteValue<uint32_t, Memory_UInt32ToBuffer>(f, v); }
int File_WriteUInt64(FILE* f, uint64_t v) { return _File_WriteValue<uint64_t, Memory_UInt64ToBuffer>(f, v); }
int File_WriteInt8(FILE* f, int8_t v) { return _File_WriteValue<int8_t, Memory_Int8ToBuffer>(f, v); }
int File_WriteInt16(FILE* f, int16_t v) { return _File_WriteValue<int16_t, Memory_Int16ToBuffer>(f, v); }
int File_WriteInt32(FILE* f, int32_t v) { return _File_WriteValue<int32_t, Memory_Int32ToBuffer>(f, v); }
int File_WriteInt64(FILE* f, int64_t v) { return _File_WriteValue<int64_t, Memory_Int64ToBuffer>(f, v); }
int File_WriteFloat(FILE* f, float v) { return _File_WriteValue<float, Memory_Float32ToBuffer>(f, v); }
int File_WriteDouble(FILE* f, double v) { return _File_WriteValue<double, Memory_Double64ToBuffer>(f, v); }
int File_ReadUInt8(FILE* f, uint8_t* out) { return _File_ReadValue<uint8_t, Memory_ParseUInt8>(f, out); }
int File_ReadUInt16(FILE* f, uint16_t* out) { return _File_ReadValue<uint16_t, Memory_ParseUInt16>(f, out); }
int File_ReadUInt32(FILE* f, uint32_t* out) { return _File_ReadValue<uint32_t, Memory_ParseUInt32>(f, out); }
int File_ReadUInt64(FILE* f, uint64_t* out) { return _File_ReadValue<uint64_t, Memory_ParseUInt64>(f, out); }
int File_ReadInt8(FILE* f, int8_t* out) { return _File_ReadValue<int8_t, Memory_ParseInt8>(f, out); }
int File_ReadInt16(FILE* f, int16_t* out) { return _File_ReadValue<int16_t, Memory_ParseInt16>(f, out); }
int File_ReadInt32(FILE* f, int32_t* out) { return _File_ReadValue<int32_t, Memory_ParseInt32>(f, out); }
int File_ReadInt64(FILE* f, int64_t* out) { return _File_ReadValue<int64_t, Memory_ParseInt64>(f, out); }
int File_ReadFloat(FILE* f, float* out) { return _File_ReadValue<float, Memory_ParseFloat32>(f, out); }
int File_ReadDouble(FILE* f, double* out) { return _File_ReadValue<double, Memory_ParseDouble64>(f, out); }

int File_KeepAside(const char* path, const char* badPath, char* kept, size_t keptSize) {
  if (!path || !badPath) return -1;
  char name[FOLDER_BUFFER_SIZE];
  for (int i = 0; i < FILE_KEEP_ASIDE_MAX; i++) {
    if (i == 0) {
      snprintf(name, sizeof(name), "%s", badPath);
    } else {
      snprintf(name, sizeof(name), "%s.%d", badPath, i);
    }
    struct stat st;
    const char* mapped = Folder_GetFullPath(name);
    if (!mapped || lstat(mapped, &st) == 0) continue;
    if (File_Rename(path, name) != 0) return -1;
    if (kept && keptSize) snprintf(kept, keptSize, "%s", name);
    return 0;
  }
  return -1;
}
