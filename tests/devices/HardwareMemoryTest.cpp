#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Libs/CRC.h"
#include "Libs/FileEEPROM.h"
#include "devices/HardwareMemory.h"
#include "tests/devices/SettingsImage.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestFiles.h"

namespace {

uint16_t StoredCheck(const std::vector<uint8_t>& block) { return (uint16_t)(block[62] << 8 | block[63]); }

TEST(HardwareMemoryCheck, SeedLeavesOnlyItsBitsAndGivesTheDocumentedValues) {
  struct Case {
    const char* what;
    std::vector<uint8_t> first3;  // bytes 0-2, the rest of bytes 0-61 zero
    uint16_t check;
  } cases[] = {
      {"cleared block", {0x56, 0x43, 0x01}, 0x0419},
      {"used block, zero payload", {0x56, 0x43, 0x05}, 0x0009},
      {"all-zero block", {0x00, 0x00, 0x00}, 0x0409},
  };
  for (const Case& c : cases) {
    uint8_t b[62] = {0};
    memcpy(b, c.first3.data(), 3);
    EXPECT_EQ(crc16(1337, b, 62), c.check) << c.what;
  }
}

TEST(HardwareMemoryCheck, StoredBlocksCarryTheirCheck) {
  SettingsImage image;
  HardwareMemory* m = image.memory();
  ASSERT_EQ(HardwareMemory_ClearBlock(m, 7), 0);
  EXPECT_EQ(StoredCheck(image.Raw(7 * 64, 64)), 0x0419);
  HardwareMemory_GetWriteBuffer(m);
  ASSERT_EQ(HardwareMemory_WriteBlock(m, 8), 0);
  EXPECT_EQ(StoredCheck(image.Raw(8 * 64, 64)), 0x0009);
  EXPECT_EQ(image.Raw(8 * 64, 3), (std::vector<uint8_t>{0x56, 0x43, 0x05}));
}

TEST(HardwareMemoryRead, CodesComeInTheirOrder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> block;  // empty: leave the image short
    uint32_t index;
    int result;
  } cases[] = {
      {"index at the block count", SettingsImage::Block(0x5643, 5), 512, -6},
      {"index past the block count", SettingsImage::Block(0x5643, 5), 70000, -6},
      {"nothing stored there", {}, 3, -1},
      {"all-zero block", std::vector<uint8_t>(64, 0), 3, -3},
      {"wrong magic and a broken check", {0x12, 0x34, 0x02}, 3, -3},
      {"wrong magic", SettingsImage::Block(0x1234, 0x02), 3, -5},
      {"format bits 00", SettingsImage::Block(0x5643, 0x04), 3, -4},
      {"format bits 10 and the bad bit", SettingsImage::Block(0x5643, 0x0E), 3, -4},
      {"format bits 11", SettingsImage::Block(0x5643, 0x07), 3, -4},
      {"bad bit on a free block", SettingsImage::Block(0x5643, 0x09), 3, -8},
      {"bad bit on a used block", SettingsImage::Block(0x5643, 0x0D), 3, -8},
      {"valid free block", SettingsImage::Block(0x5643, 0x01), 3, -7},
      {"valid used block", SettingsImage::Block(0x5643, 0x05, {1, 2, 3}), 3, 0},
  };
  for (const Case& c : cases) {
    remove("hardware.dat");
    SettingsImage image;
    std::vector<uint8_t> block = c.block;
    if (!block.empty()) {
      block.resize(64, 0);
      image.PutBlock(3, block);
    }
    uint8_t* payload = nullptr;
    EXPECT_EQ(HardwareMemory_ReadBlock(image.memory(), c.index, &payload), c.result) << c.what;
    if (c.result == 0) {
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(payload[0], 1);
      EXPECT_EQ(payload[2], 3);
    }
  }
}

TEST(HardwareMemoryRead, ChangingOnePayloadByteBreaksTheCheck) {
  SettingsImage image;
  uint8_t* p = HardwareMemory_GetWriteBuffer(image.memory());
  p[10] = 0x42;
  ASSERT_EQ(HardwareMemory_WriteBlock(image.memory(), 20), 0);
  image.Poke(20 * 64 + 3 + 10, {0x43});
  EXPECT_EQ(HardwareMemory_ReadBlock(image.memory(), 20, nullptr), -3);
}

