// Block store on the settings image, and the image held in memory in front of its file. Every
// block operation goes to the image the store was handed; the store keeps no copy of its own. In
// the controller that image is HardwareImage, which holds the file's bytes and writes the changed
// ones back spaced out, keeping them (and trying again) after a failed write.
#include "devices/HardwareMemory.h"

#include <cstring>

#include "Libs/CRC.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Memory.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

#define HARDWAREMEMORY_CHECK_OFFSET 62
#define HARDWAREMEMORY_HEADER_SIZE 3

int HardwareMemory_Initialize(HardwareMemory* memory, void* context, uint32_t size, HardwareMemory_ReadOp read,
                              HardwareMemory_WriteOp write) {
  if (!memory) return -1;
  memset(memory, 0, sizeof(*memory));
  memory->context = context;
  memory->size = size;
  memory->read = read;
  memory->write = write;
  memory->blockCount = size / HARDWAREMEMORY_BLOCK_SIZE;
  return 0;
}

int HardwareMemory_InitializePtr(void* context, uint32_t size, HardwareMemory_ReadOp read, HardwareMemory_WriteOp write,
                                 HardwareMemory** out) {
  return WAllocator_InitializePtr(
      out, [&](HardwareMemory* m) { return HardwareMemory_Initialize(m, context, size, read, write); });
}

void HardwareMemory_Dispose(HardwareMemory* memory) {
  if (!memory) return;
  memory->context = nullptr;
  memory->size = 0;
  memory->read = nullptr;
  memory->write = nullptr;
  memory->blockCount = 0;
}

void HardwareMemory_DisposePtr(HardwareMemory** memory) { WAllocator_DisposePtr(memory, HardwareMemory_Dispose); }

static int _HardwareMemory_Read(HardwareMemory* memory, uint32_t index, uint32_t length) {
  if (!memory->read) return -1;
  return memory->read(memory->context, index * HARDWAREMEMORY_BLOCK_SIZE, memory->buffer, length) == 0 ? 0 : -1;
}

int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t index, uint8_t** payload) {
  if (!memory || index >= memory->blockCount) return -6;
  if (_HardwareMemory_Read(memory, index, HARDWAREMEMORY_BLOCK_SIZE) != 0) return -1;
  uint8_t* b = memory->buffer;
  uint16_t magic = 0, check = 0;
  Memory_ParseUInt16(b, &magic);
  Memory_ParseUInt16(b + HARDWAREMEMORY_CHECK_OFFSET, &check);
  if (crc16(HARDWAREMEMORY_SEED, b, HARDWAREMEMORY_CHECK_OFFSET) != check) return -3;
  if (magic != HARDWAREMEMORY_MAGIC) return -5;
  uint8_t flags = b[2];
  if ((flags & 0x03) != HARDWAREMEMORY_FLAG_FORMAT) return -4;
  if (flags & HARDWAREMEMORY_FLAG_BAD) return -8;
  if (!(flags & HARDWAREMEMORY_FLAG_USED)) return -7;
  if (payload) *payload = b + HARDWAREMEMORY_HEADER_SIZE;
  return 0;
}

int HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t index, HardwareMemory_Header* header) {
  if (!memory || index >= memory->blockCount) return -6;
  if (_HardwareMemory_Read(memory, index, HARDWAREMEMORY_HEADER_SIZE) != 0) return -1;
  Memory_ParseUInt16(memory->buffer, &memory->lastHeader.magic);
  memory->lastHeader.flags = memory->buffer[2];
  if (header) *header = memory->lastHeader;
  return 0;
}

uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory) {
  memset(memory->buffer, 0, sizeof(memory->buffer));
  return memory->buffer + HARDWAREMEMORY_HEADER_SIZE;
}

// Seals the working buffer with magic, flags and check and writes it at its block.
static int _HardwareMemory_Store(HardwareMemory* memory, uint32_t index, uint8_t flags) {
  if (index >= memory->blockCount) return -6;
  uint8_t* b = memory->buffer;
  Memory_WriteUInt16(b, HARDWAREMEMORY_MAGIC);
  b[2] = flags;
  Memory_WriteUInt16(b + HARDWAREMEMORY_CHECK_OFFSET, crc16(HARDWAREMEMORY_SEED, b, HARDWAREMEMORY_CHECK_OFFSET));
  int r = memory->write ? memory->write(memory->context, index * HARDWAREMEMORY_BLOCK_SIZE, b, HARDWAREMEMORY_BLOCK_SIZE)
                        : -1;
  if (r != 0) {
    wrintf("_HardwareMemory->m_Write: %i", r);
    return -2;
  }
  return 0;
}

