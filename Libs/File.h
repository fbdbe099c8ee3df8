// Files: C-stream helpers and path operations. Every path is mapped with Folder_GetFullPath;
// a path the mapping refuses fails like a file that cannot be opened. Streams are opened
// close-on-exec. Files whose base name begins with the device's own identifier text or with
// the authentication server's identifier are never removed by File_Remove.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// A FILE closed once, when its owner goes (the close result is not wanted: use fclose where
// it matters, after release()).
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// The authentication server's identifier; its public key file lies in the folder "certs".
#define FILE_AUTH_SERVER_ID "53455256-0000-0000-0000-ff2a05746b16"

// Registers the device's own identifier text (the ComID text, 36 characters), which the core
// knows; until then only the authentication server's files are protected. Empty: none.
void File_SetDeviceIdText(const char* idText);
// True when File_Remove keeps path: its base name (after normalising slashes) begins with a
// protected identifier.
bool File_IsProtected(const char* path);

// Opens the mapped path with a C open mode. 0 and *out, or -1.
int File_Open(FILE** out, const char* path, const char* mode);
// Flushes and closes. 0, or -1 (also for no stream).
int File_Close(FILE* f);
// Sets the stream position. 0 or -1.
int File_SetPosition(FILE* f, uint64_t position);
// The file length; the position is left at the start. -1 when it cannot be had.
int64_t File_GetSize(FILE* f);
// Reads up to count bytes: the number read, 0 at the end of the file.
size_t File_Read(FILE* f, void* buffer, size_t count);
// Reads from the start up to min(length, capacity) bytes: the number read (a read that
// returns nothing ends early); 0 for an empty file; 1 when no buffer is given; -1 when the
// length cannot be had.
int64_t File_ReadAll(FILE* f, void* buffer, size_t capacity);
// The whole file in a new WAllocator block with a NUL after the content (release with
// WAllocator_Free); none when it cannot be opened, memory runs out or the read is short.
char* File_LoadString(const char* path);
char* File_ReadPathToString(const char* path);
// Writes until all count bytes are written: count, or -1 when a write writes nothing or fails.
int64_t File_WriteAll(FILE* f, const void* data, size_t count);
// Renames the mapped paths (logged). 0, or -1 (logged with the system's error text).
int File_Rename(const char* from, const char* to);
int File_Move(const char* from, const char* to);
// Copies source over destination through a temporary file; the former destination stays as
// "<destination>.tmp". 0; -1 source not opened; -2 destination not created; -3 a write failed;
// -4 a read failed. On failure the destination is as it was.
int File_Copy(const char* source, const char* destination);
// Removes the mapped path unless it is protected. 0 removed; 1 preserved; -1 failed.
int File_Remove(const char* path);
// The virtual devices' own remove: takes only a path "virtual/<name>" whose name passes
// Folder_IsSafeName, and removes it whatever identifier the name begins with. The identifier
// protection above is meant for key files; a virtual device named by the device's own
// identifier must still be able to drop its staged data. 0 removed; -1 refused or failed.
int File_RemoveVirtual(const char* path);
// 1 when the status query on the mapped path succeeds, else 0.
int File_Exist(const char* path);
// Moves a broken file aside under the first free name of badPath, badPath.1, ... badPath.9, so
// a new copy never replaces an older one. 0 with the name used in kept (when given); -1 every
// name is taken or the rename failed (the file stays where it was).
#define FILE_KEEP_ASIDE_MAX 10
int File_KeepAside(const char* path, const char* badPath, char* kept, size_t keptSize);
// The file a write of path replaces: the mapped path itself, or, when it is a symbolic link, the
// path at the end of its chain of links (at most FILE_LINK_HOPS; a relative link text is taken
// from the link's own folder; the last path need not exist). 0 and out; -1 a loop, too many
// links, a path longer than outSize or an unreadable link (out empty).
#define FILE_LINK_HOPS 16
int File_ResolveLinks(const char* path, char* out, size_t outSize);
// Whether a file the controller keeps at path may be read and replaced through the links that
// path is: a link into the key folder "certs" of the working directory, or to a file another
// user owns, would let the controller's own writes (defaults, kept-aside copies, an image)
// destroy what is not its own. 0 path is no link, or its links lead to a file of this user (or
// to nothing yet) outside the key folder; -1 links that cannot be followed; -2 a link into the
// key folder; -3 a link to a file another user owns.
#define FILE_LINK_UNFOLLOWABLE -1
#define FILE_LINK_INTO_KEYS -2
#define FILE_LINK_FOREIGN -3
int File_CheckLinkedTarget(const char* path);
// The length of the file, or 0 when it cannot be opened.
uint64_t File_Size(const char* path);
// Writes text without its NUL: appended (append 1) or replacing the file whole (otherwise).
// 0; -1 the file cannot be opened; -2 not all bytes were written.
int File_WriteStringToPath(const char* path, const char* text, int append);
// Writes text with its NUL: length + 1, or -1 (also for no text).
int64_t File_WriteString(FILE* f, const char* text);
// Reads up to count bytes into buffer (count + 1 bytes) and terminates them: the number read,
// or -1 when nothing was read or no buffer is given.
int64_t File_ReadString(FILE* f, char* buffer, size_t count);
// MD5 of the whole file: of stream when given (its position is restored), else of path opened
// read-only. 0; -1 neither given; -2 path not opened; -3 cannot seek to the start; -5 a read
// failed.
int File_Hash(FILE* stream, const char* path, uint8_t digest[16]);
// MD5 of the open file against the 32 hex digits of expectedHex or, without a text, against
// expected: 0 equal, else the difference of the first differing bytes; -1 when the file cannot
// be hashed or the text holds no 16 bytes of hex.
int File_Validate(FILE* f, const uint8_t expected[16], const char* expectedHex);

// One value, big-endian (IEEE bits for the floating types): the number of bytes, or -1.
int File_WriteUInt8(FILE* f, uint8_t v);
int File_WriteUInt16(FILE* f, uint16_t v);
int File_WriteUInt32(FILE* f, uint32_t v);
int File_WriteUInt64(FILE* f, uint64_t v);
int File_WriteInt8(FILE* f, int8_t v);
int File_WriteInt16(FILE* f, int16_t v);
int File_WriteInt32(FILE* f, int32_t v);
int File_WriteInt64(FILE* f, int64_t v);
int File_WriteFloat(FILE* f, float v);
int File_WriteDouble(FILE* f, double v);
int File_ReadUInt8(FILE* f, uint8_t* out);
int File_ReadUInt16(FILE* f, uint16_t* out);
int File_ReadUInt32(FILE* f, uint32_t* out);
int File_ReadUInt64(FILE* f, uint64_t* out);
int File_ReadInt8(FILE* f, int8_t* out);
int File_ReadInt16(FILE* f, int16_t* out);
int File_ReadInt32(FILE* f, int32_t* out);
int File_ReadInt64(FILE* f, int64_t* out);
int File_ReadFloat(FILE* f, float* out);
int File_ReadDouble(FILE* f, double* out);

// Sets the mapped file's permissions to 0700. 0 or -1.
int File_Executable(const char* path);