TEST(HardwareMemoryRead, ShortImageReadsUntilWritten) {
  SettingsImage image;
  image.Poke(0, std::vector<uint8_t>(100, 0));  // ends inside block 1
  EXPECT_EQ(HardwareMemory_ReadBlock(image.memory(), 1, nullptr), -1);
  HardwareMemory_Header h{};
  EXPECT_EQ(HardwareMemory_ReadBlockHeader(image.memory(), 2, &h), -1);
  ASSERT_EQ(HardwareMemory_ClearBlock(image.memory(), 1), 0);
  EXPECT_EQ(HardwareMemory_ReadBlock(image.memory(), 1, nullptr), -7);
}

TEST(HardwareMemoryFormat, EmptyImageBecomesFreeBlocks) {
  SettingsImage image;
  HardwareMemory* m = image.memory();
  EXPECT_EQ(HardwareMemory_ReadBlock(m, 0, nullptr), -1);
  ASSERT_EQ(HardwareMemory_Format(m), 0);
  EXPECT_EQ(SettingsImage::FileSize(), 32768u);
  for (uint32_t i = 0; i < m->blockCount; i++) ASSERT_EQ(HardwareMemory_ReadBlock(m, i, nullptr), -7) << i;
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(m), 512u);
}

TEST(HardwareMemoryWrite, IndexesOutsideTheImageAreRefused) {
  SettingsImage image;
  HardwareMemory* m = image.memory();
  ASSERT_EQ(HardwareMemory_Format(m), 0);
  for (uint32_t index : {512u, 600u, 65535u, 0xFFFFFFFFu}) {
    HardwareMemory_GetWriteBuffer(m);
    EXPECT_EQ(HardwareMemory_WriteBlock(m, index), -6) << index;
    EXPECT_EQ(HardwareMemory_ClearBlock(m, index), -6) << index;
  }
  EXPECT_EQ(SettingsImage::FileSize(), 32768u);
}

// Image operations over memory that can be told to fail or to corrupt what they store.
struct FaultyImage {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(32768, 0);
  bool failWrites = false;
  bool corruptWrites = false;
  static int Read(void* c, uint32_t offset, uint8_t* d, uint32_t n) {
    auto* f = (FaultyImage*)c;
    memcpy(d, f->bytes.data() + offset, n);
    return 0;
  }
  static int Write(void* c, uint32_t offset, const uint8_t* s, uint32_t n) {
    auto* f = (FaultyImage*)c;
    if (f->failWrites) return -3;
    memcpy(f->bytes.data() + offset, s, n);
    if (f->corruptWrites) f->bytes[offset + 30] ^= 0x01;
    return 0;
  }
};

TEST(HardwareMemoryWrite, FailedWriteAndFailedVerifyAreReported) {
  FaultyImage f;
  HardwareMemory m;
  HardwareMemory_Initialize(&m, &f, 32768, FaultyImage::Read, FaultyImage::Write);
  f.failWrites = true;
  HardwareMemory_GetWriteBuffer(&m);
  EXPECT_EQ(HardwareMemory_WriteBlock(&m, 5), -2);
  EXPECT_EQ(HardwareMemory_ClearBlock(&m, 5), -2);
  f.failWrites = false;
  f.corruptWrites = true;
  HardwareMemory_GetWriteBuffer(&m);
  EXPECT_EQ(HardwareMemory_WriteBlock(&m, 5), -10);
  EXPECT_EQ(HardwareMemory_ClearBlock(&m, 6), 0);  // no read-back for a clear
  HardwareMemory_Dispose(&m);
  HardwareMemory_Dispose(&m);
}

TEST(HardwareMemoryFree, SearchWrapsAndSkipsUsedAndBadBlocks) {
  FaultyImage f;
  HardwareMemory m;
  HardwareMemory_Initialize(&m, &f, 32768, FaultyImage::Read, FaultyImage::Write);
  // Every block used, except where a case makes one free or bad.
  auto fill = [&](int freeBlock, int badBlock) {
    for (uint32_t i = 0; i < 512; i++) f.bytes[i * 64 + 2] = 0x05;
    if (freeBlock >= 0) f.bytes[freeBlock * 64 + 2] = 0x01;
    if (badBlock >= 0) f.bytes[badBlock * 64 + 2] = 0x09;
  };
  struct Case {
    int freeBlock, badBlock;
    uint16_t start, found;
    uint32_t count;
  } cases[] = {
      {3, -1, 5, 3, 1},      // wraps past the end to block 1
      {3, -1, 3, 3, 1},      // the start itself
      {3, -1, 0, 3, 1},      // 0 counts as 1
      {3, -1, 600, 3, 1},    // beyond the count scans 1..511
      {511, -1, 4, 511, 1},  // the last block
      {0, -1, 1, 0, 1},      // block 0 is counted but never handed out
      {-1, 3, 1, 0, 0},      // a bad block is neither free nor counted
      {-1, -1, 9, 0, 0},     // none after one pass
  };
  for (const Case& c : cases) {
    fill(c.freeBlock, c.badBlock);
    EXPECT_EQ(HardwareMemory_GetFreeBlock(&m, c.start), c.found) << c.freeBlock << " from " << c.start;
    EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m), c.count) << c.freeBlock;
  }
  // An all-zero header counts as free; magic and check are not consulted.
  fill(-1, -1);
  memset(f.bytes.data() + 40 * 64, 0, 64);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&m, 1), 40);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&m), 1u);
}