int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t index) {
  if (!memory) return -6;
  int r = _HardwareMemory_Store(memory, index, HARDWAREMEMORY_FLAG_FORMAT | HARDWAREMEMORY_FLAG_USED);
  if (r != 0) return r;
  r = HardwareMemory_ReadBlock(memory, index, nullptr);
  if (r != 0) {
    wrintf("HardwareMemory_ReadBlock(VERIFY): %i", r);
    return -10;
  }
  return 0;
}

int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t index) {
  if (!memory) return -6;
  HardwareMemory_GetWriteBuffer(memory);
  return _HardwareMemory_Store(memory, index, HARDWAREMEMORY_FLAG_FORMAT);
}

int HardwareMemory_Format(HardwareMemory* memory) {
  if (!memory) return -6;
  for (uint32_t i = 0; i < memory->blockCount; i++) {
    int r = HardwareMemory_ClearBlock(memory, i);
    if (r != 0) return r;
  }
  return 0;
}

// A free block has a readable header with neither the used nor the bad bit; an unreadable
// header is logged and passed over.
static bool _HardwareMemory_IsFree(HardwareMemory* memory, uint32_t index) {
  HardwareMemory_Header h;
  int r = HardwareMemory_ReadBlockHeader(memory, index, &h);
  if (r != 0) {
    wrintf("HardwareMemory_ReadBlockHeader: %i", r);
    return false;
  }
  return (h.flags & (HARDWAREMEMORY_FLAG_USED | HARDWAREMEMORY_FLAG_BAD)) == 0;
}

uint16_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint16_t start) {
  if (!memory || memory->blockCount < 2) return 0;
  // Block numbers are 16-bit links in the file system; blocks past 65535 cannot be linked.
  uint32_t count = memory->blockCount > 65536 ? 65536 : memory->blockCount;
  uint32_t first = start == 0 ? 1 : start;
  if (first >= count) first = 1;
  uint32_t index = first;
  do {
    if (_HardwareMemory_IsFree(memory, index)) return (uint16_t)index;
    index = index + 1 < count ? index + 1 : 1;
  } while (index != first);
  return 0;
}

uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory) {
  if (!memory) return 0;
  uint32_t free = 0;
  for (uint32_t i = 0; i < memory->blockCount; i++)
    if (_HardwareMemory_IsFree(memory, i)) free++;
  return free;
}

int HardwareMemory_FileEEPROMRead(void* image, uint32_t offset, uint8_t* destination, uint32_t length) {
  return FileEEPROM_Read((FileEEPROM*)image, offset, destination, length) == (int64_t)length ? 0 : -1;
}

int HardwareMemory_FileEEPROMWrite(void* image, uint32_t offset, const uint8_t* source, uint32_t length) {
  return FileEEPROM_Write((FileEEPROM*)image, offset, source, length) == (int64_t)length ? 0 : -1;
}

// ---- The image in memory ------------------------------------------------------------------------

// Reads the open file into the image: 0 loaded; -2 not open or not readable (all zero again).
static int _HardwareImage_Load(HardwareImage* image) {
  FileEEPROM* file = image->file;
  if (!file || !file->file) return -2;
  uint64_t stored = file->size < image->size ? file->size : image->size;
  if (stored > 0) {
    int64_t n = FileEEPROM_Read(file, 0, image->bytes, (uint32_t)stored);
    if (n < 0) {
      wrintf("HardwareImage: the image could not be read: %i\r\n", (int)n);
      memset(image->bytes, 0, image->size);
      return -2;
    }
    image->length = (uint32_t)n;
  }
  image->loaded = 1;
  Backoff_Stop(&image->retry);
  return 0;
}

