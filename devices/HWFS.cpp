// Board file system. Every block operation shares the block store's single working buffer, so
// the helpers here copy a block's payload out before they call anything else that reads blocks
// (the free-block search reads headers into the same buffer).
//
// The image may be damaged in ways the six-bit block check does not catch. Links are followed
// only into data blocks (43 up to the block count), at most block-count steps, so a loop or a
// wild link ends a walk with "Invalid block type" instead of hanging or writing elsewhere.
#include "devices/HWFS.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/Memory.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

#define HWFS_ENTRY_BYTES 17
#define HWFS_ENTRIES_PER_BLOCK 3
#define HWFS_DATA_TYPE 3
#define HWFS_DATA_OFFSET 3

static char s_HWFS_Path[HWFS_PATH_SIZE];

static const char* const s_HWFS_Errors[] = {
    "OK",
    "General error",
    "Out of table",
    "No such file or directory",
    "Out of space",
    "Name too long",
    "Invalid mode",
    "Invalid path",
    "Invalid parent",
    "Out of memory",
    "IO write error",
    "IO read error",
    "Unknown block version",
    "Wrong sanity bytes",
    "File already open",
    "Invalid operation",
    "Invalid block type",
    "End of file",
    "Start of file",
    "Root not found",
    "Too many files",
    "Index out of range",
};

const char* HWFS_Error_String(int error) {
  if (error < 0 || error >= (int)(sizeof(s_HWFS_Errors) / sizeof(s_HWFS_Errors[0]))) return "Unknown error";
  return s_HWFS_Errors[error];
}

static int _HWFS_Fail(HWFS* fs, int error, int result = -1) {
  fs->error = error;
  errno = error;
  return result;
}

int HWFS_GetError(const HWFS* fs) { return fs ? fs->error : HWFS_ERROR_OK; }

// ---- blocks and links ------------------------------------------------------------------------

static bool _HWFS_IsDataBlock(const HWFS* fs, uint32_t block) {
  return block >= HWFS_FIRST_DATA_BLOCK && block < fs->memory->blockCount;
}

// A chain never has more blocks than the image; one step more means it loops.
static uint32_t _HWFS_StepLimit(const HWFS* fs) { return fs->memory->blockCount; }

// Reads a block and copies its payload out of the shared working buffer.
static int _HWFS_ReadPayload(HWFS* fs, uint32_t block, uint8_t* payload) {
  uint8_t* view = nullptr;
  int r = HardwareMemory_ReadBlock(fs->memory, block, &view);
  if (r == 0) memcpy(payload, view, HARDWAREMEMORY_PAYLOAD_SIZE);
  return r;
}

static int _HWFS_StorePayload(HWFS* fs, uint32_t block, const uint8_t* payload) {
  memcpy(HardwareMemory_GetWriteBuffer(fs->memory), payload, HARDWAREMEMORY_PAYLOAD_SIZE);
  return HardwareMemory_WriteBlock(fs->memory, block) == 0 ? 0 : _HWFS_Fail(fs, HWFS_ERROR_IO_WRITE);
}

static uint16_t _HWFS_NextLink(const uint8_t* payload) {
  uint16_t next = 0;
  Memory_ParseUInt16(payload + 1, &next);
  return next;
}

// Stores a data block of type 3 with the next link and the given data (zero data when none).
static int _HWFS_StoreData(HWFS* fs, uint32_t block, uint16_t next, const uint8_t* payload) {
  uint8_t out[HARDWAREMEMORY_PAYLOAD_SIZE] = {0};
  if (payload) memcpy(out, payload, sizeof(out));
  out[0] = HWFS_DATA_TYPE;
  Memory_WriteUInt16(out + 1, next);
  return _HWFS_StorePayload(fs, block, out);
}

// A free data block, searching from start. The search never hands out the start block; a
// damaged table block that reads as free is passed over too, since linking it would let file
// data overwrite the table.
static uint16_t _HWFS_TakeFreeBlock(HWFS* fs, uint32_t start) {
  uint16_t from = start > UINT16_MAX ? UINT16_MAX : (uint16_t)start;
  uint16_t block = HardwareMemory_GetFreeBlock(fs->memory, from);
  if (block != 0 && !_HWFS_IsDataBlock(fs, block)) block = HardwareMemory_GetFreeBlock(fs->memory, HWFS_FIRST_DATA_BLOCK);
  if (block == 0 || !_HWFS_IsDataBlock(fs, block)) {
    _HWFS_Fail(fs, HWFS_ERROR_OUT_OF_SPACE);
    return 0;
  }
  return block;
}

// Frees the chain from start: the whole chain is checked first, so a damaged chain is left as
// it is and nothing of another chain it may run into is cleared. 0 or -1 (11, 16, 10).
static int _HWFS_FreeChain(HWFS* fs, uint16_t start) {
  if (start == 0) return 0;
  uint8_t payload[HARDWAREMEMORY_PAYLOAD_SIZE];
  uint32_t steps = 0;
  for (uint16_t block = start; block != 0; block = _HWFS_NextLink(payload)) {
    if (!_HWFS_IsDataBlock(fs, block) || ++steps > _HWFS_StepLimit(fs)) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
    if (_HWFS_ReadPayload(fs, block, payload) != 0) return _HWFS_Fail(fs, HWFS_ERROR_IO_READ);
  }
  uint16_t block = start;
  while (block != 0) {
    if (_HWFS_ReadPayload(fs, block, payload) != 0) return _HWFS_Fail(fs, HWFS_ERROR_IO_READ);
    uint16_t next = _HWFS_NextLink(payload);
    if (HardwareMemory_ClearBlock(fs->memory, block) != 0) return _HWFS_Fail(fs, HWFS_ERROR_IO_WRITE);
    block = next;
  }
  return 0;
}

