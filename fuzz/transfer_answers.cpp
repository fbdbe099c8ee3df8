// The answers of the cloud's file-transfer and auth services over arbitrary bytes: the
// file-transfer answer always leads to one of its states, and a URL it keeps is clean text the
// upload and read URLs are built from without overrunning; the auth reply installs records only
// after they parsed, for a peer entry whose key files are written nowhere but "certs".
#include <cstdint>
#include <cstring>

#include "Libs/Buffer.h"
#include "com/AuthClient.h"
#include "com/ComMessage.h"
#include "com/vorpClient.h"

static void _Transfer(const uint8_t* data, size_t size) {
  vorpClientFile file{};
  ComMessage answer{};
  ComMessage_Initialize(&answer, ComMessage_Type_Response, -1);
  Buffer_AddBuffer(&answer.body, data, (uint32_t)size);
  uint32_t state = vorpClientFile_ReadAnswer(&file, &answer);
  if (state != vorpClientFile_State_SendAccepted && state != vorpClientFile_State_SendNotNeeded &&
      state != vorpClientFile_State_Failed)
    __builtin_trap();
  if (memchr(file.url, 0, sizeof(file.url)) == nullptr) __builtin_trap();
  char upload[VORPCLIENT_TEXT_CAPACITY + 64];
  vorpClientFile_UploadURL(&file, upload, sizeof(upload));
  vorpClientFile_GetURL(&file, 0);
  ComMessage_Dispose(&answer);
}

static void _Auth(const uint8_t* data, size_t size) {
  Auth_ClientKey* entry = nullptr;
  if (Auth_ClientKey_InitializePtr(nullptr, "bbbbbbbb-0000-4000-8000-00000000000b", 1, &entry) != 0) return;
  Buffer body{};
  Buffer_Allocate(&body, 16, 1);
  Buffer_AddBuffer(&body, data, (uint32_t)size);
  Auth_ClientKey_Install(entry, size > 0 && (data[0] & 1) ? 2 : 1, &body);
  Buffer_Free(&body);
  Auth_ClientKey_DisposePtr(&entry);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  _Transfer(data, size);
  _Auth(data, size);
  return 0;
}
