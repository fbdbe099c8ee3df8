// The file-transfer client as its users see it: open a local file for upload to the cloud's
// file service, read the upload's state, progress and read URL, close the handle. The client
// itself registers its operations here when it starts; until then every open fails, so a
// service that hands out files answers as it does while the cloud is unreachable. Tests
// register a fake whose states they step.
#pragma once

#include <cstdint>

struct FileTransferFile;  // a handle on one transfer entry, owned by the client

// The entry states, numbered as the client reports them.
enum FileTransfer_State {
  FileTransfer_State_Init = 0,
  FileTransfer_State_NoLocalFile = 1,
  FileTransfer_State_Send = 2,
  FileTransfer_State_SendTimeout = 3,
  FileTransfer_State_SendRequested = 4,
  FileTransfer_State_SendAccepted = 5,
  FileTransfer_State_SendRejected = 6,
  FileTransfer_State_SendNotNeeded = 7,
  FileTransfer_State_Sending = 8,
  FileTransfer_State_Sent = 9,
  FileTransfer_State_Timeout = 10,
  FileTransfer_State_Failed = 11,
  FileTransfer_State_Restart = 12,
  FileTransfer_State_Error = 13,
  FileTransfer_State_Done = 14,
};

struct FileTransfer_Ops {
  // Finds or creates the entry for the local path and attaches a handle. 0; -1 failure.
  int (*open)(const char* path, FileTransferFile** file);
  int (*state)(FileTransferFile* file);
  float (*progress)(FileTransferFile* file);
  // "%s?key=%s": the file's URL with its read key, in a buffer the client owns.
  const char* (*url)(FileTransferFile* file);
  // Detaches the handle and empties the pointer.
  void (*close)(FileTransferFile** file);
};

// Installs the client's operations (copied); none removes them.
void FileTransfer_SetOps(const FileTransfer_Ops* ops);
// 0 and a handle; -1 no client or the client's failure.
int FileTransfer_Open(const char* path, FileTransferFile** file);
// The state; FileTransfer_State_Error without a handle or client.
int FileTransfer_GetState(FileTransferFile* file);
// The progress; 0 without a handle or client.
float FileTransfer_GetProgress(FileTransferFile* file);
// The read URL; "" without a handle or client.
const char* FileTransfer_GetURL(FileTransferFile* file);
// Safe with an empty pointer.
void FileTransfer_Close(FileTransferFile** file);
