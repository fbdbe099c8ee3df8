// The block store on the I/O board's settings image ("hardware.dat"). The image is divided into
// self-checking 64-byte blocks: a magic, a flag byte (format 01, used, bad), 59 payload bytes
// and a crc16 with seed 1337 over the rest. The store sees the image only through the read and
// write operations handed to it, keeps no cache and owns one working buffer, so every block
// operation invalidates the payload view handed out by the previous one. The seed leaves only six
// bits of check; the format is fixed, so the file system above bounds what a corrupt block that
// slips past it can do.
#pragma once

#include <cstdint>

#include "Libs/Backoff.h"

struct FileEEPROM;

#define HARDWAREMEMORY_BLOCK_SIZE 64
#define HARDWAREMEMORY_PAYLOAD_SIZE 59
#define HARDWAREMEMORY_MAGIC 0x5643
#define HARDWAREMEMORY_SEED 1337
#define HARDWAREMEMORY_FLAG_FORMAT 0x01  // bits 0-1 hold 01
#define HARDWAREMEMORY_FLAG_USED 0x04
#define HARDWAREMEMORY_FLAG_BAD 0x08

// The image operations: 0 when the whole length was transferred, non-zero otherwise.
typedef int (*HardwareMemory_ReadOp)(void* context, uint32_t offset, uint8_t* destination, uint32_t length);
typedef int (*HardwareMemory_WriteOp)(void* context, uint32_t offset, const uint8_t* source, uint32_t length);

struct HardwareMemory_Header {
  uint16_t magic;
  uint8_t flags;
};

struct HardwareMemory {
  void* context;
  uint32_t size;
  HardwareMemory_ReadOp read;
  HardwareMemory_WriteOp write;
  uint32_t blockCount;
  uint8_t buffer[HARDWAREMEMORY_BLOCK_SIZE];
  HardwareMemory_Header lastHeader;
};

// Fills the record; block count = size / 64. 0.
int HardwareMemory_Initialize(HardwareMemory* memory, void* context, uint32_t size, HardwareMemory_ReadOp read,
                              HardwareMemory_WriteOp write);
// -1 no memory, -2 initialisation failed, else 0.
int HardwareMemory_InitializePtr(void* context, uint32_t size, HardwareMemory_ReadOp read, HardwareMemory_WriteOp write,
                                 HardwareMemory** out);
// Forgets the image; safe on a zeroed record and twice.
void HardwareMemory_Dispose(HardwareMemory* memory);
void HardwareMemory_DisposePtr(HardwareMemory** memory);

// Reads and validates a block; on 0 *payload (when given) views its 59 payload bytes in the
// working buffer. Results in the order tested: -6 index not below the block count; -1 the read
// failed; -3 check mismatch; -5 wrong magic; -4 format bits not 01; -8 bad bit set; -7 used
// bit clear (a valid free block); 0 a valid used block.
int HardwareMemory_ReadBlock(HardwareMemory* memory, uint32_t index, uint8_t** payload);
// Reads bytes 0 to 2 of a block into the working buffer and the last header (magic and check
// are not examined). 0; -6 index not below the block count; -1 the read failed.
int HardwareMemory_ReadBlockHeader(HardwareMemory* memory, uint32_t index, HardwareMemory_Header* header);
// Zeroes the working buffer and returns its payload for the caller to fill.
uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* memory);
// Stores the working buffer as a used block and reads it back. 0; -6 index not below the
// block count; -2 the write failed; -10 the read-back did not give a valid used block.
int HardwareMemory_WriteBlock(HardwareMemory* memory, uint32_t index);
// Stores a free block with a zero payload, without read-back. 0; -6 index not below the block
// count; -2 the write failed.
int HardwareMemory_ClearBlock(HardwareMemory* memory, uint32_t index);
// Clears every block. 0; the first failing clear's code.
int HardwareMemory_Format(HardwareMemory* memory);
// A free block in 1..count-1, scanning from start (0 counts as 1) to the end and wrapping to
// block 1; 0 when there is none. A start at or beyond the count scans 1..count-1 once.
uint16_t HardwareMemory_GetFreeBlock(HardwareMemory* memory, uint16_t start);
// The number of free blocks among 0..count-1 (a readable header without the used or bad bit).
uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* memory);