// ---- the table ---------------------------------------------------------------------------------

static void _HWFS_EncodeEntry(const HWFS_Entry* e, uint8_t* out) {
  out[0] = e->kind;
  Memory_WriteUInt16(out + 1, e->parent);
  Memory_WriteUInt16(out + 3, e->start);
  memset(out + 5, 0, HWFS_NAME_LENGTH);
  memcpy(out + 5, e->name, strnlen(e->name, HWFS_NAME_LENGTH));
  Memory_WriteUInt32(out + 13, e->size);
}

static void _HWFS_DecodeEntry(const uint8_t* in, HWFS_Entry* e) {
  memset(e, 0, sizeof(*e));
  e->kind = in[0];
  Memory_ParseUInt16(in + 1, &e->parent);
  Memory_ParseUInt16(in + 3, &e->start);
  memcpy(e->name, in + 5, HWFS_NAME_LENGTH);
  Memory_ParseUInt32(in + 13, &e->size);
}

// An entry that would send an index outside the table or a chain outside the data blocks.
static bool _HWFS_EntryIsDamaged(const HWFS* fs, const HWFS_Entry* e) {
  return e->kind > HWFS_KIND_FILE || e->parent >= HWFS_ENTRY_COUNT ||
         (e->start != 0 && !_HWFS_IsDataBlock(fs, e->start));
}

static int _HWFS_WriteTableBlock(HWFS* fs, uint32_t tableBlock) {
  uint8_t* payload = HardwareMemory_GetWriteBuffer(fs->memory);
  for (uint32_t slot = 0; slot < HWFS_ENTRIES_PER_BLOCK; slot++)
    _HWFS_EncodeEntry(&fs->table[tableBlock * HWFS_ENTRIES_PER_BLOCK + slot], payload + slot * HWFS_ENTRY_BYTES);
  return HardwareMemory_WriteBlock(fs->memory, 1 + tableBlock) == 0 ? 0 : _HWFS_Fail(fs, HWFS_ERROR_IO_WRITE);
}

static int _HWFS_WriteEntry(HWFS* fs, uint32_t entry) {
  return _HWFS_WriteTableBlock(fs, entry / HWFS_ENTRIES_PER_BLOCK);
}

static void _HWFS_ReadTable(HWFS* fs) {
  uint8_t payload[HARDWAREMEMORY_PAYLOAD_SIZE];
  for (uint32_t t = 0; t < HWFS_TABLE_BLOCKS; t++) {
    if (_HWFS_ReadPayload(fs, 1 + t, payload) != 0) {
      // Its three entries are lost; rewrite the block as free so it reads again next time.
      _HWFS_WriteTableBlock(fs, t);
      continue;
    }
    for (uint32_t slot = 0; slot < HWFS_ENTRIES_PER_BLOCK; slot++) {
      uint32_t index = t * HWFS_ENTRIES_PER_BLOCK + slot;
      HWFS_Entry* e = &fs->table[index];
      _HWFS_DecodeEntry(payload + slot * HWFS_ENTRY_BYTES, e);
      if (_HWFS_EntryIsDamaged(fs, e)) {
        wrintf("HWFS_Initialize: damaged entry %u (kind %u, parent %u, start %u)", (unsigned)index, (unsigned)e->kind,
               (unsigned)e->parent, (unsigned)e->start);
        memset(e, 0, sizeof(*e));
      }
    }
  }
}

// Makes an entry under parent: its index; -1 (8) negative parent; -2 (5) name too long; -3 (2)
// table full; -4 (10) its table block cannot be written.
static int _HWFS_MakeEntry(HWFS* fs, uint8_t kind, int parent, const char* name, size_t length) {
  if (parent < 0) return _HWFS_Fail(fs, HWFS_ERROR_INVALID_PARENT, -1);
  if (length > HWFS_NAME_LENGTH) return _HWFS_Fail(fs, HWFS_ERROR_NAME_TOO_LONG, -2);
  for (int i = 0; i < HWFS_ENTRY_COUNT; i++) {
    HWFS_Entry* e = &fs->table[i];
    if (e->kind != HWFS_KIND_FREE) continue;
    memset(e, 0, sizeof(*e));
    e->kind = kind;
    e->parent = (uint16_t)parent;
    memcpy(e->name, name, length);
    if (_HWFS_WriteEntry(fs, (uint32_t)i) != 0) {
      memset(e, 0, sizeof(*e));
      return -4;
    }
    return i;
  }
  return _HWFS_Fail(fs, HWFS_ERROR_OUT_OF_TABLE, -3);
}

static int _HWFS_FindChild(const HWFS* fs, int parent, const char* name, size_t length) {
  for (int i = 0; i < HWFS_ENTRY_COUNT; i++) {
    const HWFS_Entry* e = &fs->table[i];
    if (i == parent || e->kind == HWFS_KIND_FREE || e->parent != parent) continue;
    if (strnlen(e->name, HWFS_NAME_LENGTH) == length && memcmp(e->name, name, length) == 0) return i;
  }
  return -1;
}

