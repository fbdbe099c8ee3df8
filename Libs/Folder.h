// Folders and the one path mapping. Every file and folder path of the system passes through
// Folder_GetFullPath, which joins it to the base prefix (empty) and collapses runs of "/".
// Names that come from outside (a peer, a document, a request, a board) enter a path only
// through Folder_JoinChecked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/tinydir.h"

#define FOLDER_BUFFER_SIZE 1024
// Folder_RemoveAll and Folder_Copy descend at most this many levels.
#define FOLDER_MAX_DEPTH 32
// Folders are created 0755; a folder named "certs" (the key folder) 0700.
#define FOLDER_MODE 0755
#define FOLDER_PRIVATE_MODE 0700
#define FOLDER_PRIVATE_NAME "certs"

// The result of Folder_GetFullPath; the next call overwrites it.
extern char g_FolderBuffer[FOLDER_BUFFER_SIZE];

// Maps path into g_FolderBuffer (base prefix + path, runs of "/" made one) and returns it.
// No path: the buffer as it is (the previous result). A result that would not fit in 1023
// characters is refused: nullptr, and the buffer is left empty.
char* Folder_GetFullPath(const char* path);
// Collapses runs of "/" in the current content of g_FolderBuffer.
void Folder_RemoveDoubleSlashes(void);

// True for a name that may stand in a path: non-empty, only [A-Za-z0-9._-], no "..", not ".".
bool Folder_IsSafeName(const char* name);
// out = folder "/" name suffix (folder and suffix may be none; no folder: name suffix).
// 0; -1 name not safe; -2 no output or the result does not fit in outSize.
int Folder_JoinChecked(char* out, size_t outSize, const char* folder, const char* name, const char* suffix);

// _Folder_Create and logs "Folder_Create(%s): %i".
int Folder_Create(const char* path);
// Creates the mapped folder: 0 created, 1 a folder exists already, -1 failed (logged), also
// when a relative path or one of its folders is a symbolic link (refused, not followed).
int _Folder_Create(const char* path);
// True when the mapped folder can be opened as a directory.
bool Folder_Exists(const char* path);
// True when a relative mapped path passes through a symbolic link: one of its folders, or
// (last true) the path itself, is a link. Absolute paths name their place themselves: false.
bool Folder_HasLink(const char* path, bool last);
// True when the mapped path is a real folder: a directory, neither it nor a folder above it a
// symbolic link (the key folder "certs" must be one before a key is read or written there).
bool Folder_IsReal(const char* path);
// Removes the folder's contents, then the folder: 0; 1 a protected file was kept (so was the
// folder); -1 the contents could not be removed (too deep, or a symbolic link given);
// -2 the folder itself could not be removed.
int Folder_Remove(const char* path);
// Removes every entry of the folder: files (and symbolic links, never followed) with
// File_Remove, sub-folders with Folder_Remove. 0; 1 a protected file was kept; -1 nesting
// deeper than FOLDER_MAX_DEPTH. A folder that cannot be opened gives 0.
int Folder_RemoveAll(const char* path);
// 1 when the folder holds nothing but "." and "..", also when it cannot be opened; else 0.
int Folder_isEmpty(const char* path);
// Creates every folder along the mapped path. -1 for an empty path, else 0.
int Folder_CreateRecursive(const char* path);
// rename of the paths as given. 0 or -1.
int Folder_Rename(const char* from, const char* to);
int Folder_Move(const char* from, const char* to);
// Creates to, copies every file (File_Copy) and sub-folder of from into it.
// 0; -1 a folder not created; -2 a sub-folder copy failed (or too deep); -3 a file copy failed.
int Folder_Copy(const char* from, const char* to);

// One entry of a folder walk.
struct FolderItem {
  tinydir_entry entry;
  uint8_t isFolder;
  char* itemPath;  // into entry.path, past one leading "/"
  char* itemName;  // entry.name
};

// tinydir_open of the mapped path: 0 or -1.
int Folder_Open(tinydir_cursor* dir, const char* path);
int32_t Folder_HasNext(const tinydir_cursor* dir);
// tinydir_readfile into item: 0 or -1.
int Folder_ReadItem(const tinydir_cursor* dir, FolderItem* item);
int Folder_Next(tinydir_cursor* dir);
void Folder_Close(tinydir_cursor* dir);
