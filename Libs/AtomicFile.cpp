// Whole-file writer through a temporary file and rename.
#include "Libs/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/Descriptor.h"
#include "Libs/wrintf.h"

int AtomicFile_OpenSuffix(AtomicFile* af, const char* path, const char* suffix, unsigned perm) {
  if (!af) return -1;
  af->file = nullptr;
  af->target[0] = af->temp[0] = 0;
  const char* mapped = path ? Folder_GetFullPath(path) : nullptr;
  if (!mapped || !*mapped) return -1;
  size_t len = strlen(mapped);
  if (mapped[len - 1] == '/') return -1;
  memcpy(af->target, mapped, len + 1);
  snprintf(af->temp, sizeof(af->temp), "%s%s", af->target, suffix ? suffix : ".tmp");
  // A temporary file left by a crash (or planted as a link) is removed, then created afresh.
  unlink(af->temp);
  Descriptor fd(open(af->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)perm));
  if (!fd.valid()) return -2;
  af->file = fdopen(fd.get(), "wb");
  if (!af->file) {
    unlink(af->temp);
    return -2;
  }
  fd.release();
  return 0;
}

int AtomicFile_Open(AtomicFile* af, const char* path, unsigned perm) {
  return AtomicFile_OpenSuffix(af, path, ".tmp", perm);
}

int AtomicFile_Write(AtomicFile* af, const void* data, size_t len) {
  if (!af || !af->file) return -1;
  if (len == 0) return 0;
  if (!data || fwrite(data, 1, len, af->file) != len) return -1;
  return 0;
}

// Syncs the folder that holds path, so that the rename itself survives a power cut.
static void _AtomicFile_SyncFolder(const char* path) {
  char folder[FOLDER_BUFFER_SIZE];
  const char* slash = strrchr(path, '/');
  if (!slash) {
    strcpy(folder, ".");
  } else if (slash == path) {
    strcpy(folder, "/");
  } else {
    size_t n = (size_t)(slash - path);
    memcpy(folder, path, n);
    folder[n] = 0;
  }
  Descriptor fd(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) wrintf("AtomicFile_Commit: sync of folder %s failed: %i", folder, errno);
}

int AtomicFile_Commit(AtomicFile* af) {
  if (!af || !af->file) return -1;
  FILE* f = af->file;
  af->file = nullptr;
  bool ok = fflush(f) == 0 && !ferror(f);
  ok = ok && fsync(fileno(f)) == 0;
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    unlink(af->temp);
    return -1;
  }
  if (rename(af->temp, af->target) != 0) {
    unlink(af->temp);
    return -2;
  }
  _AtomicFile_SyncFolder(af->target);
  return 0;
}

void AtomicFile_Abort(AtomicFile* af) {
  if (!af || !af->file) return;
  fclose(af->file);
  af->file = nullptr;
  unlink(af->temp);
}

int AtomicFile_WriteAll(const char* path, const void* data, size_t len, unsigned perm) {
  AtomicFile af;
  if (AtomicFile_Open(&af, path, perm) != 0) return -1;
  if (AtomicFile_Write(&af, data, len) != 0) {
    AtomicFile_Abort(&af);
    return -2;
  }
  return AtomicFile_Commit(&af) == 0 ? 0 : -2;
}
