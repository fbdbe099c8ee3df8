// VavevuRU: one time series of ComValues of a single type at a fixed interval, kept in one file
// "<folder>/<uuid>.cdb". Every sample has a fixed place computed from its time, so a sample is
// written and read with one seek and no index; a presence bit per sample tells stored slots
// from empty ones. The file is a FileEEPROM: written past its end it grows, and the gap reads
// as zeros, that is as empty slots.
//
// File layout, big-endian: a 52-byte header (version 2, the series id as 16 bytes, startTime,
// endTime and interval in ms as 64-bit numbers, the type byte, an 8-byte unit, and a CRC-16/X-25
// over bytes 1 to 49), then blocks of eight samples. A block holds the eight slots (S bits of
// the type make S/8 bytes a slot, eight slots S bytes; BOOL keeps its eight samples as the bits
// of one byte), a presence byte and a flag byte.
//
// The file never exceeds 2^32 bytes and a sample more than a year past the stored end is
// refused, so that neither a wrap of an offset nor a gap that fills the disk can happen; the
// time of a slot is always computed from the block and slot numbers in 64 bits.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/FileEEPROM.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

struct Buffer;

#define VAVEVURU_VERSION 2
#define VAVEVURU_HEADER_SIZE 52
#define VAVEVURU_UNIT_SIZE 8
#define VAVEVURU_DEFAULT_FOLDER "cdb"
#define VAVEVURU_MAX_FILE_SIZE 0x100000000ull         // 2^32 bytes
#define VAVEVURU_MAX_AHEAD_MS 31536000000ull          // 365 days past the stored end

struct VavevuRU {
  uuid id;                // parsed from the text given to Initialize, or random
  wString path;           // "<folder>/<id>.cdb" ("<id>.cdb" for an empty folder)
  uint8_t version;        // header version
  uint8_t headerUuid[16]; // the id as read from the file
  uint64_t startTime;     // ms since 1970 UTC of the first slot, a multiple of interval
  uint64_t endTime;       // end of the whole blocks in the file
  uint64_t interval;      // ms between samples, never 0 in a created or loaded series
  uint8_t type;           // ComValue type of every sample
  char unit[VAVEVURU_UNIT_SIZE + 1];
  uint16_t crc;           // header check value as last written or read
  FileEEPROM store;
};

// Where the sample of a time lies.
struct VavevuRU_Location {
  uint64_t alignedTime;      // startTime + whole intervals
  uint64_t block;            // block number k
  uint8_t slot;              // n, 0 to 7
  uint64_t blockAddress;     // 52 + k * (S + 2)
  uint64_t slotAddress;      // blockAddress + n * S/8
  uint64_t presenceAddress;  // blockAddress + S; the flag byte follows it
};

// Opens the series "<folder>/<uuidText>.cdb" (folder NULL: "cdb"; a non-empty folder is created
// when missing; uuidText NULL: a random id). Results: 0 loaded; 1 new empty file, to be created
// with VavevuRU_Create; -1 the folder was not created; -2 uuidText is not a UUID; -3 the store
// was not opened; -4 the header was bad and the file is removed (initialise again for a new
// file). After a failure nothing stays open.
int VavevuRU_Initialize(VavevuRU* db, const char* folder, const char* uuidText);
// Allocates and initialises. 0 or 1 as Initialize; -1 no memory; -2 Initialize failed (logged
// "VavevuRU_Initialize: %i", the record freed).
int VavevuRU_InitializePtr(const char* folder, const char* uuidText, VavevuRU** db);
// Syncs the file, closes it and releases the path. Safe on a zeroed record and twice.
void VavevuRU_Dispose(VavevuRU* db);
void VavevuRU_DisposePtr(VavevuRU** db);

