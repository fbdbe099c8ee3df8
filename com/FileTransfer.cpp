// Indirection to the file-transfer client, which lives with the cloud services and starts later
// than the modules that hand files to it.
#include "com/FileTransfer.h"

static FileTransfer_Ops s_ops = {};

void FileTransfer_SetOps(const FileTransfer_Ops* ops) { s_ops = ops ? *ops : FileTransfer_Ops{}; }

int FileTransfer_Open(const char* path, FileTransferFile** file) {
  if (!file) return -1;
  *file = nullptr;
  if (!s_ops.open || !path) return -1;
  if (s_ops.open(path, file) != 0 || !*file) {
    *file = nullptr;
    return -1;
  }
  return 0;
}

int FileTransfer_GetState(FileTransferFile* file) {
  return file && s_ops.state ? s_ops.state(file) : FileTransfer_State_Error;
}

float FileTransfer_GetProgress(FileTransferFile* file) { return file && s_ops.progress ? s_ops.progress(file) : 0.0f; }

const char* FileTransfer_GetURL(FileTransferFile* file) {
  const char* url = file && s_ops.url ? s_ops.url(file) : nullptr;
  return url ? url : "";
}

void FileTransfer_Close(FileTransferFile** file) {
  if (!file || !*file) return;
  if (s_ops.close) s_ops.close(file);
  *file = nullptr;
}
