// File-backed EEPROM. The recorded size can lag behind the file (another writer, a failed
// flush); reads beyond it and gap fills ask the file system for the real length first, so a
// gap fill never overwrites bytes that are already stored.
#include "Libs/FileEEPROM.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/Folder.h"
#include "Libs/StringUtils.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

// Bounds the transfer loops of FileEEPROM_Read and FileEEPROM_Write: a stream that moves no bytes
// and reports no error makes them give up at the eleventh such call instead of spinning for ever.
#define FILEEEPROM_STALL_LIMIT 11

static bool _FileEEPROM_FileLength(FileEEPROM* store, uint64_t* length) {
  struct stat st;
  // fstat sees only what has reached the operating system, so buffered bytes are flushed first;
  // otherwise the length could come out too small. On failure length is left untouched.
  if (fflush(store->file) != 0 || fstat(fileno(store->file), &st) != 0 || st.st_size < 0) return false;
  *length = (uint64_t)st.st_size;
  return true;
}

static bool _FileEEPROM_Seek(FILE* f, uint64_t address) {
  // The range check comes before the cast, since an address above INT64_MAX would turn negative as
  // an off_t. Each transfer starts with this seek, which C also requires between reading and
  // writing on one update stream.
  return address <= (uint64_t)INT64_MAX && fseeko(f, (off_t)address, SEEK_SET) == 0;
}

int FileEEPROM_Initialize(FileEEPROM* store, const char* path) {
  if (!store) return -1;
  // Earlier contents are dropped unreleased, so a store in use must go through FileEEPROM_Dispose
  // first.
  memset(store, 0, sizeof(*store));
  store->path = strdup_(path ? path : "");
  if (!store->path) return -1;
  int r = FileEEPROM_Open(store);
  return r < 0 ? -2 : r;
}

int FileEEPROM_Open(FileEEPROM* store) {
  if (!store || !store->path) return -1;
  if (store->file) return 0;
  const char* mapped = Folder_GetFullPath(store->path);
  wrintf("FileEEPROM_Open: %s\r\n", mapped ? mapped : store->path);
  // A store is written in place: through a link it would overwrite whatever the link leads to.
  int fd = mapped ? open(mapped, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666) : -1;
  int error = errno;
  // The mode "r+b" does not truncate. Once fdopen succeeds the stream owns the descriptor; only
  // when it fails must fd be closed on its own.
  store->file = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
  if (!store->file) {
    if (fd >= 0) close(fd);
    wrintf("Failed to open %s%s", mapped ? mapped : store->path, error == ELOOP ? ": a link is not followed\r\n" : "");
    return -1;
  }
  uint64_t length = 0;
  _FileEEPROM_FileLength(store, &length);
  store->size = length;
  wrintf("FileEEPROM_Open(%s): Size %u bytes\r\n", mapped, (unsigned)store->size);
  return store->size == 0 ? 1 : 0;
}

int64_t FileEEPROM_Read(FileEEPROM* store, uint64_t address, void* buffer, uint32_t count) {
  if (!store || !store->file) return -1;
  if (!buffer) return -4;
  memset(buffer, 0, count);
  if (address >= store->size) {
    uint64_t length = 0;
    if (!_FileEEPROM_FileLength(store, &length)) return -2;
    store->size = length;
    if (address >= store->size) return -2;
  }
  // address is below size here, so the subtraction cannot wrap. With size 100, address 90 and
  // count 20, ten bytes are read, 10 is returned and the last ten bytes of buffer stay zero.
  if ((uint64_t)count > store->size - address) count = (uint32_t)(store->size - address);
  if (!_FileEEPROM_Seek(store->file, address)) return -4;
  uint32_t done = 0;
  int stalls = 0;
  while (done < count) {
    size_t n = fread((char*)buffer + done, 1, count - done, store->file);
    if (n > 0) {
      done += (uint32_t)n;
      stalls = 0;
      continue;
    }
    if (ferror(store->file)) {
      clearerr(store->file);
      return -4;
    }
    if (feof(store->file)) break;
    if (++stalls >= FILEEEPROM_STALL_LIMIT) return -3;
  }
  clearerr(store->file);
  return done;
}

