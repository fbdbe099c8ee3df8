// The board file system: a small tree of directories and files on the block store of the
// settings image. Block 0 is the start block (version and magic), blocks 1 to 42 hold the table
// of 126 entries (three per block) and every later block is a data block: a type byte 3, a
// 16-bit next link (0 ends the chain) and 56 bytes of file data. The table stays in memory and
// is written through entry by entry; data blocks are never cached. Sixteen handles carry an
// entry, a directory flag, a writable flag and an offset.
//
// Failures return -1 (or the negative value stated) and leave the file system's error number
// (HWFS_ERROR_*) in errno and in the record (HWFS_GetError), because any library call between
// the failure and its reader can overwrite errno. The image can be damaged: every handle is
// checked, every chain walk is bounded by the block count and refuses links into the start and
// table blocks or past the image, and table entries that cannot be right are read as free.
#pragma once

#include <cstdint>

#include "devices/HardwareMemory.h"

#define HWFS_ENTRY_COUNT 126
#define HWFS_TABLE_BLOCKS 42
#define HWFS_FIRST_DATA_BLOCK 43
#define HWFS_HANDLE_COUNT 16
#define HWFS_NAME_LENGTH 8
#define HWFS_DATA_SIZE 56
#define HWFS_VERSION 1
#define HWFS_MAGIC 0x56455841u
#define HWFS_PATH_SIZE 1024

#define HWFS_KIND_FREE 0
#define HWFS_KIND_DIRECTORY 1
#define HWFS_KIND_FILE 2

// Error numbers; HWFS_Error_String gives their texts.
#define HWFS_ERROR_OK 0
#define HWFS_ERROR_GENERAL 1           // the start block cannot be read as a valid block
#define HWFS_ERROR_OUT_OF_TABLE 2      // no free table entry
#define HWFS_ERROR_NO_SUCH_FILE 3      // a path component is missing and may not be created
#define HWFS_ERROR_OUT_OF_SPACE 4      // no free block for a data block
#define HWFS_ERROR_NAME_TOO_LONG 5     // a name or path component longer than 8 characters
#define HWFS_ERROR_INVALID_MODE 6      // an open mode without any of r, w, a, d
#define HWFS_ERROR_INVALID_PATH 7      // a missing or empty path
#define HWFS_ERROR_INVALID_PARENT 8    // a negative parent index
#define HWFS_ERROR_OUT_OF_MEMORY 9     // the record cannot be allocated
#define HWFS_ERROR_IO_WRITE 10         // a block cannot be stored
#define HWFS_ERROR_IO_READ 11          // a block cannot be read
#define HWFS_ERROR_VERSION 12          // start-block version is not 1
#define HWFS_ERROR_SANITY 13           // start-block magic is not 0x56455841
#define HWFS_ERROR_ALREADY_OPEN 14     // a second writable open of an entry open writable
#define HWFS_ERROR_INVALID_OPERATION 15  // not allowed on this handle, or the handle is free
#define HWFS_ERROR_BLOCK_TYPE 16       // a chain block that is not type 3, a chain that ends early,
                                       // loops or links outside the data blocks
#define HWFS_ERROR_END_OF_FILE 17      // reading at or beyond the size; seeking beyond the size
#define HWFS_ERROR_START_OF_FILE 18    // never set
#define HWFS_ERROR_ROOT_NOT_FOUND 19   // the console cannot open "/"
#define HWFS_ERROR_TOO_MANY_FILES 20   // all 16 handles are in use
#define HWFS_ERROR_INDEX_RANGE 21      // a handle number outside 0 to 15

struct HWFS_Entry {
  uint8_t kind;
  uint16_t parent;
  uint16_t start;
  char name[HWFS_NAME_LENGTH + 1];
  uint32_t size;
};

struct HWFS_Handle {
  int32_t entry;  // -1 when free
  uint8_t directory;
  uint8_t writable;
  uint32_t offset;
};

struct HWFS {
  HardwareMemory* memory;
  uint8_t version;
  uint32_t magic;
  HWFS_Entry table[HWFS_ENTRY_COUNT];
  HWFS_Handle handles[HWFS_HANDLE_COUNT];
  int error;  // the last error number
};

