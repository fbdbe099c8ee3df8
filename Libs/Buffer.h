// Buffer: the one byte container of the controller. Every frame, message body, key file, HTTP
// exchange and file image is built and parsed in one. A buffer has a write position (where
// appended bytes go) and a read position (the next byte to consume), with big-endian appends,
// big-endian reads that report short data, writes at absolute offsets, cursor moves, searches
// and whole-file transfers.
//
// A buffer either wraps memory its caller owns (fixed capacity, never freed by the buffer;
// Buffer_Set) or owns memory taken through WAllocator (Buffer_Allocate), which may grow in
// steps of at least expandSize bytes when autoExpand is set. Growth replaces the block, so
// pointers into it (Buffer_GetReadPtr, Buffer_ReadString, Buffer_FindString) become invalid.
//
// Invariant: data <= readPtr <= writePtr = data + length <= data + size. Every bounds check is
// made without overflow (pos <= size && n <= size - pos), so offsets and lengths from outside
// can never move a position out of the block. Appends, absolute writes and typed reads either
// happen whole or leave the buffer as it was.
//
// Results: 0 success; typed reads 1 when the data runs short; absolute writes the bytes written
// or -1; other failures negative as listed per operation.
#pragma once

#include <cstdint>

struct ComValue;
struct ComID;

#define BUFFER_DEFAULT_EXPAND_SIZE 64

struct Buffer {
  uint8_t* data;          // first byte of the block; null after Buffer_Free
  uint32_t size;          // capacity in bytes
  uint8_t* writePtr;      // data + length
  uint8_t* readPtr;       // the next byte to read
  uint32_t length;        // bytes written
  uint32_t available;     // written bytes not yet read: length - (readPtr - data)
  uint8_t owned;          // 1 when the block was taken by Buffer_Allocate
  uint8_t autoExpand;     // 1 when appends and absolute writes may grow the block
  int32_t littleEndian;   // non-zero: 16/32/64-bit integer and float reads decode little-endian
  uint32_t expandSize;    // smallest growth step
};

// ---- Life cycle ----------------------------------------------------------------------------
// Wraps caller memory. 0; -2 when buf or memory is null.
int Buffer_Set(Buffer* buf, void* memory, uint32_t size);
// Takes size bytes through WAllocator. 0; -1 no memory (data is then null).
int Buffer_Allocate(Buffer* buf, uint32_t size, uint8_t autoExpand);
void Buffer_SetExandSize(Buffer* buf, uint32_t step);
// Grows the block by max(n, expandSize) bytes, keeping the written bytes and both offsets.
// 0; -2 the block is not owned; -1 no memory or the size would pass 2^32 - 1 (unchanged).
int Buffer_Expand(Buffer* buf, uint32_t n);
// Grows to at least capacity bytes; 0 when already large enough, else as Buffer_Expand.
int Buffer_ExpandTo(Buffer* buf, uint32_t capacity);
// Frees an owned block (wrapped memory is only forgotten); the record is then empty and may be
// set up again.
void Buffer_Free(Buffer* buf);
// Empties the buffer (the block is kept).
void Buffer_Reset(Buffer* buf);
// Makes every written byte unread again.
void Buffer_ResetRead(Buffer* buf);