// The entry of the path, walking from the root; with create, missing components are made
// (directories where a "/" follows, else as lastIsDirectory says). The entry or -1.
static int _HWFS_Lookup(HWFS* fs, const char* path, bool create, bool lastIsDirectory) {
  if (!path || !*path) return _HWFS_Fail(fs, HWFS_ERROR_INVALID_PATH);
  int current = 0;
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != '/') end++;
    size_t length = (size_t)(end - p);
    if (length > HWFS_NAME_LENGTH) return _HWFS_Fail(fs, HWFS_ERROR_NAME_TOO_LONG);
    int found = _HWFS_FindChild(fs, current, p, length);
    if (found < 0) {
      if (!create) return _HWFS_Fail(fs, HWFS_ERROR_NO_SUCH_FILE);
      bool directory = *end == '/' || lastIsDirectory;
      found = _HWFS_MakeEntry(fs, directory ? HWFS_KIND_DIRECTORY : HWFS_KIND_FILE, current, p, length);
      if (found < 0) return -1;
    }
    current = found;
    p = end;
  }
  return current;
}

// ---- life cycle ---------------------------------------------------------------------------------

int HWFS_Format(HWFS* fs) {
  if (!fs || !fs->memory) return -1;
  if (HardwareMemory_Format(fs->memory) != 0) return _HWFS_Fail(fs, HWFS_ERROR_IO_WRITE);
  uint8_t* payload = HardwareMemory_GetWriteBuffer(fs->memory);
  payload[0] = HWFS_VERSION;
  Memory_WriteUInt32(payload + 1, HWFS_MAGIC);
  if (HardwareMemory_WriteBlock(fs->memory, 0) != 0) return _HWFS_Fail(fs, HWFS_ERROR_IO_WRITE);
  fs->version = HWFS_VERSION;
  fs->magic = HWFS_MAGIC;
  memset(fs->table, 0, sizeof(fs->table));
  HWFS_Entry* root = &fs->table[0];
  root->kind = HWFS_KIND_DIRECTORY;
  root->name[0] = '/';
  for (uint32_t t = 0; t < HWFS_TABLE_BLOCKS; t++)
    if (_HWFS_WriteTableBlock(fs, t) != 0) return -1;
  return 0;
}

static void _HWFS_FreeHandles(HWFS* fs) {
  for (HWFS_Handle& h : fs->handles) h = HWFS_Handle{-1, 0, 0, 0};
}

int HWFS_Initialize(HWFS* fs, HardwareMemory* memory) {
  if (!fs) return -1;
  memset(fs, 0, sizeof(*fs));
  _HWFS_FreeHandles(fs);
  if (!memory) return _HWFS_Fail(fs, HWFS_ERROR_GENERAL);
  fs->memory = memory;
  uint8_t payload[HARDWAREMEMORY_PAYLOAD_SIZE];
  if (_HWFS_ReadPayload(fs, 0, payload) != 0) {
    _HWFS_Fail(fs, HWFS_ERROR_GENERAL);
  } else {
    fs->version = payload[0];
    Memory_ParseUInt32(payload + 1, &fs->magic);
    if (fs->version != HWFS_VERSION) {
      _HWFS_Fail(fs, HWFS_ERROR_VERSION);
    } else if (fs->magic != HWFS_MAGIC) {
      _HWFS_Fail(fs, HWFS_ERROR_SANITY);
    } else {
      _HWFS_ReadTable(fs);
      return 0;
    }
  }
  return HWFS_Format(fs) == 0 ? 0 : -1;
}