// ---- The image in memory ------------------------------------------------------------------------
// The settings image held in memory in front of its file, so that the board's traffic does not
// wear the flash: reads are served from memory, a write that changes no byte changes nothing, and
// the changed bytes go to the file as one span at most once per HARDWAREIMAGE_WRITE_SPACING_MS
// (the first change after a quiet spell at once), or at once when flushed with force (on stop).
// The bytes the file held when loaded are the valid length: a read beyond it fails, as a read
// beyond a short file does, and writes extend it. A write to the file that fails keeps its span
// and is tried again after the spacing, logged once per change of its result.
#define HARDWAREIMAGE_WRITE_SPACING_MS 10000u

struct HardwareImage {
  FileEEPROM* file;     // not owned
  uint8_t* bytes;       // size bytes; owned
  uint32_t size;
  uint32_t length;      // the valid bytes: the file's when loaded, then up to the furthest write
  uint8_t loaded;       // the file was read (else every read and write fails, as the file's did)
  uint32_t dirtyFrom;   // the changed span not yet in the file; dirtyFrom == dirtyTo: none
  uint32_t dirtyTo;
  uint64_t writtenAt;   // monotonic ms of the last write to the file; 0 none yet
  uint32_t writes;      // writes to the file so far
  int32_t lastResult;   // of the last write to the file: 0, or FileEEPROM_Write's code
  Backoff retry;        // while not loaded: the next read of the file, up to HARDWAREIMAGE_RETRY_MAX_MS apart
};
// A file that could not be read is read again after HARDWAREIMAGE_RETRY_FIRST_MS, each next time
// after twice the wait, at most HARDWAREIMAGE_RETRY_MAX_MS.
#define HARDWAREIMAGE_RETRY_FIRST_MS 2000u
#define HARDWAREIMAGE_RETRY_MAX_MS 300000u

// Loads up to size bytes of the open file. 0; -1 no image or no memory; -2 the file is not open or
// could not be read: then every read and write fails, as the file's would, so that nothing made
// in memory can later be written over settings that could not be read.
int HardwareImage_Initialize(HardwareImage* image, FileEEPROM* file, uint32_t size);
// Reads a file that could not be read before (opening it first when it is not open) once its
// retry is due. 0 it is loaded now (the caller applies it); 1 it was loaded already; 2 not due
// yet, or it still cannot be read (the next try waits twice as long).
int HardwareImage_Reload(HardwareImage* image, uint64_t nowMs);
// Frees the bytes without writing them (flush with force first). Safe on a zeroed record, twice.
void HardwareImage_Dispose(HardwareImage* image);
// The store's operations over the image (context: the HardwareImage): 0 when the whole length
// lies within the image (and, for a read, within the valid length); -1 otherwise.
int HardwareImage_Read(void* image, uint32_t offset, uint8_t* destination, uint32_t length);
int HardwareImage_Write(void* image, uint32_t offset, const uint8_t* source, uint32_t length);
// Writes the changed span to the file when it is due, or at once with force. Result: the
// monotonic ms of the next write that is due (UINT64_MAX when nothing waits).
uint64_t HardwareImage_Flush(HardwareImage* image, uint64_t nowMs, bool force);
// When the changed span is due for the file, or, while the file is not loaded, its next read:
// UINT64_MAX none waits; 0 at once.
uint64_t HardwareImage_NextDue(const HardwareImage* image);

// Image operations over a FileEEPROM context: 0 when the whole length was transferred, -1
// otherwise (a short image file reads as a failure).
int HardwareMemory_FileEEPROMRead(void* image, uint32_t offset, uint8_t* destination, uint32_t length);
int HardwareMemory_FileEEPROMWrite(void* image, uint32_t offset, const uint8_t* source, uint32_t length);
