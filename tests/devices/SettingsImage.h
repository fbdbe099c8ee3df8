// A settings image for the block-store and file-system tests: "hardware.dat" in the test's
// working directory through FileEEPROM, with raw access to its bytes for planting damage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Libs/CRC.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Memory.h"
#include "devices/HardwareMemory.h"

class SettingsImage {
 public:
  static constexpr uint32_t kSize = 32768;

  SettingsImage() { Open(); }
  ~SettingsImage() { Close(); }

  void Open() {
    ASSERT_GE(FileEEPROM_Initialize(&image_, "hardware.dat"), 0);
    HardwareMemory_Initialize(&memory_, &image_, kSize, HardwareMemory_FileEEPROMRead, HardwareMemory_FileEEPROMWrite);
  }
  void Close() {
    HardwareMemory_Dispose(&memory_);
    FileEEPROM_Dispose(&image_);
  }

  HardwareMemory* memory() { return &memory_; }

  static uint64_t FileSize() {
    struct stat st;
    return stat("hardware.dat", &st) == 0 ? (uint64_t)st.st_size : 0;
  }

  std::vector<uint8_t> Raw(uint32_t offset, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    FileEEPROM_Read(&image_, offset, bytes.data(), length);
    return bytes;
  }
  void Poke(uint32_t offset, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(FileEEPROM_Write(&image_, offset, bytes.data(), (uint32_t)bytes.size()), (int64_t)bytes.size());
  }

  // A 64-byte block with the given header and payload, sealed with a correct check.
  static std::vector<uint8_t> Block(uint16_t magic, uint8_t flags, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> b(64, 0);
    Memory_WriteUInt16(b.data(), magic);
    b[2] = flags;
    if (!payload.empty()) memcpy(b.data() + 3, payload.data(), payload.size() < 59 ? payload.size() : 59);
    Memory_WriteUInt16(b.data() + 62, crc16(1337, b.data(), 62));
    return b;
  }
  void PutBlock(uint32_t index, const std::vector<uint8_t>& block) { Poke(index * 64, block); }
  // The payload of a block as the image holds it.
  std::vector<uint8_t> Payload(uint32_t index) {
    std::vector<uint8_t> b = Raw(index * 64, 64);
    return std::vector<uint8_t>(b.begin() + 3, b.begin() + 62);
  }
  void PutPayload(uint32_t index, const std::vector<uint8_t>& payload) {
    PutBlock(index, Block(0x5643, 5, payload));
  }

 private:
  FileEEPROM image_{};
  HardwareMemory memory_{};
};
