// File and buffer steps shared by the private and public key records.
#include "com/KeyRecordFormat.h"

#include "Libs/AtomicFile.h"
#include "Libs/Buffer.h"
#include "Libs/Encryption/Secret.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/MD5.h"

#include <sys/stat.h>

int _KeyRecord_FromBuffer(void* record, Buffer* buffer, int (*fromBytes)(void*, const uint8_t*, uint32_t*),
                          const char* logName) {
  uint32_t n = buffer->available;
  int rc = fromBytes(record, Buffer_GetReadPtr(buffer), &n);
  if (rc < 0) {
    wrintf("%s: %i\r\n", logName, rc);
    return -1;
  }
  rc = Buffer_ForwardRead(buffer, n);
  if (rc != 0) {
    wrintf("Buffer_ForwardRead: %i\r\n", rc);
    return -2;
  }
  return 0;
}

int _KeyRecord_ReadFile(const char* path, uint8_t* bytes, uint32_t capacity, uint32_t* n, int64_t* size) {
  FILE* f = nullptr;
  // A key folder that is a link is not followed: keys are read and written in the working folder only.
  if (!path || Folder_HasLink(path, false) || File_Open(&f, path, "rb") != 0) return -1;
  *size = File_GetSize(f);
  if (*size <= 0) {
    File_Close(f);
    return -2;
  }
  size_t want = *size > (int64_t)capacity ? capacity : (size_t)*size;
  int64_t got = File_ReadAll(f, bytes, want);
  File_Close(f);
  if (got != (int64_t)want) {
    wrintf("File_ReadAll: %i\r\n", (int)got);
    return -4;
  }
  *n = (uint32_t)want;
  return 0;
}

// True when path is a regular file (not a link) that holds exactly these n bytes.
static bool _KeyRecord_Holds(const char* path, const uint8_t* bytes, uint32_t n) {
  const char* mapped = Folder_GetFullPath(path);
  struct stat st;
  if (!mapped || lstat(mapped, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != (off_t)n) return false;
  FILE* raw = nullptr;
  if (File_Open(&raw, path, "rb") != 0) return false;
  FileHandle f(raw);
  XKV_Secret<1024> held;  // a private record is compared too
  uint32_t done = 0;
  while (done < n) {
    uint32_t want = n - done < sizeof(held.bytes) ? n - done : (uint32_t)sizeof(held.bytes);
    if (File_Read(f.get(), held.bytes, want) != want || memcmp(held.bytes, bytes + done, want) != 0) return false;
    done += want;
  }
  return true;
}

int _KeyRecord_WriteFile(const char* path, const uint8_t* bytes, uint32_t n) {
  if (!path || Folder_HasLink(path, false)) return -1;
  // Peers' records come again with every key exchange; on flash an unchanged file is not written
  // again.
  if (_KeyRecord_Holds(path, bytes, n)) return 0;
  int rc = AtomicFile_WriteAll(path, bytes, n, ATOMICFILE_MODE_SECRET);
  if (rc == -1) return -1;
  if (rc != 0) {
    wrintf("File_WriteAll: %i\r\n", rc);
    return -3;
  }
  return 0;
}

int _KeyRecord_HashFile(const char* path, uint8_t out16[16]) {
  memset(out16, 0, 16);
  return path && File_Hash(nullptr, path, out16) == 0 ? 0 : -1;
}

int _KeyRecord_ValidateFile(const char* path, const uint8_t md5[16]) {
  return path && MD5_ValidateFile(path, md5) == 1 ? 0 : -1;
}