TEST(HardwareMemoryFree, UnreadableHeadersArePassedOver) {
  SettingsImage image;
  image.Poke(0, std::vector<uint8_t>(64 * 10, 0));  // blocks 0-9 readable and free, 10+ missing
  CaptureStdout();
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(image.memory()), 10u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(image.memory(), 11), 1);
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("HardwareMemory_ReadBlockHeader: -1"), std::string::npos);
}

TEST(HardwareMemoryLife, PtrPairAndDisposeAreSafe) {
  HardwareMemory* m = nullptr;
  ASSERT_EQ(HardwareMemory_InitializePtr(nullptr, 32768, HardwareMemory_FileEEPROMRead, HardwareMemory_FileEEPROMWrite, &m), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->blockCount, 512u);
  HardwareMemory_DisposePtr(&m);
  EXPECT_EQ(m, nullptr);
  HardwareMemory_DisposePtr(&m);
  HardwareMemory zeroed{};
  HardwareMemory_Dispose(&zeroed);
  HardwareMemory_Dispose(&zeroed);
  EXPECT_EQ(HardwareMemory_ReadBlock(&zeroed, 0, nullptr), -6);
}

}  // namespace

// ---- The image in memory ------------------------------------------------------------------------

namespace {

// "hardware.dat" with a known beginning, the image in memory in front of it.
class HardwareImageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> start(128);
    for (size_t i = 0; i < start.size(); i++) start[i] = (uint8_t)(i + 1);
    FILE* f = fopen("hardware.dat", "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(start.data(), 1, start.size(), f), start.size());
    fclose(f);
    ASSERT_EQ(FileEEPROM_Initialize(&file, "hardware.dat"), 0);
    ASSERT_EQ(HardwareImage_Initialize(&image, &file, 32768), 0);
  }
  void TearDown() override {
    HardwareImage_Dispose(&image);
    FileEEPROM_Dispose(&file);
  }
  static std::vector<uint8_t> OnDisk(uint32_t offset, uint32_t length) {
    std::vector<uint8_t> bytes(length, 0);
    FILE* f = fopen("hardware.dat", "rb");
    if (!f) return {};
    fseek(f, offset, SEEK_SET);
    size_t n = fread(bytes.data(), 1, length, f);
    fclose(f);
    bytes.resize(n);
    return bytes;
  }
  // Makes the file refuse writes (read-only under the record), or take them again.
  void RefuseWrites(bool refuse) {
    fclose(file.file);
    file.file = fopen("hardware.dat", refuse ? "rb" : "r+b");
    ASSERT_NE(file.file, nullptr);
  }
  FileEEPROM file{};
  HardwareImage image{};
};

TEST_F(HardwareImageTest, ReadsComeFromMemoryWithinWhatTheFileHeld) {
  EXPECT_EQ(image.length, 128u);
  uint8_t bytes[64];
  ASSERT_EQ(HardwareImage_Read(&image, 64, bytes, 64), 0);
  EXPECT_EQ(bytes[0], 65);
  EXPECT_EQ(HardwareImage_Read(&image, 64, bytes, 65), -1) << "beyond the stored bytes, as a short file";
  EXPECT_EQ(HardwareImage_Read(&image, 128, bytes, 1), -1);
  EXPECT_EQ(HardwareImage_Write(&image, 32767, bytes, 2), -1) << "beyond the image";
  // A write makes its bytes readable; the gap reads as zeros.
  ASSERT_EQ(HardwareImage_Write(&image, 192, bytes, 64), 0);
  ASSERT_EQ(HardwareImage_Read(&image, 128, bytes, 64), 0);
  EXPECT_EQ(bytes[0], 0);
  // Through the block store and the file system on top, a fresh image is made in memory and goes
  // to the file as one write.
  HardwareImage_Dispose(&image);
  FileEEPROM_Dispose(&file);
  ASSERT_EQ(unlink("hardware.dat"), 0);
  ASSERT_EQ(FileEEPROM_Initialize(&file, "hardware.dat"), 1);
  ASSERT_EQ(HardwareImage_Initialize(&image, &file, 32768), 0);
  HardwareMemory memory;
  HardwareMemory_Initialize(&memory, &image, 32768, HardwareImage_Read, HardwareImage_Write);
  EXPECT_EQ(HardwareMemory_ReadBlock(&memory, 0, nullptr), -1) << "an empty file reads as a failure";
  ASSERT_EQ(HardwareMemory_Format(&memory), 0);
  EXPECT_EQ(image.writes, 0u);
  EXPECT_EQ(HardwareImage_Flush(&image, 1000, false), UINT64_MAX);
  EXPECT_EQ(image.writes, 1u);
  EXPECT_EQ(OnDisk(0, 32768).size(), 32768u);
  EXPECT_EQ(HardwareMemory_ReadBlock(&memory, 7, nullptr), -7) << "a valid free block";
  HardwareMemory_Dispose(&memory);
}

