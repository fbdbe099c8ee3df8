// Feeds arbitrary board and endpoint input into the board firmware update client: heartbeat
// bodies, firmware-list documents and image files, each image then sent line by line with the
// board confirming every line, then verified.
//
// Record: kind (1 byte: 0 heartbeat, 1 list, 2 image file read in steps, else image in memory),
// the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "devices/Hardware.h"
#include "devices/ZorbelBootloaderClient.h"

namespace {

char g_folder[64];
HWInfo g_info;
ZorbelBootloaderClient* g_client;

void Remove() {
  if (chdir(g_folder) == 0) rmdir("HW");
  if (chdir("/") == 0) rmdir(g_folder);
}

void Message(const char* method, const uint8_t* body, size_t size) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
  m.method.type = ComValue_Type_STRING;
  ComValue_SetString(&m.method, method, 1);
  Buffer_AddBuffer(&m.body, body, (uint32_t)size);
  ZorbelBootloaderClient_MessageReceived(g_client, &m, 1000);
  ComMessage_Dispose(&m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  snprintf(g_folder, sizeof(g_folder), "/tmp/fuzz_bootloader_XXXXXX");
  if (!mkdtemp(g_folder) || chdir(g_folder) != 0) abort();
  atexit(Remove);
  if (ZorbelBootloaderClient_Initialize("HW", "https://127.0.0.1:1/VexaController/firmware2", nullptr, nullptr,
                                        &g_info, &g_client) != 0)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0];
  data++;
  size--;
  g_client->state = ZorbelBootloaderClient_State_Idle;
  if (kind == 0) {
    Message("Heartbeat", data, size);
    return 0;
  }
  if (kind == 1) {
    g_client->state = ZorbelBootloaderClient_State_GettingLatest;
    ZorbelBootloaderClient_ListReceived(g_client, (const char*)data, (uint32_t)size);
    return 0;
  }
  // The board's texts as an image could carry them, so a valid image gets through.
  snprintf(g_info.release, sizeof(g_info.release), "develop");
  snprintf(g_info.modelName, sizeof(g_info.modelName), "IOX");
  g_info.modelId = 4;
  g_info.beta = false;
  if (kind == 2) {
    // The image as a downloaded file, read and checked in steps by the Parse state.
    g_client->firmware = 7;
    g_client->failures = 0;
    g_client->retryAt = 0;
    const char* path = ZorbelBootloaderClient_GetOWFPath(g_client, &g_info);
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    g_client->state = ZorbelBootloaderClient_State_Parse;
    for (int i = 0; i < 1000 && g_client->state == ZorbelBootloaderClient_State_Parse; i++)
      ZorbelBootloaderClient_Work(g_client, 1000);
    remove(path);
    if (g_client->state != ZorbelBootloaderClient_State_Erase) return 0;
  } else {
    Buffer_Reset(&g_client->image);
    if (Buffer_AddBuffer(&g_client->image, data, (uint32_t)size) != 0) return 0;
    if (ZorbelBootloaderClient_CheckImage(g_client) != 0) return 0;
  }
  g_client->state = ZorbelBootloaderClient_State_Program;
  uint64_t now = 1000;
  for (int i = 0; i < 100000 && g_client->state != ZorbelBootloaderClient_State_Veryfing &&
                  g_client->state != ZorbelBootloaderClient_State_ERROR;
       i++) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_NONE, -1);
    ZorbelBootloaderClient_NextMessage(g_client, &m, now);
    ComMessage_Dispose(&m);
    if (g_client->state == ZorbelBootloaderClient_State_Programing) Message("Programmed", nullptr, 0);
    now += 1;
  }
  return 0;
}
