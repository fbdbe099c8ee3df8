// The one whole-file writer. A document, key file, settings record or replaced executable is
// written to "<file>.tmp" in the same folder, flushed and synced, closed (the result checked),
// renamed over the target, and the folder is synced: a crash or a failed write at any point
// leaves either the old file or the new one, whole. Append-only logs and the EEPROM image are
// the only writers in place.
#pragma once

#include <cstddef>
#include <cstdio>

#include "Libs/Folder.h"

// Permissions of a new file: ordinary files as fopen would make them (the umask applies),
// files that hold secrets readable by the owner only.
#define ATOMICFILE_MODE_DEFAULT 0666
#define ATOMICFILE_MODE_SECRET 0600

struct AtomicFile {
  FILE* file;                          // the temporary file while open
  char target[FOLDER_BUFFER_SIZE];     // mapped target path
  char temp[FOLDER_BUFFER_SIZE + 16];  // target and suffix
};

// Starts a write of path (mapped) through "<path>.tmp", created afresh with O_NOFOLLOW and
// the given permissions. 0; -1 the path is refused; -2 the temporary file cannot be created.
int AtomicFile_Open(AtomicFile* af, const char* path, unsigned perm);
// The same with another suffix for the temporary file (File_Copy keeps ".tmp" for the
// former file).
int AtomicFile_OpenSuffix(AtomicFile* af, const char* path, const char* suffix, unsigned perm);
// Writes all bytes to the temporary file. 0, or -1 (the write failed).
int AtomicFile_Write(AtomicFile* af, const void* data, size_t len);
// Flushes, syncs and closes the temporary file, renames it over the target and syncs the
// folder. 0; -1 flush, sync or close failed; -2 the rename failed. On failure the temporary
// file is removed and the target is as it was.
int AtomicFile_Commit(AtomicFile* af);
// Closes and removes the temporary file; the target is untouched. Safe after Commit.
void AtomicFile_Abort(AtomicFile* af);
// A write that is aborted unless it was committed: the temporary file goes when the guard does.
class AtomicFileGuard {
 public:
  AtomicFileGuard() = default;
  ~AtomicFileGuard() {
    if (open_) AtomicFile_Abort(&af_);
  }
  AtomicFileGuard(const AtomicFileGuard&) = delete;
  AtomicFileGuard& operator=(const AtomicFileGuard&) = delete;
  // AtomicFile_OpenSuffix's results (".tmp" when suffix is none).
  int Open(const char* path, unsigned perm, const char* suffix = nullptr) {
    int rc = suffix ? AtomicFile_OpenSuffix(&af_, path, suffix, perm) : AtomicFile_Open(&af_, path, perm);
    open_ = rc == 0;
    return rc;
  }
  int Write(const void* data, size_t len) { return AtomicFile_Write(&af_, data, len); }
  // AtomicFile_Commit's results; the guard has nothing left to abort afterwards.
  int Commit() {
    open_ = false;
    return AtomicFile_Commit(&af_);
  }
  FILE* file() const { return af_.file; }
  const AtomicFile& record() const { return af_; }

 private:
  AtomicFile af_{};
  bool open_ = false;
};

// Replaces path with len bytes. 0; -1 the temporary file cannot be created; -2 writing or
// committing failed (the old file is left whole).
int AtomicFile_WriteAll(const char* path, const void* data, size_t len, unsigned perm);
