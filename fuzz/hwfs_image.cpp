// Mounts the board file system on an arbitrary settings image and works its two files the way
// the board link does: the settings record "device" and a peripheral definition. Whatever the
// image holds, nothing may hang, crash or touch bytes outside the 32768-byte image.
#include <cstdint>
#include <cstring>

#include "devices/HWFS.h"

namespace {

constexpr uint32_t kImageSize = 32768;
uint8_t g_image[kImageSize];

int ImageRead(void*, uint32_t offset, uint8_t* destination, uint32_t length) {
  if (offset > kImageSize || length > kImageSize - offset) __builtin_trap();
  memcpy(destination, g_image + offset, length);
  return 0;
}

int ImageWrite(void*, uint32_t offset, const uint8_t* source, uint32_t length) {
  if (offset > kImageSize || length > kImageSize - offset) __builtin_trap();
  memcpy(g_image + offset, source, length);
  return 0;
}

void Work(HWFS* fs, const char* path, const char* mode, uint8_t seed) {
  int h = HWFS_Open(fs, path, mode);
  if (h < 0) return;
  uint8_t buffer[300];
  memset(buffer, seed, sizeof(buffer));
  uint32_t length = 1 + seed % sizeof(buffer);
  if (HWFS_Read(fs, h, buffer, length) > (int)length) __builtin_trap();
  HWFS_Write(fs, h, buffer, length);
  HWFS_Seek(fs, h, -(int32_t)(seed % 64));
  HWFS_Fill(fs, h, seed, seed % 120);
  HWFS_GetBlockByIndex(fs, h, seed % 16, seed & 1);
  HWFS_GetPath(fs, h);
  if (seed & 2) HWFS_Delete(fs, h);
  HWFS_Close(fs, h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memset(g_image, 0, sizeof(g_image));
  memcpy(g_image, data, size < kImageSize ? size : kImageSize);
  uint8_t seed = size > kImageSize ? data[kImageSize] : (size ? data[0] : 0);
  HardwareMemory memory;
  HardwareMemory_Initialize(&memory, nullptr, kImageSize, ImageRead, ImageWrite);
  HWFS fs;
  if (HWFS_Initialize(&fs, &memory) == 0) {
    Work(&fs, "device", "r", seed);
    Work(&fs, "/PIO/0.pio", "r", seed);
    Work(&fs, "/PIO/0.pio", "a", seed);
    Work(&fs, "device", "w", seed);
    Work(&fs, "/PIO/0.pio", "w", (uint8_t)(seed + 1));
    Work(&fs, "/PIO", "d", seed);
    HardwareMemory_CountFreeBlocks(&memory);
  }
  HWFS_Dispose(&fs);
  HardwareMemory_Dispose(&memory);
  return 0;
}