int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out) {
  int error = HWFS_ERROR_OK;
  int r = WAllocator_InitializePtr(out, [&](HWFS* fs) {
    int result = HWFS_Initialize(fs, memory);
    error = fs->error;
    return result;
  });
  if (r == WAllocator_INIT_NO_MEMORY) error = HWFS_ERROR_OUT_OF_MEMORY;
  if (r != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

void HWFS_Dispose(HWFS* fs) {
  if (!fs) return;
  fs->memory = nullptr;
  _HWFS_FreeHandles(fs);
}

void HWFS_DisposePtr(HWFS** fs) { WAllocator_DisposePtr(fs, HWFS_Dispose); }

// ---- handles ------------------------------------------------------------------------------------

// The open handle, or nullptr with 21 (outside 0 to 15) or 15 (free).
static HWFS_Handle* _HWFS_GetHandle(HWFS* fs, int handle) {
  if (!fs) return nullptr;
  if (handle < 0 || handle >= HWFS_HANDLE_COUNT) {
    _HWFS_Fail(fs, HWFS_ERROR_INDEX_RANGE);
    return nullptr;
  }
  HWFS_Handle* h = &fs->handles[handle];
  if (h->entry < 0 || h->entry >= HWFS_ENTRY_COUNT || !fs->memory) {
    _HWFS_Fail(fs, HWFS_ERROR_INVALID_OPERATION);
    return nullptr;
  }
  return h;
}

static void _HWFS_Release(HWFS_Handle* h) { *h = HWFS_Handle{-1, 0, 0, 0}; }

int HWFS_Open(HWFS* fs, const char* path, const char* mode) {
  if (!fs || !fs->memory) return -1;
  bool read = false, write = false, append = false, directory = false;
  for (const char* m = mode ? mode : ""; *m; m++) {
    read |= *m == 'r';
    write |= *m == 'w';
    append |= *m == 'a';
    directory |= *m == 'd';
  }
  if (!read && !write && !append && !directory) return _HWFS_Fail(fs, HWFS_ERROR_INVALID_MODE);
  bool writable = write || append;
  int entry = _HWFS_Lookup(fs, path, false, false);
  if (entry < 0) {
    if (!writable) return -1;
    entry = _HWFS_Lookup(fs, path, true, directory);
    if (entry < 0) return -1;
  }
  int handle = -1;
  for (int i = HWFS_HANDLE_COUNT - 1; i >= 0; i--) {
    const HWFS_Handle& h = fs->handles[i];
    if (writable && h.entry == entry && h.writable) return _HWFS_Fail(fs, HWFS_ERROR_ALREADY_OPEN);
    if (h.entry < 0 && handle < 0) handle = i;
  }
  if (handle < 0) return _HWFS_Fail(fs, HWFS_ERROR_TOO_MANY_FILES);
  HWFS_Handle* h = &fs->handles[handle];
  *h = HWFS_Handle{entry, (uint8_t)directory, (uint8_t)writable, 0};
  if (directory) return handle;
  HWFS_Entry* e = &fs->table[entry];
  if (write) {
    if (_HWFS_FreeChain(fs, e->start) != 0) {
      _HWFS_Release(h);
      return -1;
    }
    e->start = 0;
    e->size = 0;
    uint16_t block = _HWFS_TakeFreeBlock(fs, 1);
    if (block == 0 || _HWFS_StoreData(fs, block, 0, nullptr) != 0) {
      // The old chain is gone; the table must not go on pointing at it.
      int error = fs->error;
      _HWFS_WriteEntry(fs, (uint32_t)entry);
      _HWFS_Release(h);
      return _HWFS_Fail(fs, error);
    }
    e->start = block;
    if (_HWFS_WriteEntry(fs, (uint32_t)entry) != 0) {
      _HWFS_Release(h);
      return -1;
    }
    return handle;
  }
  h->offset = append ? e->size : 0;
  return handle;
}

int HWFS_Close(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  if (!h) return -1;
  _HWFS_Release(h);
  return 0;
}

// Gives a file without data blocks (made by an append open, or truncated by a failed rewrite)
// its first block, so that writing to it works. 0 or -1.
static int _HWFS_EnsureStart(HWFS* fs, int entry) {
  HWFS_Entry* e = &fs->table[entry];
  if (e->start != 0) return _HWFS_IsDataBlock(fs, e->start) ? 0 : _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
  uint16_t block = _HWFS_TakeFreeBlock(fs, 1);
  if (block == 0 || _HWFS_StoreData(fs, block, 0, nullptr) != 0) return -1;
  e->start = block;
  return _HWFS_WriteEntry(fs, (uint32_t)entry);
}

// Follows one next link from the block whose payload is given, extending the chain when it
// ends (or the block does not read) and extend is set. The next block, or 0 with the error.
static uint16_t _HWFS_Step(HWFS* fs, uint16_t block, uint8_t* payload, bool readOk, bool extend) {
  uint16_t next = readOk ? _HWFS_NextLink(payload) : 0;
  if (next != 0) {
    if (!_HWFS_IsDataBlock(fs, next)) {
      _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
      return 0;
    }
    return next;
  }
  if (!extend) {
    _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
    return 0;
  }
  uint16_t fresh = _HWFS_TakeFreeBlock(fs, block);
  if (fresh == 0) return 0;
  if (_HWFS_StoreData(fs, block, fresh, readOk ? payload : nullptr) != 0) return 0;
  if (_HWFS_StoreData(fs, fresh, 0, nullptr) != 0) return 0;
  return fresh;
}

int HWFS_Read(HWFS* fs, int handle, void* destination, uint32_t length) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  if (!h) return -1;
  if (h->directory || h->writable) return _HWFS_Fail(fs, HWFS_ERROR_INVALID_OPERATION);
  const HWFS_Entry* e = &fs->table[h->entry];
  if (h->offset >= e->size) return _HWFS_Fail(fs, HWFS_ERROR_END_OF_FILE);
  uint8_t payload[HARDWAREMEMORY_PAYLOAD_SIZE];
  uint16_t block = e->start;
  uint32_t skip = h->offset / HWFS_DATA_SIZE;
  if (skip >= _HWFS_StepLimit(fs)) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
  for (uint32_t i = 0;; i++) {
    if (!_HWFS_IsDataBlock(fs, block)) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
    if (_HWFS_ReadPayload(fs, block, payload) != 0) return _HWFS_Fail(fs, HWFS_ERROR_IO_READ);
    if (payload[0] != HWFS_DATA_TYPE) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
    if (i == skip) break;
    block = _HWFS_NextLink(payload);
    if (block == 0) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
  }
  // The block of the offset is in payload; copy from there along the chain.
  uint8_t* out = (uint8_t*)destination;
  uint32_t copied = 0, position = h->offset % HWFS_DATA_SIZE, steps = skip + 1;
  for (;;) {
    uint32_t n = length - copied;
    if (n > HWFS_DATA_SIZE - position) n = HWFS_DATA_SIZE - position;
    if (n > e->size - h->offset) n = e->size - h->offset;
    memcpy(out + copied, payload + HWFS_DATA_OFFSET + position, n);
    copied += n;
    h->offset += n;
    position = 0;
    if (copied == length || h->offset >= e->size) break;
    block = _HWFS_NextLink(payload);
    if (block == 0) break;
    if (!_HWFS_IsDataBlock(fs, block) || ++steps > _HWFS_StepLimit(fs)) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
    if (_HWFS_ReadPayload(fs, block, payload) != 0) return _HWFS_Fail(fs, HWFS_ERROR_IO_READ);
    if (payload[0] != HWFS_DATA_TYPE) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
  }
  return (int)copied;
}

int HWFS_Write(HWFS* fs, int handle, const void* source, uint32_t length) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  if (!h) return -1;
  if (h->directory || !h->writable) return _HWFS_Fail(fs, HWFS_ERROR_INVALID_OPERATION);
  if (length == 0) return 0;
  HWFS_Entry* e = &fs->table[h->entry];
  uint64_t end = (uint64_t)h->offset + length;
  if (end > UINT32_MAX) return _HWFS_Fail(fs, HWFS_ERROR_OUT_OF_SPACE);
  // An offset that no chain of this image can reach comes from a damaged size.
  uint32_t skip = h->offset / HWFS_DATA_SIZE;
  if (skip >= _HWFS_StepLimit(fs)) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
  if (end > e->size) {
    e->size = (uint32_t)end;
    if (_HWFS_WriteEntry(fs, (uint32_t)h->entry) != 0) return -1;
  }
  if (_HWFS_EnsureStart(fs, h->entry) != 0) return -1;
  uint8_t payload[HARDWAREMEMORY_PAYLOAD_SIZE];
  uint16_t block = e->start;
  for (uint32_t i = 0; i < skip; i++) {
    bool readOk = _HWFS_ReadPayload(fs, block, payload) == 0;
    if (readOk && payload[0] != HWFS_DATA_TYPE) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
    block = _HWFS_Step(fs, block, payload, readOk, true);
    if (block == 0) return -1;
  }
  const uint8_t* in = (const uint8_t*)source;
  uint32_t written = 0, position = h->offset % HWFS_DATA_SIZE, steps = skip + 1;
  for (;;) {
    if (_HWFS_ReadPayload(fs, block, payload) != 0) return _HWFS_Fail(fs, HWFS_ERROR_IO_READ);
    uint16_t next = _HWFS_NextLink(payload);
    uint32_t n = length - written;
    if (next == 0 && n > HWFS_DATA_SIZE - position) {
      next = _HWFS_TakeFreeBlock(fs, block);
      if (next == 0 || _HWFS_StoreData(fs, next, 0, nullptr) != 0) return -1;
    }
    if (n > HWFS_DATA_SIZE - position) n = HWFS_DATA_SIZE - position;
    memcpy(payload + HWFS_DATA_OFFSET + position, in + written, n);
    if (_HWFS_StoreData(fs, block, next, payload) != 0) return -1;
    written += n;
    h->offset += n;
    position = 0;
    if (written == length) return 0;
    if (!_HWFS_IsDataBlock(fs, next) || ++steps > _HWFS_StepLimit(fs)) return _HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE);
    block = next;
  }
}

