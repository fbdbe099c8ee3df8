// The serial device network on arbitrary input: the first byte picks what the rest is, the body
// of a "Peripheral" or "Heartbeat" message to a field device, the body of a "Bind" to a listening
// network (with the message's source taken from the input's front as a value in wire form), or
// the text of a device file that a new device loads. A device turn follows every message. Runs
// in a private folder; the devices and files a "Bind" or a file made are dropped again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/Buffer.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "com/ComMessage.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "devices/Kestrix.h"
#include "devices/KestrixDevice.h"
#include "tests/support/VirtualCloud.h"

namespace {

char s_folder[64];
char s_previous[4096];
VirtualCloud s_cloud;
Kestrix* s_network = nullptr;
KestrixDevice* s_device = nullptr;
uint64_t s_now = 1000;

void RemoveFolder() {
  if (!s_folder[0] || chdir(s_folder) != 0) return;
  Folder_RemoveAll(KESTRIX_FOLDER);
  rmdir(KESTRIX_FOLDER);
  if (chdir("/") == 0) rmdir(s_folder);
}

KestrixDevice_Description Description() {
  KestrixDevice_Description d = {};
  d.mode = KESTRIXDEVICE_MODE_MASTER;
  ComValue_Parse("STRING(process)", &d.function);
  ComValue_Parse("UI8(1)", &d.channel);
  ComValue_Parse("UUID(4b455354-0000-0000-0000-0a0b0c0d0e0f)", &d.remote);
  return d;
}

bool Setup() {
  if (s_folder[0]) return s_network && s_device;
  snprintf(s_folder, sizeof(s_folder), "%s/fuzz_kestrix_XXXXXX", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (!mkdtemp(s_folder) || !getcwd(s_previous, sizeof(s_previous)) || chdir(s_folder) != 0) return false;
  atexit(RemoveFolder);
  if (!freopen("/dev/null", "w", stdout)) return false;
  StateMachineWorker_Initialize();
  if (!s_cloud.Open()) return false;
  if (Kestrix_InitializePtr(KESTRIX_FOLDER, "/nonexistent-port", &s_network) != 0) return false;
  KestrixDevice_Description d = Description();
  if (KestrixDevice_InitializePtr(s_cloud.core, KESTRIX_FOLDER "/device.json", &d, &s_device) != 0) return false;
  return true;
}

void Message(ComMessage* m, ComMessage_Type type, const char* method, const uint8_t* body, size_t n) {
  ComMessage_Initialize(m, type, (int32_t)n + 1);
  ComMessage_SetMethodString(m, method);
  Buffer_AddBuffer(&m->body, body, (uint32_t)n);
}

int OneInput(const uint8_t* data, size_t size);

}  // namespace

// The input runs in the private folder; the fuzzer's own working directory is restored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  if (s_folder[0] && chdir(s_folder) != 0) return 0;
  if (Setup()) OneInput(data, size);
  if (s_previous[0] && chdir(s_previous) != 0) abort();
  return 0;
}

namespace {

int OneInput(const uint8_t* data, size_t size) {
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  ComMessage m;
  s_now += 700;
  switch (data[0] % 4) {
    case 0:
      Message(&m, ComMessage_Type_UnAck, "Peripheral", body, n);
      KestrixDevice_MessageReceived(s_device, &m, s_now);
      ComMessage_Dispose(&m);
      KestrixDevice_Work(s_device, s_now);
      // Peripherals a message made go again, so the device does not fill up across inputs.
      if (s_device->peripherals.count > 8) {
        KestrixDevice_DisposePtr(&s_device);
        KestrixDevice_Description d = Description();
        KestrixDevice_InitializePtr(s_cloud.core, KESTRIX_FOLDER "/device.json", &d, &s_device);
      }
      break;
    case 1:
      Message(&m, data[0] & 4 ? ComMessage_Type_Request : ComMessage_Type_UnAck, "Heartbeat", body, n);
      KestrixDevice_MessageReceived(s_device, &m, s_now);
      ComMessage_Dispose(&m);
      break;
    case 2: {
      Buffer front;
      Buffer_Set(&front, const_cast<uint8_t*>(body), (uint32_t)n);
      Buffer_ForwardWrite(&front, (uint32_t)n);
      ComValue source;
      ComValue_Clear(&source);
      if (Buffer_ReadComValue(&front, &source) != 0) break;
      size_t used = n - front.available;
      Message(&m, ComMessage_Type_Request, "Bind", body + used, n - used);
      m.src = source;
      Kestrix_ListenForDevices(s_network, 1000000);
      Kestrix_MessageReceived(s_network, &m, SystemMonotonicMS(nullptr));
      ComMessage_Dispose(&m);
      while (auto* d = (KestrixDevice*)LinkedList_RemoveFirst(&s_network->devices)) KestrixDevice_DisposePtr(&d);
      Folder_RemoveAll(KESTRIX_FOLDER);
      Folder_Create(KESTRIX_FOLDER);
      break;
    }
    default: {
      FILE* f = fopen(KESTRIX_FOLDER "/loaded.json", "wb");
      if (!f) break;
      fwrite(body, 1, n, f);
      fclose(f);
      KestrixDevice* d = nullptr;
      KestrixDevice_Description description = Description();
      if (KestrixDevice_InitializePtr(s_cloud.core, KESTRIX_FOLDER "/loaded.json", &description, &d) == 0) {
        KestrixDevice_Work(d, s_now);
        KestrixDevice_DisposePtr(&d);
      }
      remove(KESTRIX_FOLDER "/loaded.json");
      break;
    }
  }
  s_cloud.Drain(s_now);
  return 0;
}

}  // namespace
