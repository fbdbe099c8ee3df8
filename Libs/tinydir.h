// Directory lister: walks the entries of one directory in the order the operating system
// returns them ("." and ".." included, nothing sorted). The usual walk is: open; while
// has_next: tinydir_readfile, use the entry, tinydir_next; close. Every function sets errno
// on failure.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>

#define TINYDIR_PATH_MAX 4096
#define TINYDIR_FILENAME_MAX 256

struct tinydir_cursor {
  char path[TINYDIR_PATH_MAX];
  int32_t has_next;      // 1 while a current entry exists
  DIR* dir_handle;
  struct dirent* current;
};

struct tinydir_entry {
  char path[TINYDIR_PATH_MAX];  // the cursor's path, "/" and the name
  char name[TINYDIR_FILENAME_MAX];
  char* extension;              // into name: after the last ".", or the empty text at its end
  int32_t is_dir;               // links followed
  int32_t is_reg;
  struct stat status;
};

// Opens path (fewer than 4096 characters) and reads its first entry. The cursor must be zeroed
// or closed: an open cursor is not closed here. 0, or -1 with EINVAL (no cursor, no or empty
// path), ENAMETOOLONG or ENOENT (cannot be opened; the cursor stays closed).
int tinydir_open(tinydir_cursor* dir, const char* path);
// Steps to the next entry (has_next 0 when there is none). 0, or -1 with EINVAL or ENOENT
// (nothing current).
int tinydir_next(tinydir_cursor* dir);
// Fills entry from the current entry. 0, or -1 with EINVAL, ENOENT (nothing current),
// ENAMETOOLONG (path + name + 1 over 4095, or a name over 255), or the status query's errno.
int tinydir_readfile(const tinydir_cursor* dir, tinydir_entry* entry);
// Sets entry->extension.
void _tinydir_get_ext(tinydir_entry* entry);
// Closes the directory stream and clears the cursor; safe on a closed or zeroed cursor.
void tinydir_close(tinydir_cursor* dir);