int HWFS_Seek(HWFS* fs, int handle, int32_t delta) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  if (!h) return -1;
  if (h->directory) return _HWFS_Fail(fs, HWFS_ERROR_INVALID_OPERATION);
  uint32_t size = fs->table[h->entry].size;
  uint32_t offset = h->offset + (uint32_t)delta;
  if (offset <= size) {
    h->offset = offset;
    return 0;
  }
  h->offset = size;
  return _HWFS_Fail(fs, HWFS_ERROR_END_OF_FILE);
}

int HWFS_Delete(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  if (!h) return -1;
  int entry = h->entry;
  HWFS_Entry* e = &fs->table[entry];
  if (h->directory || e->kind == HWFS_KIND_DIRECTORY) {
    // Entries below a removed directory would stay in the table, unreachable and never freed.
    for (int i = 0; i < HWFS_ENTRY_COUNT; i++)
      if (i != entry && fs->table[i].kind != HWFS_KIND_FREE && fs->table[i].parent == entry)
        return _HWFS_Fail(fs, HWFS_ERROR_INVALID_OPERATION);
    if (entry == 0) return _HWFS_Fail(fs, HWFS_ERROR_INVALID_OPERATION);
  }
  if (!h->directory) {
    if (!h->writable) return _HWFS_Fail(fs, HWFS_ERROR_INVALID_OPERATION);
    if (_HWFS_FreeChain(fs, e->start) != 0) return -1;
  }
  memset(e, 0, sizeof(*e));
  _HWFS_Release(h);
  return _HWFS_WriteEntry(fs, (uint32_t)entry);
}

int HWFS_MakeDir(HWFS* fs, const char* path) {
  if (!fs || !fs->memory) return -1;
  return _HWFS_Lookup(fs, path, true, true) < 0 ? -1 : 0;
}

int HWFS_Fill(HWFS* fs, int handle, uint8_t value, uint32_t length) {
  uint8_t piece[HWFS_DATA_SIZE];
  memset(piece, value, sizeof(piece));
  if (!_HWFS_GetHandle(fs, handle)) return -1;
  while (length > 0) {
    uint32_t n = length < HWFS_DATA_SIZE ? length : HWFS_DATA_SIZE;
    if (HWFS_Write(fs, handle, piece, n) != 0) return -1;
    length -= n;
  }
  return 0;
}