// Where the console and the tree listing print.
struct HWFS_Console {
  void* context;
  void (*write)(void* context, const char* text);
};

// Reads the start block and the table; formats when the start block is not valid. 0; -1 with
// the format's error when formatting fails.
int HWFS_Initialize(HWFS* fs, HardwareMemory* memory);
// Allocates first (error 9). 0 or -1.
int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out);
// Forgets the block store; safe on a zeroed record and twice.
void HWFS_Dispose(HWFS* fs);
void HWFS_DisposePtr(HWFS** fs);
// The last error number of this file system, and its text.
int HWFS_GetError(const HWFS* fs);
const char* HWFS_Error_String(int error);

// Clears the image and writes an empty file system with the root. 0 or -1 (10).
int HWFS_Format(HWFS* fs);
// Modes are letters in any order: r read, w write truncating, a write from the end, d a
// directory; w or a create what is missing. The handle (15 down to 0) or -1.
int HWFS_Open(HWFS* fs, const char* path, const char* mode);
// The number of bytes copied, or -1.
int HWFS_Read(HWFS* fs, int handle, void* destination, uint32_t length);
// 0 or -1. Bytes outside the written range keep their content.
int HWFS_Write(HWFS* fs, int handle, const void* source, uint32_t length);
// Moves the offset by delta (modulo 2^32). 0; -1 with 17 and the offset at the size when it
// would pass the size.
int HWFS_Seek(HWFS* fs, int handle, int32_t delta);
// 0 or -1 (21, 15).
int HWFS_Close(HWFS* fs, int handle);
// Removes the entry open on the handle (a file handle must be writable; a directory with
// entries below it is refused with 15) and releases the handle. 0 or -1.
int HWFS_Delete(HWFS* fs, int handle);
// Creates every missing directory along the path. 0 or -1.
int HWFS_MakeDir(HWFS* fs, const char* path);
// Writes length bytes of value in pieces of at most 56. 0 or -1.
int HWFS_Fill(HWFS* fs, int handle, uint8_t value, uint32_t length);
// The block number of block n of the handle's chain, taking and linking free blocks where the
// chain ends early when extend is set; 0 on failure (11, 16, 17 chain too short, 4).
uint16_t HWFS_GetBlockByIndex(HWFS* fs, int handle, uint32_t n, bool extend);

// Accessors on a handle; a bad handle gives 0, false or "" with the error set (21, 15).
uint32_t HWFS_GetSize(HWFS* fs, int handle);
uint32_t HWFS_GetOffset(HWFS* fs, int handle);
uint16_t HWFS_GetStartBlock(HWFS* fs, int handle);
bool HWFS_IsDirectory(HWFS* fs, int handle);
bool HWFS_IsRoot(HWFS* fs, int handle);
const char* HWFS_GetName(HWFS* fs, int handle);
// Paths live in one static buffer of 1024 bytes that the next call overwrites.
const char* HWFS_GetPath(HWFS* fs, int handle);
const char* HWFS_GetParentPath(HWFS* fs, int handle);
// Prints the tree below the handle's directory on the console (through wrintf without one).
// 0 or -1.
int HWFS_LS(HWFS* fs, int handle, const HWFS_Console* console);

// The maintenance console: nothing in the controller starts it.
struct HWFS_GUI {
  HWFS* fs;
  HWFS_Console console;
  int directory;  // handle of the current directory
  int file;       // handle of the open file, or -1
};
// Opens "/" as the current directory. 0; -1 with 19.
int HWFS_NewGUI(HWFS_GUI* gui, HWFS* fs, const HWFS_Console* console);
// Closes the console's handles; safe on a zeroed record and twice.
void HWFS_DisposeGUI(HWFS_GUI* gui);
// Runs one command line. 0 go on; 1 the console ends (q, quit, exit).
int HWFS_GUI_RunCommand(HWFS_GUI* gui, const char* line);
// Splits line in place into at most maxWords words at blanks; double quotes group blanks into
// a word and are removed. The number of words.
int HWFS_GUI_ParseWords(char* line, char** words, int maxWords);
