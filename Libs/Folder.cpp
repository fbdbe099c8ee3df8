// Folders. The removal walk looks at every entry with lstat, so a symbolic link is removed as
// the link it is and never followed out of the tree, and it stops at FOLDER_MAX_DEPTH levels.
// The walk builds child paths in its own stack buffers: g_FolderBuffer is overwritten by
// every mapping call and is never held across one.
#include "Libs/Folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/File.h"
#include "Libs/wrintf.h"

char g_FolderBuffer[FOLDER_BUFFER_SIZE];

// Being empty, it leaves relative paths relative to the working directory, which is the case
// _Folder_LinkIn checks.
static const char kBasePrefix[] = "";

// Appends src to dst[len] with runs of "/" collapsed (also across the join); false when the
// result would not fit in FOLDER_BUFFER_SIZE - 1 characters.
static bool _Folder_AppendCollapsed(char* dst, size_t& len, const char* src) {
  // len carries over between calls, which is how a slash at the join is collapsed too: "a/"
  // followed by "//b" gives "a/b". On false dst has no new terminator, so the caller must empty
  // it.
  for (; *src; src++) {
    if (*src == '/' && len > 0 && dst[len - 1] == '/') continue;
    if (len >= FOLDER_BUFFER_SIZE - 1) return false;
    dst[len++] = *src;
  }
  dst[len] = 0;
  return true;
}

// path must not point into g_FolderBuffer, because the buffer is emptied before path is read.
char* Folder_GetFullPath(const char* path) {
  if (!path) return g_FolderBuffer;
  size_t len = 0;
  g_FolderBuffer[0] = 0;
  if (!_Folder_AppendCollapsed(g_FolderBuffer, len, kBasePrefix) ||
      !_Folder_AppendCollapsed(g_FolderBuffer, len, path)) {
    g_FolderBuffer[0] = 0;
    return nullptr;
  }
  return g_FolderBuffer;
}

void Folder_RemoveDoubleSlashes(void) {
  char copy[FOLDER_BUFFER_SIZE];
  memcpy(copy, g_FolderBuffer, sizeof(copy));
  // The forced terminator bounds the scan even if the buffer was filled to its last byte.
  // Collapsing never lengthens the text, so the append cannot run out of room.
  copy[FOLDER_BUFFER_SIZE - 1] = 0;
  size_t len = 0;
  _Folder_AppendCollapsed(g_FolderBuffer, len, copy);
}

// Copies the mapping of path into out (FOLDER_BUFFER_SIZE bytes); false when it is refused.
static bool _Folder_Map(const char* path, char* out) {
  // A null path is caught here because Folder_GetFullPath would answer it with the previous
  // caller's result.
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  if (!mapped) return false;
  memcpy(out, mapped, strlen(mapped) + 1);
  return true;
}