// ---- Appending (0; -1 does not fit and may not grow, or growth failed) -----------------------
int Buffer_AddUInt8(Buffer* buf, uint8_t v);
int Buffer_AddInt8(Buffer* buf, int8_t v);
int Buffer_AddChar(Buffer* buf, char v);
int Buffer_AddUChar(Buffer* buf, unsigned char v);
int Buffer_AddBool(Buffer* buf, uint8_t v);  // the byte 1 when v is exactly 1, else 0
int Buffer_AddUInt16(Buffer* buf, uint16_t v);
int Buffer_AddInt16(Buffer* buf, int16_t v);
int Buffer_AddUInt32(Buffer* buf, uint32_t v);
int Buffer_AddInt32(Buffer* buf, int32_t v);
int Buffer_AddUInt64(Buffer* buf, uint64_t v);
int Buffer_AddInt64(Buffer* buf, int64_t v);
int Buffer_AddFloat(Buffer* buf, float v);
int Buffer_AddDouble(Buffer* buf, double v);
// 0; -1 full and not growable; -2 growth failed.
int Buffer_AddBuffer(Buffer* buf, const void* bytes, uint32_t len);
int Buffer_AddBuffer_Debug(Buffer* buf, const void* bytes, uint32_t len, int debug);
// The text and its NUL; as Buffer_AddBuffer.
int Buffer_AddString(Buffer* buf, const char* text);
int Buffer_AddString_Debug(Buffer* buf, const char* text, int debug);
// As many of the bytes as fit without growing; the number appended.
uint32_t Buffer_AddBufferFill(Buffer* buf, const void* bytes, uint32_t len);
// printf-formatted text; a NUL is written behind it but not counted. The characters appended;
// -1 formatting error; -2 the text and its NUL do not fit and the buffer may not grow; -3
// growth failed; -4 formatting error after growth.
int Buffer_Addsprintf(Buffer* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The wire form of a value: a type byte, then integers, FLOAT and DOUBLE big-endian, BOOL one
// byte (1 when the stored byte is 1, else 0), STRING at most 127 characters and a NUL (the
// caller's value is not changed), BUFFER a length byte and the bytes, UUID 16 bytes, E48ID and
// MAC 6 bytes, NONE and IP nothing (an IP value travels as its type byte alone; peers rely on
// it). All or nothing: 0; -1 does not fit and may not grow (or a fixed-width value could not
// grow); -2 growth failed for a STRING or BUFFER; -3 the type is beyond 17.
int Buffer_AddComValue(Buffer* buf, const ComValue* value);
// The 16-byte packed form; as Buffer_AddBuffer.
int Buffer_AddComID(Buffer* buf, const ComID* id);

// ---- Writing at an absolute offset -------------------------------------------------------------
// 0 when pos + width fits (growing the block first when autoExpand is set); -1 otherwise.
int Buffer_ValidateSize(Buffer* buf, uint32_t pos, uint32_t width);
// Each stores at data + pos; length and both positions stay, so a write beyond length fills
// bytes the caller counts later (Buffer_ForwardWrite). Results: the bytes written, or -1 when
// pos + width passes the block and it may not grow (or growth failed).
int Buffer_WriteUInt8(Buffer* buf, uint32_t pos, uint8_t v);
int Buffer_WriteInt8(Buffer* buf, uint32_t pos, int8_t v);
int Buffer_WriteChar(Buffer* buf, uint32_t pos, char v);
int Buffer_WriteUChar(Buffer* buf, uint32_t pos, unsigned char v);
int Buffer_WriteBool(Buffer* buf, uint32_t pos, uint8_t v);
int Buffer_WriteUInt16(Buffer* buf, uint32_t pos, uint16_t v);
int Buffer_WriteInt16(Buffer* buf, uint32_t pos, int16_t v);
int Buffer_WriteUInt32(Buffer* buf, uint32_t pos, uint32_t v);
int Buffer_WriteInt32(Buffer* buf, uint32_t pos, int32_t v);
int Buffer_WriteFloat(Buffer* buf, uint32_t pos, float v);
int Buffer_WriteUInt64(Buffer* buf, uint32_t pos, uint64_t v);
int Buffer_WriteInt64(Buffer* buf, uint32_t pos, int64_t v);
int Buffer_WriteDouble(Buffer* buf, uint32_t pos, double v);
// len / -1 (also -1 for a len beyond 2^31 - 1).
int Buffer_WriteBuffer(Buffer* buf, uint32_t pos, const void* bytes, uint32_t len);
// strlen + 1 / -1.
int Buffer_WriteString(Buffer* buf, uint32_t pos, const char* text);

// ---- Write-side cursor -----------------------------------------------------------------------
// Counts n bytes the caller placed at writePtr itself. 0; -1 when they pass the block.
int Buffer_ForwardWrite(Buffer* buf, uint32_t n);
// Drops the last n written bytes. 0; -1 when n > length. A read position inside the dropped
// bytes moves back to the new end.
int Buffer_ReverseWrite(Buffer* buf, uint32_t n);
uint32_t Buffer_GetWriteAddress(const Buffer* buf);
// Moves the written bytes n places up and zero-fills the first n (room for a header); the read
// offset stays. 0; -1 does not fit and may not grow; -2 growth failed.
int Buffer_PushDataForward(Buffer* buf, uint32_t n);

// ---- Read-side cursor ------------------------------------------------------------------------
uint8_t* Buffer_GetReadPtr(const Buffer* buf);
uint32_t Buffer_GetReadAddress(const Buffer* buf);
// 0; -1 before data; -2 beyond data + length (nothing changes on failure).
int Buffer_SetReadPtr(Buffer* buf, const uint8_t* pointer);
// 0; -2 when offset is beyond length (nothing changes).
int Buffer_SetReadAddress(Buffer* buf, uint32_t offset);
// Skips n unread bytes. 0; 1 when fewer are available (nothing changes).
int Buffer_ForwardRead(Buffer* buf, uint32_t n);
// Moves the read position back by n, but not before data. 0.
int Buffer_ReverseRead(Buffer* buf, uint32_t n);

// ---- Typed reads (0; 1 when fewer bytes are available than the width: nothing changes) -------
int Buffer_ReadUInt8(Buffer* buf, uint8_t* out);
int Buffer_ReadInt8(Buffer* buf, int8_t* out);
int Buffer_ReadBool(Buffer* buf, bool* out);  // true only for the byte 1
int Buffer_ReadUInt16(Buffer* buf, uint16_t* out);
int Buffer_ReadInt16(Buffer* buf, int16_t* out);
int Buffer_ReadUInt32(Buffer* buf, uint32_t* out);
int Buffer_ReadInt32(Buffer* buf, int32_t* out);
int Buffer_ReadUInt64(Buffer* buf, uint64_t* out);
int Buffer_ReadInt64(Buffer* buf, int64_t* out);
int Buffer_ReadFloat(Buffer* buf, float* out);
int Buffer_ReadDouble(Buffer* buf, double* out);  // always big-endian

// ---- Other reads -----------------------------------------------------------------------------
// Copies and consumes the smaller of len and available bytes; the number copied.
uint32_t Buffer_ReadBuffer(Buffer* buf, void* dst, uint32_t len);
// The same without consuming.
uint32_t Buffer_ReadBuffer_Peek(const Buffer* buf, void* dst, uint32_t len);
// Points text at the read position and consumes up to and including the first NUL. 0; 1 when
// the data ends without a NUL (everything is consumed and text is null).
int Buffer_ReadString(Buffer* buf, const char** text);
// Copies and consumes bytes until a NUL was copied (0), or the data ends or only room for a
// terminator is left (1; dst is NUL-terminated, the bytes copied stay consumed).
int Buffer_ReadStringBuffer(Buffer* buf, char* dst, uint32_t dstSize);
// Clears the value and reads its wire form. 0; -2 no byte available; otherwise as
// Buffer_LoadFromBuffer. On failure nothing is consumed and the value must not be used.
int Buffer_ReadComValue(Buffer* buf, ComValue* value);
// Reads the wire payload of the type already stored in the value and sets its size byte
// (bits / 8, a STRING characters + 1, a BUFFER its length byte). 0; -3 type beyond 17; 1 a
// numeric type is short; -1 a BOOL, STRING, UUID, E48ID or MAC payload is short, a STRING has
// no NUL within 129 bytes, or a BUFFER's length byte is missing or announces more than is
// available; -4 a BUFFER's length byte is above 129. On failure nothing is consumed.
int Buffer_LoadFromBuffer(Buffer* buf, ComValue* value);
// Consumes 16 bytes and unpacks them. 0; -1 fewer than 16 available (nothing consumed); -3 not
// a valid packed form (the 16 bytes stay consumed).
int Buffer_ReadComID(Buffer* buf, ComID* id);

// ---- Search, comparison, digest --------------------------------------------------------------
// Finds the text (without its NUL) in the unread bytes and moves the read position to it; the
// new read position, or null when absent (nothing changes).
uint8_t* Buffer_FindString(Buffer* buf, const char* text);
bool Buffer_EndsWith(const Buffer* buf, const void* bytes, uint32_t len);
// MD5 of the written bytes.
void Buffer_GetHash(const Buffer* buf, uint8_t digest16[16]);
// hex_printf of the written bytes.
void Buffer_Print(const Buffer* buf);

// ---- Files (paths are used as given) ---------------------------------------------------------
// Creates or truncates the file and writes the written bytes. 0; -1 not opened; -3 a write made
// no progress; -2 closing failed (reported in preference to -3).
int Buffer_WriteToFile(const Buffer* buf, const char* path);
// Appends the whole file (opened read-only) behind what the buffer holds. 0; -1 not opened; -3
// the size could not be taken, a read or an append failed, or fewer bytes were read than the
// file holds (the buffer is then as it was); -2 closing failed (reported in preference to -3).
int Buffer_ReadFromFile(Buffer* buf, const char* path);