uint16_t HWFS_GetBlockByIndex(HWFS* fs, int handle, uint32_t n, bool extend) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  if (!h) return 0;
  HWFS_Entry* e = &fs->table[h->entry];
  if (e->start == 0) {
    if (!extend) return (uint16_t)_HWFS_Fail(fs, HWFS_ERROR_END_OF_FILE, 0);
    if (_HWFS_EnsureStart(fs, h->entry) != 0) return 0;
  }
  if (n >= _HWFS_StepLimit(fs)) return (uint16_t)_HWFS_Fail(fs, extend ? HWFS_ERROR_OUT_OF_SPACE : HWFS_ERROR_END_OF_FILE, 0);
  uint8_t payload[HARDWAREMEMORY_PAYLOAD_SIZE];
  uint16_t block = e->start;
  if (!_HWFS_IsDataBlock(fs, block)) return (uint16_t)_HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE, 0);
  for (uint32_t i = 0; i < n; i++) {
    if (_HWFS_ReadPayload(fs, block, payload) != 0) return (uint16_t)_HWFS_Fail(fs, HWFS_ERROR_IO_READ, 0);
    if (payload[0] != HWFS_DATA_TYPE) return (uint16_t)_HWFS_Fail(fs, HWFS_ERROR_BLOCK_TYPE, 0);
    if (_HWFS_NextLink(payload) == 0 && !extend) return (uint16_t)_HWFS_Fail(fs, HWFS_ERROR_END_OF_FILE, 0);
    block = _HWFS_Step(fs, block, payload, true, extend);
    if (block == 0) return 0;
  }
  return block;
}

// ---- accessors ----------------------------------------------------------------------------------

uint32_t HWFS_GetSize(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  return h ? fs->table[h->entry].size : 0;
}

uint32_t HWFS_GetOffset(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  return h ? h->offset : 0;
}

uint16_t HWFS_GetStartBlock(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  return h ? fs->table[h->entry].start : 0;
}

bool HWFS_IsDirectory(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  return h && h->directory;
}

bool HWFS_IsRoot(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  return h && h->entry == 0;
}

const char* HWFS_GetName(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  return h ? fs->table[h->entry].name : "";
}

// The absolute path of an entry: the names from the root down, each after a "/". A damaged
// parent chain is followed at most 126 steps, and the text is cut at the buffer's end.
static const char* _HWFS_EntryPath(const HWFS* fs, int entry) {
  int chain[HWFS_ENTRY_COUNT];
  int depth = 0;
  for (int e = entry; e != 0 && depth < HWFS_ENTRY_COUNT; e = fs->table[e].parent) chain[depth++] = e;
  size_t used = 0;
  s_HWFS_Path[0] = '\0';
  for (int i = depth - 1; i >= 0 && used + 1 < sizeof(s_HWFS_Path); i--) {
    int n = snprintf(s_HWFS_Path + used, sizeof(s_HWFS_Path) - used, "/%s", fs->table[chain[i]].name);
    if (n < 0) break;
    used += (size_t)n;
  }
  if (depth == 0) snprintf(s_HWFS_Path, sizeof(s_HWFS_Path), "/");
  return s_HWFS_Path;
}

const char* HWFS_GetPath(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  return h ? _HWFS_EntryPath(fs, h->entry) : "";
}

const char* HWFS_GetParentPath(HWFS* fs, int handle) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  return h ? _HWFS_EntryPath(fs, fs->table[h->entry].parent) : "";
}

// ---- listing ------------------------------------------------------------------------------------

static void _HWFS_Print(const HWFS_Console* console, const char* text) {
  if (console && console->write)
    console->write(console->context, text);
  else
    wrintf("%s", text);
}

