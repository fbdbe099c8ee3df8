// A byte-addressed store kept in one open file that serves as an EEPROM: bytes never written
// read as zero, a write beyond the end fills the gap with zeros, and the file is never
// truncated. Each write is flushed to the operating system; FileEEPROM_Flush and
// FileEEPROM_Format also force the data to the medium.
#pragma once

#include <cstdint>
#include <cstdio>

struct FileEEPROM {
  char* path;        // owned copy of the path
  FILE* file;        // the open file, or none
  uint64_t size;     // the recorded end of the stored data
  fpos_t position;   // the position last set with FileEEPROM_SetPosition
};

// Copies the path and opens the store. 0 the file holds data; 1 it is new or empty;
// -1 no memory; -2 it cannot be opened or created.
int FileEEPROM_Initialize(FileEEPROM* store, const char* path);
// Opens the file read-write, creating it when missing (an existing store is kept whole); a
// symbolic link at the path is not followed. 0 holds data, 1 new or empty (also 0 when open
// already), -1 it cannot be opened (a link included).
int FileEEPROM_Open(FileEEPROM* store);
// Reads count bytes at address into buffer, which is zeroed first. The number read; -1 not
// open; -2 address at or beyond the end; -3 stalled; -4 read error.
int64_t FileEEPROM_Read(FileEEPROM* store, uint64_t address, void* buffer, uint32_t count);
// Writes count bytes at address. count; -1 not open; -2 stalled (or the gap fill failed);
// -3 write error.
int64_t FileEEPROM_Write(FileEEPROM* store, uint64_t address, const void* data, uint32_t count);
// Writes count zero bytes at address and forces them to the medium; size becomes the larger
// of the old size and address + count. 0; -1 not open; -2 a write wrote nothing.
int FileEEPROM_Format(FileEEPROM* store, uint64_t address, uint64_t count);
void FileEEPROM_SetPosition(FileEEPROM* store, uint64_t address);
void FileEEPROM_Flush(FileEEPROM* store);
void FileEEPROM_Close(FileEEPROM* store);
// Closes and releases the path copy; safe on a zeroed store and twice.
void FileEEPROM_Dispose(FileEEPROM* store);
// Allocates and initialises: -1 no memory, -2 FileEEPROM_Initialize failed, else its result.
int FileEEPROM_InitializePtr(const char* path, FileEEPROM** out);
void FileEEPROM_DisposePtr(FileEEPROM** store);