// Writes count zero bytes at address in fixed pieces: true when all were written.
static bool _FileEEPROM_WriteZeros(FILE* f, uint64_t address, uint64_t count) {
  static const char zeros[512] = {0};
  if (!_FileEEPROM_Seek(f, address)) return false;
  while (count > 0) {
    size_t piece = count < sizeof(zeros) ? (size_t)count : sizeof(zeros);
    size_t n = fwrite(zeros, 1, piece, f);
    if (n == 0) return false;
    count -= n;
  }
  return true;
}

int FileEEPROM_Format(FileEEPROM* store, uint64_t address, uint64_t count) {
  if (!store || !store->file) return -1;
  if (!_FileEEPROM_WriteZeros(store->file, address, count)) return -2;
  if (address + count > store->size) store->size = address + count;
  FileEEPROM_Flush(store);
  return 0;
}

int64_t FileEEPROM_Write(FileEEPROM* store, uint64_t address, const void* data, uint32_t count) {
  if (!store || !store->file) {
    wrintf("FileEEPROM_Write failed: File not opened!");
    return -1;
  }
  if (!data && count) return -3;
  if (address > store->size) {
    // Only the part beyond the bytes already in the file is filled.
    uint64_t length = 0;
    // With 100 recorded, 150 bytes in the file and address 200, size becomes 150 and only bytes
    // 150 to 199 are zeroed; with address 120 no gap is left. A count of 0 still gets this far and
    // extends the store to address.
    if (_FileEEPROM_FileLength(store, &length) && length > store->size) store->size = length;
    if (address > store->size) {
      if (!_FileEEPROM_WriteZeros(store->file, store->size, address - store->size)) return -2;
      store->size = address;
    }
  }
  if (!_FileEEPROM_Seek(store->file, address)) return -3;
  uint32_t done = 0;
  int stalls = 0;
  while (done < count) {
    size_t n = fwrite((const char*)data + done, 1, count - done, store->file);
    if (ferror(store->file)) {
      // The error flag is sticky: left set, it would make the next write on this stream fail as
      // well.
      clearerr(store->file);
      return -3;
    }
    if (n == 0) {
      if (++stalls >= FILEEEPROM_STALL_LIMIT) return -2;
      continue;
    }
    done += (uint32_t)n;
  }
  if (address + count > store->size) store->size = address + count;
  fflush(store->file);
  return count;
}

void FileEEPROM_SetPosition(FileEEPROM* store, uint64_t address) {
  if (!store || !store->file) return;
  // Reads and writes seek to their own address, so the saved position does not affect them. A
  // refused address keeps the previous one.
  if (_FileEEPROM_Seek(store->file, address)) fgetpos(store->file, &store->position);
}

void FileEEPROM_Flush(FileEEPROM* store) {
  if (!store || !store->file) return;
  // The order matters: fsync can force out only what fflush has already handed to the operating
  // system.
  fflush(store->file);
  fsync(fileno(store->file));
}

void FileEEPROM_Close(FileEEPROM* store) {
  if (!store || !store->file) return;
  fflush(store->file);
  fclose(store->file);
  // The null pointer makes a second close do nothing and lets FileEEPROM_Open reopen the store,
  // whose path is kept until FileEEPROM_Dispose.
  store->file = nullptr;
}

void FileEEPROM_Dispose(FileEEPROM* store) {
  if (!store) return;
  FileEEPROM_Close(store);
  WAllocator_Free(store->path);
  store->path = nullptr;
}

int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out) {
  return WAllocator_InitializePtr(
      out, [&](FileEEPROM* store) { return FileEEPROM_Initialize(store, path); }, FileEEPROM_Dispose);
}

void FileEEPROM_DisposePtr(FileEEPROM** store) { WAllocator_DisposePtr(store, FileEEPROM_Dispose); }