static void _HWFS_Printf(const HWFS_Console* console, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void _HWFS_Printf(const HWFS_Console* console, const char* format, ...) {
  char line[HWFS_PATH_SIZE + 64];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  _HWFS_Print(console, line);
}

// Lists the entries below dir; each entry is listed once, so parent links that loop in a
// damaged table cannot make the listing endless.
static void _HWFS_ListTree(const HWFS* fs, int dir, int depth, bool* listed, const HWFS_Console* console) {
  int last = -1;
  for (int i = 0; i < HWFS_ENTRY_COUNT; i++)
    if (i != dir && !listed[i] && fs->table[i].kind != HWFS_KIND_FREE && fs->table[i].parent == dir) last = i;
  for (int i = 0; i <= last; i++) {
    const HWFS_Entry* e = &fs->table[i];
    if (i == dir || listed[i] || e->kind == HWFS_KIND_FREE || e->parent != dir) continue;
    listed[i] = true;
    char prefix[HWFS_ENTRY_COUNT * 8 + 16];
    size_t used = 0;
    for (int d = 0; d < depth && used + 8 < sizeof(prefix); d++) used += (size_t)snprintf(prefix + used, 8, " │   ");
    snprintf(prefix + used, sizeof(prefix) - used, "%s", i == last ? " └──" : " ├──");
    bool directory = e->kind == HWFS_KIND_DIRECTORY;
    _HWFS_Printf(console, directory ? "%s📁 %s\n" : "%s📄 %s\n", prefix, e->name);
    if (directory) _HWFS_ListTree(fs, i, depth + 1, listed, console);
  }
}

int HWFS_LS(HWFS* fs, int handle, const HWFS_Console* console) {
  HWFS_Handle* h = _HWFS_GetHandle(fs, handle);
  if (!h) return -1;
  _HWFS_Printf(console, "Listing: %s\n", _HWFS_EntryPath(fs, h->entry));
  bool listed[HWFS_ENTRY_COUNT] = {false};
  listed[h->entry] = true;
  _HWFS_ListTree(fs, h->entry, 0, listed, console);
  int files = 0, directories = 0, free = 0;
  for (const HWFS_Entry& e : fs->table) {
    files += e.kind == HWFS_KIND_FILE;
    directories += e.kind == HWFS_KIND_DIRECTORY;
    free += e.kind == HWFS_KIND_FREE;
  }
  _HWFS_Printf(console, "Files: %i, Directories: %i, Free: %i\n", files, directories, free);
  return 0;
}

// ---- maintenance console ------------------------------------------------------------------------

#define HWFS_GUI_LINE 512
#define HWFS_GUI_WORDS 8

int HWFS_GUI_ParseWords(char* line, char** words, int maxWords) {
  if (!line || !words || maxWords <= 0) return 0;
  int count = 0;
  char* in = line;
  while (*in && count < maxWords) {
    while (*in == ' ' || *in == '\t' || *in == '\r' || *in == '\n') in++;
    if (!*in) break;
    char* out = in;
    words[count++] = out;
    bool quoted = false;
    while (*in && (quoted || (*in != ' ' && *in != '\t' && *in != '\r' && *in != '\n'))) {
      if (*in == '"') {
        quoted = !quoted;
        in++;
        continue;
      }
      *out++ = *in++;
    }
    if (*in) in++;
    *out = '\0';
  }
  return count;
}

int HWFS_NewGUI(HWFS_GUI* gui, HWFS* fs, const HWFS_Console* console) {
  if (!gui) return -1;
  memset(gui, 0, sizeof(*gui));
  gui->fs = fs;
  gui->directory = -1;
  gui->file = -1;
  if (console) gui->console = *console;
  if (!fs) return -1;
  gui->directory = HWFS_Open(fs, "/", "d");
  if (gui->directory < 0) return _HWFS_Fail(fs, HWFS_ERROR_ROOT_NOT_FOUND);
  return 0;
}

void HWFS_DisposeGUI(HWFS_GUI* gui) {
  if (!gui || !gui->fs) return;
  if (gui->file >= 0) HWFS_Close(gui->fs, gui->file);
  if (gui->directory >= 0) HWFS_Close(gui->fs, gui->directory);
  gui->file = -1;
  gui->directory = -1;
  gui->fs = nullptr;
}

static bool _HWFS_GUI_Number(const char* text, long long low, long long high, long long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 0);
  if (errno != 0 || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

// The path of name below the current directory.
static const char* _HWFS_GUI_Below(HWFS_GUI* gui, const char* name, char* out, size_t size) {
  snprintf(out, size, "%s/%s", HWFS_GetPath(gui->fs, gui->directory), name);
  return out;
}

static void _HWFS_GUI_Error(HWFS_GUI* gui) {
  _HWFS_Printf(&gui->console, "error: %s\r\n", HWFS_Error_String(gui->fs->error));
}

static void _HWFS_GUI_ChangeDirectory(HWFS_GUI* gui, const char* target) {
  char path[HWFS_PATH_SIZE + HWFS_GUI_LINE];
  if (!target)
    snprintf(path, sizeof(path), "/");
  else if (strcmp(target, "..") == 0)
    snprintf(path, sizeof(path), "%s", HWFS_GetParentPath(gui->fs, gui->directory));
  else
    _HWFS_GUI_Below(gui, target, path, sizeof(path));
  int handle = HWFS_Open(gui->fs, path, "d");
  if (handle < 0) return _HWFS_GUI_Error(gui);
  HWFS_Close(gui->fs, gui->directory);
  gui->directory = handle;
}

static void _HWFS_GUI_ReadHex(HWFS_GUI* gui, uint32_t length) {
  uint32_t size = HWFS_GetSize(gui->fs, gui->file);
  if (length > size) length = size;
  uint8_t piece[HWFS_DATA_SIZE];
  char hex[HWFS_DATA_SIZE * 3 + 1];
  while (length > 0) {
    int n = HWFS_Read(gui->fs, gui->file, piece, length < sizeof(piece) ? length : (uint32_t)sizeof(piece));
    if (n < 0) return _HWFS_GUI_Error(gui);
    if (n == 0) break;
    for (int i = 0; i < n; i++) snprintf(hex + i * 3, 4, "%02X ", piece[i]);
    _HWFS_Print(&gui->console, hex);
    length -= (uint32_t)n;
  }
  _HWFS_Print(&gui->console, "\r\n");
}

// Commands on the open file; false when the word is not one of them.
static bool _HWFS_GUI_FileCommand(HWFS_GUI* gui, char** words, int count) {
  static const char* const commands[] = {"write", "read", "seek", "fill", "offset", "size",
                                         "block", "file", "delete", "close"};
  const char* c = words[0];
  bool known = false;
  for (const char* k : commands) known |= strcmp(c, k) == 0;
  if (!known) return false;
  HWFS* fs = gui->fs;
  const HWFS_Console* out = &gui->console;
  if (gui->file < 0) {
    _HWFS_Print(out, "No file open!\r\n");
    return true;
  }
  long long a = 0, b = 0;
  if (strcmp(c, "write") == 0) {
    const char* text = count > 1 ? words[1] : "";
    if (HWFS_Write(fs, gui->file, text, (uint32_t)strlen(text)) != 0) _HWFS_GUI_Error(gui);
  } else if (strcmp(c, "read") == 0) {
    if (count < 2 || !_HWFS_GUI_Number(words[1], 0, UINT32_MAX, &a))
      _HWFS_Print(out, "Usage: read <length>\r\n");
    else
      _HWFS_GUI_ReadHex(gui, (uint32_t)a);
  } else if (strcmp(c, "seek") == 0) {
    if (count < 2 || !_HWFS_GUI_Number(words[1], INT32_MIN, INT32_MAX, &a))
      _HWFS_Print(out, "Usage: seek <delta>\r\n");
    else if (HWFS_Seek(fs, gui->file, (int32_t)a) != 0)
      _HWFS_GUI_Error(gui);
  } else if (strcmp(c, "fill") == 0) {
    if (count < 3 || !_HWFS_GUI_Number(words[1], 0, 255, &a) || !_HWFS_GUI_Number(words[2], 0, UINT32_MAX, &b))
      _HWFS_Print(out, "Usage: fill <offset> <length>\r\n");
    else if (HWFS_Fill(fs, gui->file, (uint8_t)a, (uint32_t)b) != 0)
      _HWFS_GUI_Error(gui);
  } else if (strcmp(c, "offset") == 0) {
    _HWFS_Printf(out, "File offset: %u\r\n", (unsigned)HWFS_GetOffset(fs, gui->file));
  } else if (strcmp(c, "size") == 0) {
    _HWFS_Printf(out, "File size: %u\r\n", (unsigned)HWFS_GetSize(fs, gui->file));
  } else if (strcmp(c, "block") == 0) {
    _HWFS_Printf(out, "File start block: %u\r\n", (unsigned)HWFS_GetStartBlock(fs, gui->file));
  } else if (strcmp(c, "file") == 0) {
    _HWFS_Printf(out, "File name: %s\r\n", HWFS_GetName(fs, gui->file));
  } else if (strcmp(c, "delete") == 0) {
    if (HWFS_Delete(fs, gui->file) != 0)
      _HWFS_GUI_Error(gui);
    else
      gui->file = -1;
  } else {
    HWFS_Close(fs, gui->file);
    gui->file = -1;
  }
  return true;
}

int HWFS_GUI_RunCommand(HWFS_GUI* gui, const char* line) {
  if (!gui || !gui->fs || !line) return 0;
  char copy[HWFS_GUI_LINE];
  snprintf(copy, sizeof(copy), "%s", line);
  char* words[HWFS_GUI_WORDS];
  int count = HWFS_GUI_ParseWords(copy, words, HWFS_GUI_WORDS);
  if (count == 0) return 0;
  HWFS* fs = gui->fs;
  const HWFS_Console* out = &gui->console;
  const char* c = words[0];
  char path[HWFS_PATH_SIZE + HWFS_GUI_LINE];
  if (strcmp(c, "q") == 0 || strcmp(c, "quit") == 0 || strcmp(c, "exit") == 0) return 1;
  if (_HWFS_GUI_FileCommand(gui, words, count)) return 0;
  if (strcmp(c, "format") == 0) {
    _HWFS_Print(out, "Formatting filesystem... ");
    if (HWFS_Format(fs) != 0)
      _HWFS_GUI_Error(gui);
    else
      _HWFS_Print(out, "done.\r\n");
  } else if (strcmp(c, "ls") == 0) {
    HWFS_LS(fs, gui->directory, out);
  } else if (strcmp(c, "cd") == 0) {
    _HWFS_GUI_ChangeDirectory(gui, count > 1 ? words[1] : nullptr);
  } else if (strcmp(c, "mkdir") == 0) {
    if (count < 2)
      _HWFS_Print(out, "Usage: mkdir <path>\r\n");
    else if (HWFS_MakeDir(fs, _HWFS_GUI_Below(gui, words[1], path, sizeof(path))) != 0)
      _HWFS_GUI_Error(gui);
  } else if (strcmp(c, "open") == 0) {
    if (gui->file >= 0) {
      _HWFS_Print(out, "A file is already open!\r\n");
    } else if (count < 3) {
      _HWFS_Print(out, "Usage: open <path> <mode>\r\n");
    } else {
      gui->file = HWFS_Open(fs, _HWFS_GUI_Below(gui, words[1], path, sizeof(path)), words[2]);
      if (gui->file < 0)
        _HWFS_GUI_Error(gui);
      else
        _HWFS_Printf(out, "done. (IsDir: %s)\r\n", HWFS_IsDirectory(fs, gui->file) ? "true" : "false");
    }
  } else if (strcmp(c, "directory") == 0) {
    _HWFS_Printf(out, "Directory name: %s\r\n", HWFS_GetName(fs, gui->directory));
  } else if (strcmp(c, "free") == 0) {
    uint32_t free = HardwareMemory_CountFreeBlocks(fs->memory);
    _HWFS_Printf(out, "Free blocks: %i (%2.2f kb)\r\n", (int)free, free * (double)HWFS_DATA_SIZE / 1024.0);
  } else {
    _HWFS_Printf(out, "Unknown command \"%s\"\r\n", c);
  }
  return 0;
}
