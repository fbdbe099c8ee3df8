// Directory lister over opendir/readdir with fixed-size paths, so a walk never allocates.
#include "Libs/tinydir.h"

#include <cerrno>
#include <cstring>

int tinydir_open(tinydir_cursor* dir, const char* path) {
  if (!dir || !path || !*path) {
    errno = EINVAL;
    return -1;
  }
  if (strlen(path) >= TINYDIR_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The cursor is cleared, not closed: caller storage may hold anything before the first open.
  memset(dir, 0, sizeof(*dir));
  strcpy(dir->path, path);
  dir->dir_handle = opendir(path);
  if (!dir->dir_handle) {
    memset(dir, 0, sizeof(*dir));
    errno = ENOENT;
    return -1;
  }
  errno = 0;
  dir->current = readdir(dir->dir_handle);
  dir->has_next = dir->current ? 1 : 0;
  return 0;
}

int tinydir_next(tinydir_cursor* dir) {
  if (!dir) {
    errno = EINVAL;
    return -1;
  }
  if (!dir->has_next || !dir->dir_handle) {
    errno = ENOENT;
    return -1;
  }
  dir->current = readdir(dir->dir_handle);
  if (!dir->current) dir->has_next = 0;
  return 0;
}

int tinydir_readfile(const tinydir_cursor* dir, tinydir_entry* entry) {
  if (!dir || !entry) {
    errno = EINVAL;
    return -1;
  }
  if (!dir->current) {
    errno = ENOENT;
    return -1;
  }
  const char* name = dir->current->d_name;
  size_t pathLen = strlen(dir->path);
  size_t nameLen = strlen(name);
  if (pathLen + nameLen + 1 >= TINYDIR_PATH_MAX || nameLen >= TINYDIR_FILENAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(entry->path, dir->path, pathLen);
  entry->path[pathLen] = '/';
  memcpy(entry->path + pathLen + 1, name, nameLen + 1);
  memcpy(entry->name, name, nameLen + 1);
  _tinydir_get_ext(entry);
  if (stat(entry->path, &entry->status) != 0) return -1;
  entry->is_dir = S_ISDIR(entry->status.st_mode) ? 1 : 0;
  entry->is_reg = S_ISREG(entry->status.st_mode) ? 1 : 0;
  return 0;
}

void _tinydir_get_ext(tinydir_entry* entry) {
  char* dot = strrchr(entry->name, '.');
  entry->extension = dot ? dot + 1 : entry->name + strlen(entry->name);
}

void tinydir_close(tinydir_cursor* dir) {
  if (!dir) return;
  if (dir->dir_handle) closedir(dir->dir_handle);
  memset(dir->path, 0, sizeof(dir->path));
  dir->has_next = 0;
  dir->dir_handle = nullptr;
  dir->current = nullptr;
}