// A file that is not open (or did not read) gives an image that refuses reads and writes alike,
// as the file would: nothing made in memory can later be written over settings not read.
// While the file cannot be read nothing is made in memory that could later be saved over it; it
// is read again on a growing back-off, and once it reads its bytes are what the image holds.
TEST_F(HardwareImageTest, AnImageWhoseFileDidNotLoadRefusesReadsAndWritesUntilItReadsAgain) {
  FakeClock::Install(1000000);
  HardwareImage_Dispose(&image);
  FileEEPROM_Close(&file);
  // A folder in its place: the file cannot be opened for now.
  ASSERT_EQ(rename("hardware.dat", "kept.dat"), 0);
  ASSERT_EQ(mkdir("hardware.dat", 0755), 0);
  ASSERT_EQ(HardwareImage_Initialize(&image, &file, 32768), -2);
  uint8_t bytes[4] = {9, 9, 9, 9};
  EXPECT_EQ(HardwareImage_Read(&image, 0, bytes, 4), -1);
  EXPECT_EQ(HardwareImage_Write(&image, 0, bytes, 4), -1);
  EXPECT_EQ(HardwareImage_Flush(&image, FakeClock::Monotonic(), true), image.retry.at) << "nothing to write";
  uint64_t first = FakeClock::Monotonic() + HARDWAREIMAGE_RETRY_FIRST_MS;
  EXPECT_EQ(HardwareImage_NextDue(&image), first);
  EXPECT_EQ(HardwareImage_Reload(&image, first - 1), 2) << "not due yet";
  EXPECT_EQ(HardwareImage_Reload(&image, first), 2) << "still not there";
  EXPECT_EQ(HardwareImage_NextDue(&image), first + 2 * HARDWAREIMAGE_RETRY_FIRST_MS) << "the wait doubles";
  while (image.retry.ms < HARDWAREIMAGE_RETRY_MAX_MS) ASSERT_EQ(HardwareImage_Reload(&image, image.retry.at), 2);
  EXPECT_EQ(image.retry.ms, HARDWAREIMAGE_RETRY_MAX_MS) << "bounded";

  ASSERT_EQ(rmdir("hardware.dat"), 0);
  ASSERT_EQ(rename("kept.dat", "hardware.dat"), 0);
  EXPECT_EQ(HardwareImage_Reload(&image, image.retry.at), 0);
  EXPECT_EQ(HardwareImage_Reload(&image, image.retry.at), 1) << "loaded already";
  ASSERT_EQ(HardwareImage_Read(&image, 0, bytes, 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(HardwareImage_NextDue(&image), UINT64_MAX);
  FakeClock::Uninstall();
}

// A store is written in place: reached through a link it is not opened, so what the link leads
// to (a file of the operator's, outside the working directory) is never overwritten.
TEST_F(HardwareImageTest, AnImageFileThatIsALinkIsNeitherOpenedNorOverwritten) {
  HardwareImage_Dispose(&image);
  FileEEPROM_Dispose(&file);
  WorkingSubfolder work("work");
  ASSERT_TRUE(work.active());
  ASSERT_TRUE(WriteTestFile("../outside.txt", "the operator's notes"));
  ASSERT_EQ(symlink("../outside.txt", "hardware.dat"), 0);
  EXPECT_EQ(FileEEPROM_Initialize(&file, "hardware.dat"), -2);
  EXPECT_EQ(HardwareImage_Initialize(&image, &file, 32768), -2);
  uint8_t zeros[16] = {};
  EXPECT_EQ(HardwareImage_Write(&image, 0, zeros, 16), -1);
  HardwareImage_Flush(&image, 1, true);
  EXPECT_EQ(ReadTestFile("../outside.txt"), "the operator's notes");
}

TEST_F(HardwareImageTest, OnlyChangesAreWrittenAtMostOncePerTenSecondsAndAtOnceWhenForced) {
  uint8_t same[16];
  for (int i = 0; i < 16; i++) same[i] = (uint8_t)(i + 1);
  ASSERT_EQ(HardwareImage_Write(&image, 0, same, 16), 0);
  EXPECT_EQ(HardwareImage_NextDue(&image), UINT64_MAX) << "the same bytes change nothing";
  EXPECT_EQ(HardwareImage_Flush(&image, 1000, true), UINT64_MAX);
  EXPECT_EQ(image.writes, 0u);

  // A change after a quiet spell goes at once; the next ones wait for the spacing, and the span
  // that goes holds them all.
  const uint64_t t0 = 50000;
  uint8_t changed = 0xAA;
  ASSERT_EQ(HardwareImage_Write(&image, 5, &changed, 1), 0);
  EXPECT_EQ(HardwareImage_Flush(&image, t0, false), UINT64_MAX);
  EXPECT_EQ(image.writes, 1u);
  EXPECT_EQ(OnDisk(5, 1), std::vector<uint8_t>{0xAA});
  for (uint64_t t = t0 + 10; t < t0 + HARDWAREIMAGE_WRITE_SPACING_MS; t += 10) {
    uint8_t v = (uint8_t)t;
    ASSERT_EQ(HardwareImage_Write(&image, 100 + (uint32_t)(t % 20), &v, 1), 0);
    EXPECT_EQ(HardwareImage_Flush(&image, t, false), t0 + HARDWAREIMAGE_WRITE_SPACING_MS);
  }
  EXPECT_EQ(image.writes, 1u) << "999 changes within the spacing, no write";
  EXPECT_NE(OnDisk(100, 20), std::vector<uint8_t>(image.bytes + 100, image.bytes + 120)) << "not yet in the file";
  EXPECT_EQ(HardwareImage_Flush(&image, t0 + HARDWAREIMAGE_WRITE_SPACING_MS, false), UINT64_MAX);
  EXPECT_EQ(image.writes, 2u);
  EXPECT_EQ(OnDisk(100, 20), std::vector<uint8_t>(image.bytes + 100, image.bytes + 120));
  // On stop a change goes at once.
  changed = 0xBB;
  ASSERT_EQ(HardwareImage_Write(&image, 6, &changed, 1), 0);
  EXPECT_EQ(HardwareImage_NextDue(&image), t0 + 2 * HARDWAREIMAGE_WRITE_SPACING_MS);
  EXPECT_EQ(HardwareImage_Flush(&image, t0 + HARDWAREIMAGE_WRITE_SPACING_MS + 1, true), UINT64_MAX);
  EXPECT_EQ(image.writes, 3u);
  EXPECT_EQ(OnDisk(6, 1), std::vector<uint8_t>{0xBB});
}

TEST_F(HardwareImageTest, AFailedWriteKeepsItsChangesAndIsTriedAgainAfterTheSpacingLoggedOncePerChange) {
  RefuseWrites(true);
  uint8_t changed = 0xCC;
  ASSERT_EQ(HardwareImage_Write(&image, 9, &changed, 1), 0);
  CaptureStdout();
  uint64_t due = HardwareImage_Flush(&image, 1000, false);
  EXPECT_EQ(due, 1000 + HARDWAREIMAGE_WRITE_SPACING_MS);
  for (int i = 1; i <= 3; i++) HardwareImage_Flush(&image, 1000 + i * HARDWAREIMAGE_WRITE_SPACING_MS, false);
  EXPECT_EQ(image.writes, 4u) << "one attempt per spacing";
  RefuseWrites(false);
  EXPECT_EQ(HardwareImage_Flush(&image, 1000 + 4 * HARDWAREIMAGE_WRITE_SPACING_MS, false), UINT64_MAX);
  std::string log = CapturedStdout();
  EXPECT_EQ(OnDisk(9, 1), std::vector<uint8_t>{0xCC});
  const std::string failed = "HardwareImage: the image could not be written";
  size_t at = log.find(failed);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(failed, at + failed.size()), std::string::npos) << "logged once: " << log;
  EXPECT_NE(log.find("HardwareImage: the image is written again"), std::string::npos) << log;
}

}  // namespace