bool Folder_IsSafeName(const char* name) {
  if (!name || !*name) return false;
  // Two dots are refused anywhere, so "a..b" fails as well, while a single leading dot as in
  // ".cfg" passes.
  if (strcmp(name, ".") == 0 || strstr(name, "..")) return false;
  for (const char* p = name; *p; p++) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

int Folder_JoinChecked(char* out, size_t outSize, const char* folder, const char* name, const char* suffix) {
  if (!out || outSize == 0) return -2;
  out[0] = 0;
  if (!Folder_IsSafeName(name)) return -1;
  // An empty folder is treated like none; otherwise the result would begin with "/" and become an
  // absolute path. Only name is checked, so folder and suffix must come from the caller's own
  // code.
  int n = (folder && *folder) ? snprintf(out, outSize, "%s/%s%s", folder, name, suffix ? suffix : "")
                              : snprintf(out, outSize, "%s%s", name, suffix ? suffix : "");
  // snprintf returns the length it needed without the terminator, so n equal to outSize is already
  // one too long. out is emptied so that no cut-off path can be used.
  if (n < 0 || (size_t)n >= outSize) {
    out[0] = 0;
    return -2;
  }
  return 0;
}

// The last path component, trailing slashes ignored, into out.
static void _Folder_BaseName(const char* path, char* out, size_t outSize) {
  size_t end = strlen(path);
  while (end > 1 && path[end - 1] == '/') end--;
  // For "a/certs/" end is 7 and start stops at 2, giving "certs". For "/" the result is empty.
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') start--;
  size_t n = end - start;
  if (n >= outSize) n = outSize - 1;
  memcpy(out, path + start, n);
  out[n] = 0;
}

// The first symbolic link along a relative mapped path (its folders, and the path itself when
// last): logged with why, true. Absolute paths are taken as given: false.
static bool _Folder_LinkIn(const char* mapped, bool last) {
  if (mapped[0] == '/') return false;
  char prefix[FOLDER_BUFFER_SIZE];
  // Each prefix that ends before a slash is tested: "a/b/c" tests "a" and "a/b", and the whole
  // path only when last is true. A prefix that does not exist passes, so folders yet to be created
  // are no obstacle.
  for (size_t i = 0;; i++) {
    if (mapped[i] != '/' && mapped[i] != 0) continue;
    if (mapped[i] == 0 && !last) break;
    memcpy(prefix, mapped, i);
    prefix[i] = 0;
    struct stat link;
    if (i > 0 && lstat(prefix, &link) == 0 && S_ISLNK(link.st_mode)) {
      wrintf("%s refused: %s is a symbolic link\r\n", mapped, prefix);
      return true;
    }
    if (mapped[i] == 0) break;
  }
  return false;
}

bool Folder_HasLink(const char* path, bool last) {
  char mapped[FOLDER_BUFFER_SIZE];
  return _Folder_Map(path, mapped) && _Folder_LinkIn(mapped, last);
}

bool Folder_IsReal(const char* path) {
  char mapped[FOLDER_BUFFER_SIZE];
  struct stat st;
  return _Folder_Map(path, mapped) && !_Folder_LinkIn(mapped, true) && lstat(mapped, &st) == 0 && S_ISDIR(st.st_mode);
}

int _Folder_Create(const char* path) {
  char mapped[FOLDER_BUFFER_SIZE];
  if (!_Folder_Map(path, mapped)) {
    wrintf("mkdir(%s) failed: %i", path ? path : "(null)", ENAMETOOLONG);
    return -1;
  }
  // A folder below the working directory must be a real one: a symbolic link in its place, or
  // in the place of a folder above it, would let everything written there land outside.
  if (_Folder_LinkIn(mapped, true)) return -1;
  char base[FOLDER_BUFFER_SIZE];
  _Folder_BaseName(mapped, base, sizeof(base));
  // "x/certs" and "x/certs/" both get the private mode, since the base name ignores trailing
  // slashes. The mode applies only to a folder created here; an existing one keeps its own.
  mode_t mode = strcmp(base, FOLDER_PRIVATE_NAME) == 0 ? FOLDER_PRIVATE_MODE : FOLDER_MODE;
  if (mkdir(mapped, mode) == 0) return 0;
  // Saved at once, because the lstat below may change errno before it is logged.
  int err = errno;
  struct stat st;
  // EEXIST also arises when a plain file has the name, so only a directory counts as already
  // existing.
  if (err == EEXIST && lstat(mapped, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
  wrintf("mkdir(%s) failed: %i", mapped, err);
  return -1;
}

int Folder_Create(const char* path) {
  int r = _Folder_Create(path);
  wrintf("Folder_Create(%s): %i\r\n", path ? path : "(null)", r);
  return r;
}

bool Folder_Exists(const char* path) {
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  if (!mapped) return false;
  // opendir follows symbolic links, so a link to a folder counts as existing here though
  // Folder_IsReal refuses it. A folder without read permission gives false.
  DIR* d = opendir(mapped);
  if (!d) return false;
  closedir(d);
  return true;
}

// Declared ahead because it and _Folder_RemoveAll call each other, one pair of calls for each
// level; depth grows only on the way into a sub-folder.
static int _Folder_Remove(const char* path, int depth);

static bool _Folder_IsDots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

static int _Folder_RemoveAll(const char* path, int depth) {
  char mapped[FOLDER_BUFFER_SIZE];
  if (!_Folder_Map(path, mapped)) return 0;
  struct stat st;
  if (lstat(mapped, &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) return -1;  // the link is not a folder of this tree
  if (depth >= FOLDER_MAX_DEPTH) {
    wrintf("Folder_RemoveAll(%s): nested deeper than %d levels", mapped, FOLDER_MAX_DEPTH);
    return -1;
  }
  tinydir_cursor dir;
  if (tinydir_open(&dir, mapped) != 0) return 0;
  int result = 0;
  for (; dir.has_next; tinydir_next(&dir)) {
    const char* name = dir.current->d_name;
    // Following ".." would carry the removal up into the parent folder.
    if (_Folder_IsDots(name)) continue;
    char child[TINYDIR_PATH_MAX];
    int n = snprintf(child, sizeof(child), "%s/%s", mapped, name);
    if (n < 0 || (size_t)n >= sizeof(child)) continue;
    if (lstat(child, &st) != 0) continue;
    int r = S_ISDIR(st.st_mode) ? _Folder_Remove(child, depth + 1) : File_Remove(child);
    // Only a kept file is passed upward. An entry that could not be removed stays in place, so
    // rmdir on this folder then fails and _Folder_Remove returns -2.
    if (r == 1) result = 1;
  }
  tinydir_close(&dir);
  return result;
}

static int _Folder_Remove(const char* path, int depth) {
  int r = _Folder_RemoveAll(path, depth);
  if (r == 1) {
    wrintf("Preserved device specific file(s) in folder %s. Will not remove folder.", path);
    return 1;
  }
  if (r != 0) {
    wrintf("Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", path, r);
    return -1;
  }
  wrintf("Removing folder: \"%s\"\r\n", path);
  // Mapped again because the walk over the contents has overwritten g_FolderBuffer.
  const char* mapped = Folder_GetFullPath(path);
  if (!mapped || rmdir(mapped) != 0) return -2;
  return 0;
}

int Folder_RemoveAll(const char* path) { return _Folder_RemoveAll(path, 0); }

int Folder_Remove(const char* path) {
  if (!path) return -2;
  return _Folder_Remove(path, 0);
}

int Folder_isEmpty(const char* path) {
  tinydir_cursor dir;
  if (Folder_Open(&dir, path) != 0) return 1;
  int empty = 1;
  for (; dir.has_next; tinydir_next(&dir)) {
    if (!_Folder_IsDots(dir.current->d_name)) {
      empty = 0;
      break;
    }
  }
  tinydir_close(&dir);
  return empty;
}

int Folder_CreateRecursive(const char* path) {
  char mapped[FOLDER_BUFFER_SIZE];
  if (!path || !*path || !_Folder_Map(path, mapped) || !*mapped) return -1;
  // Starting at 1 keeps a leading "/" from being cut to an empty path. "a/b/c" creates "a" and
  // "a/b" here and "a/b/c" after the loop; "a/b/" is finished inside it. Parents must come first,
  // as mkdir makes one level only.
  for (size_t i = 1; mapped[i]; i++) {
    if (mapped[i] != '/') continue;
    mapped[i] = 0;
    Folder_Create(mapped);
    mapped[i] = '/';
  }
  size_t len = strlen(mapped);
  if (mapped[len - 1] != '/') Folder_Create(mapped);
  return 0;
}

int Folder_Rename(const char* from, const char* to) {
  if (!from || !to) return -1;
  // rename cannot cross file systems; such a move returns -1, with no fallback to copying.
  return rename(from, to) == 0 ? 0 : -1;
}

int Folder_Move(const char* from, const char* to) { return Folder_Rename(from, to); }

static int _Folder_Copy(const char* from, const char* to, int depth) {
  // The limit also ends a copy whose target lies inside its own source.
  if (depth >= FOLDER_MAX_DEPTH) return -2;
  // An existing target gives 1 and is merged into. It is created before from is opened, so a
  // source that cannot be opened leaves an empty folder and returns 0.
  if (_Folder_Create(to) < 0) return -1;
  tinydir_cursor dir;
  if (Folder_Open(&dir, from) != 0) return 0;
  int result = 0;
  // The first failure stops the copy; what was copied before it stays.
  for (; dir.has_next && result == 0; tinydir_next(&dir)) {
    tinydir_entry entry;
    if (tinydir_readfile(&dir, &entry) != 0 || _Folder_IsDots(entry.name)) continue;
    char target[TINYDIR_PATH_MAX];
    int n = snprintf(target, sizeof(target), "%s/%s", to, entry.name);
    if (n < 0 || (size_t)n >= sizeof(target)) {
      result = entry.is_dir ? -2 : -3;
    } else if (entry.is_dir) {
      int r = _Folder_Copy(entry.path, target, depth + 1);
      // A file that fails inside a sub-folder returns -3 there and becomes -2 here, so -3 from
      // Folder_Copy means a file directly in from.
      if (r != 0) result = r == -1 ? -1 : -2;
    } else if (File_Copy(entry.path, target) != 0) {
      result = -3;
    }
  }
  tinydir_close(&dir);
  return result;
}

int Folder_Copy(const char* from, const char* to) {
  if (!from || !to) return -1;
  return _Folder_Copy(from, to, 0);
}

int Folder_Open(tinydir_cursor* dir, const char* path) {
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  if (!dir || !mapped) return -1;
  return tinydir_open(dir, mapped) == 0 ? 0 : -1;
}

// A walk runs Folder_Open, then Folder_ReadItem and Folder_Next while this is non-zero, then
// Folder_Close.
int32_t Folder_HasNext(const tinydir_cursor* dir) { return dir ? dir->has_next : 0; }

int Folder_ReadItem(const tinydir_cursor* dir, FolderItem* item) {
  if (!item || tinydir_readfile(dir, &item->entry) != 0) return -1;
  item->isFolder = item->entry.is_dir ? 1 : 0;
  // itemPath and itemName point into this item's own entry, so a copied FolderItem still refers to
  // the original. "/a/b" gives "a/b".
  item->itemPath = item->entry.path[0] == '/' ? item->entry.path + 1 : item->entry.path;
  item->itemName = item->entry.name;
  return 0;
}

int Folder_Next(tinydir_cursor* dir) { return tinydir_next(dir); }

void Folder_Close(tinydir_cursor* dir) { tinydir_close(dir); }
