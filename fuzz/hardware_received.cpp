// Feeds arbitrary value, "Device", "Peripheral" and "Firmware" bodies from the board into the I/O
// board's link object (master, three peripherals, a settings image in memory), then lets it work,
// so that adopted records and definitions are saved, configured and sent again.
//
// Record: kind (1 byte: 0 value, 1 "Device", 2 "Peripheral", 3 "Firmware", else another method),
// message type (1), body length (1), body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Libs/SystemTime.h"
#include "devices/HWFS.h"
#include "devices/Hardware.h"
#include "devices/HardwareMemory.h"

namespace {

constexpr uint32_t kImage = 32768;
uint8_t g_image[kImage];
// A settings image with a fresh file system on it, made once: formatting is a third of a run.
uint8_t g_formatted[kImage];
uint64_t g_now = 1000000;
uint64_t Clock() { return g_now; }

int ImageRead(void*, uint32_t offset, uint8_t* destination, uint32_t length) {
  if (offset > kImage || length > kImage - offset) return -1;
  memcpy(destination, g_image + offset, length);
  return 0;
}
int ImageWrite(void*, uint32_t offset, const uint8_t* source, uint32_t length) {
  if (offset > kImage || length > kImage - offset) return -1;
  memcpy(g_image + offset, source, length);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  SystemTime_SetSources(Clock, Clock);
  HardwareMemory memory{};
  HardwareMemory_Initialize(&memory, nullptr, kImage, ImageRead, ImageWrite);
  HWFS fs{};
  HWFS_Initialize(&fs, &memory);
  HWFS_Dispose(&fs);
  HardwareMemory_Dispose(&memory);
  memcpy(g_formatted, g_image, kImage);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memcpy(g_image, g_formatted, kImage);
  HardwareMemory memory{};
  HardwareMemory_Initialize(&memory, nullptr, kImage, ImageRead, ImageWrite);
  HWFS fs{};
  HWFS_Initialize(&fs, &memory);
  Hardware hw;
  if (Hardware_Initialize(&hw, Hardware_ROLE_MASTER, nullptr, &fs) == 0) {
    hw.settings.peripherals = 3;
    Hardware_ConfigurePeripherals(&hw);
    size_t at = 0;
    while (size - at >= 3) {
      uint8_t kind = data[at], type = data[at + 1], length = data[at + 2];
      if (length > size - at - 3) break;
      // Exactly the record's bytes: anything read beyond them is caught by the sanitizer.
      std::vector<uint8_t> body(data + at + 3, data + at + 3 + length);
      if (body.empty()) body.reserve(1);
      ComMessage m;
      ComMessage_Clear(&m);
      m.type = (ComMessage_Type)(type % 14);
      static const char* const kMethods[] = {nullptr, "Device", "Peripheral", "Firmware", "Other"};
      const char* method = kMethods[kind < 4 ? kind : 4];
      if (method) ComMessage_SetMethodString(&m, method);
      Buffer_Set(&m.body, body.data(), length);
      Buffer_ForwardWrite(&m.body, length);
      Hardware_MessageReceived(&hw, &m, g_now);
      g_now += 50;
      Hardware_Work(&hw, g_now);
      at += 3 + length;
    }
    for (int i = 0; i < 3; i++) {
      g_now += 7000;
      Hardware_Work(&hw, g_now);
    }
  }
  Hardware_Dispose(&hw);
  HWFS_Dispose(&fs);
  HardwareMemory_Dispose(&memory);
  return 0;
}