// A new header: version 2, startTime startMs (0: now) rounded down to a multiple of intervalMs,
// endTime startTime, empty unit; writes the zeroed header area and the header. Results: 0;
// -1 the header area was not written; -2 interval 0 or a type beyond 17; -3 the header was not
// written.
int VavevuRU_Create(VavevuRU* db, uint64_t startMs, uint64_t intervalMs, uint8_t type);
// Keeps the first 8 bytes of unit and rewrites the header.
void VavevuRU_SetUnit(VavevuRU* db, const char* unit);
// Writes the header at offset 0 and flushes. 0; -1 serialisation failed; -2 not all 52 bytes
// were written.
int VavevuRU_WriteHeader(VavevuRU* db);
// Recomputes endTime from the file size, writes the 52 header bytes and keeps the new crc.
// 52; -1 size below 52.
int VavevuRU_WriteHeaderToMemory(VavevuRU* db, uint8_t* buffer, uint32_t size);
// Reads and checks the header. 0; -1 fewer than 52 bytes; -2 version above 2; -3 check value
// wrong; -4 interval 0 or a type beyond 17.
int VavevuRU_ReadHeader(VavevuRU* db);

// Stores a sample at *timeMs (NULL or 0: now); on success the aligned time is written back.
// A FLOAT series also takes a DOUBLE and a DOUBLE series a FLOAT, converted. Results: 0 written;
// 1 the same bytes are stored already; 2 the slot is taken and overwrite is 0; -1 a value of
// another type; -2 the series' type is beyond 17; -3 a time before startTime; -4 the write
// failed; -5 a time whose block would lie beyond 2^32 bytes or more than a year past the end.
int VavevuRU_SetValue(VavevuRU* db, uint64_t* timeMs, const ComValue* value, uint8_t overwrite);
// Reads the sample of the slot of *timeMs (NULL: now) into value (may be NULL). With searchBack
// 1, times beyond the end of the file step back to the last stored slot; an empty slot inside
// the file ends the search. On success the aligned time of the slot read is written back.
// Results: 0; -1 the series' type is beyond 17; -3 the slot is empty or unreadable; -4 the time
// (or the search) falls before startTime.
int VavevuRU_GetValue(VavevuRU* db, uint64_t* timeMs, ComValue* value, uint8_t searchBack);
// startTime + whole blocks in the file * 8 * interval.
uint64_t VavevuRU_GetEndTime(VavevuRU* db);
// The location of t; false for a time before startTime or a series without interval.
bool VavevuRU_Calculate(const VavevuRU* db, uint64_t t, VavevuRU_Location* location);
// Flushes and syncs the file (logged).
void VavevuRU_Sync(VavevuRU* db);
// Removes the file of the open series. 0; -1 (both logged).
int VavevuRU_Delete(VavevuRU* db);
// The header and a growth report on the console.
void VavevuRU_Print(VavevuRU* db);

// ---- Tools, not used by the controller itself ---------------------------------------------
// Resamples [max(fromMs, startTime), min(toMs, endTime)) of source into the initialised
// destination at intervalMs. 0; -1 empty range; -2 the destination was not created.
int VavevuRU_Export(VavevuRU* source, uint64_t fromMs, uint64_t toMs, uint64_t intervalMs, VavevuRU* destination);
// Appends the 52 header bytes. 0, or the Buffer's negative result (-10 no header).
int VavevuRU_ExportHeaderToBuffer(VavevuRU* db, Buffer* buffer);
// Milliseconds from now until the next slot boundary, plus offsetMs.
uint64_t VavevuRU_GetNextMonTime(const VavevuRU* db, uint64_t offsetMs);
// startTime + (blocks - 7) * 8 * interval; startTime while no more than 7 blocks are stored.
uint64_t VavevuRU_GetMinEndTime(VavevuRU* db);
// Logs "<label>: (DST|NO)<C library's text of the time>".
void VavevuRU_PrintTime(const char* label, int64_t seconds, bool utc);
// t rounded down to a multiple of the interval.
uint64_t VavevuRU_AlignFloor(const VavevuRU* db, uint64_t t);