int HardwareImage_Initialize(HardwareImage* image, FileEEPROM* file, uint32_t size) {
  if (!image) return -1;
  memset(image, 0, sizeof(*image));
  image->file = file;
  image->size = size;
  image->bytes = (uint8_t*)WAllocator_Calloc(size ? size : 1);
  if (!image->bytes) return -1;
  if (_HardwareImage_Load(image) == 0) return 0;
  // Nothing is made in memory over settings that could not be read: they are read again later.
  Backoff_Start(&image->retry, SystemMonotonicMS(nullptr), HARDWAREIMAGE_RETRY_FIRST_MS);
  return -2;
}

int HardwareImage_Reload(HardwareImage* image, uint64_t nowMs) {
  if (!image || !image->bytes) return 2;
  if (image->loaded) return 1;
  if (nowMs < image->retry.at) return 2;
  if (image->file && !image->file->file) FileEEPROM_Open(image->file);
  if (_HardwareImage_Load(image) == 0) {
    wrintf("HardwareImage: the image could be read again\r\n");
    return 0;
  }
  Backoff_Grow(&image->retry, nowMs, HARDWAREIMAGE_RETRY_MAX_MS);
  return 2;
}

void HardwareImage_Dispose(HardwareImage* image) {
  if (!image) return;
  WAllocator_Free(image->bytes);
  image->bytes = nullptr;
  image->file = nullptr;
  image->size = 0;
  image->length = 0;
  image->dirtyFrom = image->dirtyTo = 0;
}

int HardwareImage_Read(void* context, uint32_t offset, uint8_t* destination, uint32_t length) {
  auto* image = (HardwareImage*)context;
  if (!image || !image->bytes || !image->loaded || !destination || offset > image->length ||
      length > image->length - offset)
    return -1;
  memcpy(destination, image->bytes + offset, length);
  return 0;
}

int HardwareImage_Write(void* context, uint32_t offset, const uint8_t* source, uint32_t length) {
  auto* image = (HardwareImage*)context;
  if (!image || !image->bytes || !image->loaded || !source || offset > image->size || length > image->size - offset)
    return -1;
  uint32_t end = offset + length;
  bool known = end <= image->length;
  if (known && memcmp(image->bytes + offset, source, length) == 0) return 0;  // nothing changes
  memcpy(image->bytes + offset, source, length);
  if (end > image->length) image->length = end;
  if (image->dirtyFrom == image->dirtyTo) {
    image->dirtyFrom = offset;
    image->dirtyTo = end;
  } else {
    if (offset < image->dirtyFrom) image->dirtyFrom = offset;
    if (end > image->dirtyTo) image->dirtyTo = end;
  }
  return 0;
}

uint64_t HardwareImage_NextDue(const HardwareImage* image) {
  if (image && image->bytes && !image->loaded) return image->retry.at;
  if (!image || image->dirtyFrom == image->dirtyTo) return UINT64_MAX;
  return image->writtenAt ? image->writtenAt + HARDWAREIMAGE_WRITE_SPACING_MS : 0;
}

uint64_t HardwareImage_Flush(HardwareImage* image, uint64_t nowMs, bool force) {
  if (!image || !image->loaded) return HardwareImage_NextDue(image);
  uint64_t due = HardwareImage_NextDue(image);
  if (due == UINT64_MAX) return due;
  if (!force && nowMs < due) return due;
  uint32_t count = image->dirtyTo - image->dirtyFrom;
  int64_t rc = image->file ? FileEEPROM_Write(image->file, image->dirtyFrom, image->bytes + image->dirtyFrom, count) : -1;
  image->writtenAt = nowMs ? nowMs : 1;
  image->writes++;
  int result = rc == (int64_t)count ? 0 : (int)(rc < 0 ? rc : -3);
  if (result != image->lastResult) {
    if (result == 0) {
      wrintf("HardwareImage: the image is written again\r\n");
    } else {
      wrintf("HardwareImage: the image could not be written (%i), tried again every %u s\r\n", result,
             (unsigned)(HARDWAREIMAGE_WRITE_SPACING_MS / 1000));
    }
    image->lastResult = result;
  }
  if (result == 0) image->dirtyFrom = image->dirtyTo = 0;
  return HardwareImage_NextDue(image);
}
