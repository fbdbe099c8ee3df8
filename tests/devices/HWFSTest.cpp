/*
 * Exercises the small file system that lives in a 32768-byte image of 512 blocks, and the command
 * console on top of it. Block 0 identifies the format, blocks 1 to 42 hold the table of 126
 * entries, and blocks 43 to 511 hold file data as linked chains. The fixture mounts a file system
 * on an image, and tests work through handles. Many then inspect or damage the image directly and
 * mount again, since the table is loaded by a mount while chain links are followed in the image.
 * Failures are checked through the return value, errno and the recorded error together.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "devices/HWFS.h"
#include "tests/devices/SettingsImage.h"
#include "tests/support/Capture.h"

namespace {

// The mounted file system works on the memory of image_, so it is disposed in TearDown, while
// image_ still exists.
class HWFSTest : public testing::Test {
 protected:
  void SetUp() override { Mount(); }
  void TearDown() override { HWFS_Dispose(&fs_); }

  // A failed ASSERT leaves only this function, not the test that called it.
  void Mount() { ASSERT_EQ(HWFS_Initialize(&fs_, image_.memory()), 0); }
  // Expects a failure with the error number, in errno and in the record alike.
  void ExpectError(int result, int error, const char* what = "") {
    // Saved before anything else, because the checks below may themselves change errno.
    int seen = errno;
    EXPECT_EQ(result, -1) << what;
    EXPECT_EQ(seen, error) << what;
    EXPECT_EQ(HWFS_GetError(&fs_), error) << what;
  }
  // Returns 0 on success, not a byte count, and -1 when the open or the write fails. Directories
  // on the way are created by the open in a writing mode.
  int WriteFile(const char* path, const std::string& data, const char* mode = "w") {
    int h = HWFS_Open(&fs_, path, mode);
    if (h < 0) return -1;
    int r = HWFS_Write(&fs_, h, data.data(), (uint32_t)data.size());
    HWFS_Close(&fs_, h);
    return r;
  }
  // Failures come back as marker texts, so that a comparison with the expected content shows which
  // step went wrong. Files longer than length are cut there.
  std::string ReadFile(const char* path, uint32_t length = 4096) {
    int h = HWFS_Open(&fs_, path, "r");
    if (h < 0) return "<open failed>";
    std::string out(length, '\0');
    int n = HWFS_Read(&fs_, h, out.data(), length);
    HWFS_Close(&fs_, h);
    if (n < 0) return "<read failed>";
    out.resize((size_t)n);
    return out;
  }
  // Rewrites one table entry in the image, then mounts again.
  void PlantEntry(uint32_t index, uint8_t kind, uint16_t parent, uint16_t start, const char* name, uint32_t size) {
    uint32_t block = 1 + index / 3;
    std::vector<uint8_t> p = image_.Payload(block);
    uint8_t* e = p.data() + (index % 3) * 17;
    memset(e, 0, 17);
    e[0] = kind;
    Memory_WriteUInt16(e + 1, parent);
    Memory_WriteUInt16(e + 3, start);
    // At most 8 characters are stored; a name of full length has no terminator.
    memcpy(e + 5, name, strnlen(name, 8));
    Memory_WriteUInt32(e + 13, size);
    image_.PutPayload(block, p);
    HWFS_Dispose(&fs_);
    Mount();
  }
  // Sets the next link of a data block in the image.
  void PlantLink(uint16_t block, uint16_t next) {
    std::vector<uint8_t> p = image_.Payload(block);
    Memory_WriteUInt16(p.data() + 1, next);
    image_.PutPayload(block, p);
  }
  uint16_t StartOf(const char* path) {
    int h = HWFS_Open(&fs_, path, "r");
    uint16_t start = HWFS_GetStartBlock(&fs_, h);
    HWFS_Close(&fs_, h);
    return start;
  }

  SettingsImage image_;
  HWFS fs_{};
};

// Mounting succeeds in all these cases, because the image is formatted on the spot; the recorded
// error tells why that was necessary. The planted start blocks carry the version in the first byte
// and the magic in the next four.
TEST_F(HWFSTest, MountFormatsAnEmptyOrForeignImage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> startBlock;  // planted at block 0 before mounting; empty: the image is empty
    int error;
  } cases[] = {
      {"empty image", {}, HWFS_ERROR_GENERAL},
      {"foreign bytes", std::vector<uint8_t>(64, 0xA5), HWFS_ERROR_GENERAL},
      {"short image", std::vector<uint8_t>(40, 0), HWFS_ERROR_GENERAL},
      {"version 2", SettingsImage::Block(0x5643, 5, {2, 0x56, 0x45, 0x58, 0x41}), HWFS_ERROR_VERSION},
      {"wrong magic", SettingsImage::Block(0x5643, 5, {1, 0x56, 0x45, 0x58, 0x42}), HWFS_ERROR_SANITY},
  };
  for (const Case& c : cases) {
    // The file has to be closed before it can be removed everywhere, and the file system must let
    // go of the memory before that. Opening again then gives an empty image.
    HWFS_Dispose(&fs_);
    image_.Close();
    remove("hardware.dat");
    image_.Open();
    if (!c.startBlock.empty()) image_.Poke(0, c.startBlock);
    ASSERT_EQ(HWFS_Initialize(&fs_, image_.memory()), 0) << c.what;
    EXPECT_EQ(HWFS_GetError(&fs_), c.error) << c.what;
    EXPECT_EQ(SettingsImage::FileSize(), 32768u) << c.what;
    uint8_t* p = nullptr;
    ASSERT_EQ(HardwareMemory_ReadBlock(image_.memory(), 0, &p), 0) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 5), (std::vector<uint8_t>{1, 0x56, 0x45, 0x58, 0x41})) << c.what;
    // Entry 0 is the root, every other entry of blocks 1 to 42 is free.
    std::vector<uint8_t> root = image_.Payload(1);
    EXPECT_EQ(root[0], HWFS_KIND_DIRECTORY) << c.what;
    EXPECT_EQ(root[5], '/') << c.what;
    // Behind the root entry the payload has 59 - 17 = 42 bytes left: two more entries and 8 spare
    // bytes.
    EXPECT_EQ(std::vector<uint8_t>(root.begin() + 17, root.end()), std::vector<uint8_t>(42, 0)) << c.what;
    for (uint32_t b = 2; b <= 42; b++) {
      ASSERT_EQ(HardwareMemory_ReadBlock(image_.memory(), b, &p), 0) << c.what << " block " << b;
      ASSERT_EQ(std::vector<uint8_t>(p, p + 59), std::vector<uint8_t>(59, 0)) << c.what << " block " << b;
    }
    // Formatting stops at the table: the first data block does not hold a readable block yet,
    // although the file already has its full size.
    EXPECT_EQ(HardwareMemory_ReadBlock(image_.memory(), 43, nullptr), -7) << c.what;
    int h = HWFS_Open(&fs_, "/", "d");
    EXPECT_TRUE(HWFS_IsRoot(&fs_, h)) << c.what;
    EXPECT_STREQ(HWFS_GetPath(&fs_, h), "/");
    HWFS_Close(&fs_, h);
  }
}

// Table block 10 holds entries (10 - 1) * 3 = 27 to 29. Its damage costs just those three entries,
// so the files listed in block 1 must still be found.
TEST_F(HWFSTest, FilesSurviveAMountAndAnUnreadableTableBlockIsRewrittenFree) {
  ASSERT_EQ(WriteFile("device", "settings"), 0);
  ASSERT_EQ(WriteFile("/PIO/7.pio", "peripheral"), 0);
  image_.Poke(10 * 64 + 20, {0xFF});  // table block 10: entries 27 to 29 (none used)
  HWFS_Dispose(&fs_);
  Mount();
  EXPECT_EQ(HardwareMemory_ReadBlock(image_.memory(), 10, nullptr), 0);
  EXPECT_EQ(ReadFile("device"), "settings");
  EXPECT_EQ(ReadFile("/PIO/7.pio"), "peripheral");
}

// The cases build on each other: the reads find what earlier writes created. A ninth character is
// an error in both modes rather than being cut off, repeated slashes count as one, and a path
// without a leading slash starts at the root.
TEST_F(HWFSTest, PathLookup) {
  struct Case {
    const char* path;
    const char* mode;
    int error;  // 0: opens
  } cases[] = {
      {"/abcdefgh", "w", 0},
      {"abcdefgh", "r", 0},  // found again, stored without terminator
      {"/abcdefghi", "w", HWFS_ERROR_NAME_TOO_LONG},
      {"/abcdefghi", "r", HWFS_ERROR_NAME_TOO_LONG},
      {"/missing", "r", HWFS_ERROR_NO_SUCH_FILE},
      {"/PIO/7.pio", "w", 0},
      {"//PIO///7.pio", "r", 0},
      {"", "r", HWFS_ERROR_INVALID_PATH},
      {nullptr, "w", HWFS_ERROR_INVALID_PATH},
      {"/device", "xyz", HWFS_ERROR_INVALID_MODE},
      {"/device", "", HWFS_ERROR_INVALID_MODE},
  };
  for (const Case& c : cases) {
    int h = HWFS_Open(&fs_, c.path, c.mode);
    if (c.error == 0) {
      EXPECT_GE(h, 0) << (c.path ? c.path : "null") << " " << c.mode;
      HWFS_Close(&fs_, h);
    } else {
      ExpectError(h, c.error, c.path ? c.path : "null");
    }
  }
  // "/PIO" was made a directory on the way to the file.
  int h = HWFS_Open(&fs_, "/PIO", "d");
  ASSERT_GE(h, 0);
  EXPECT_EQ(fs_.table[fs_.handles[h].entry].kind, HWFS_KIND_DIRECTORY);
  HWFS_Close(&fs_, h);
  h = HWFS_Open(&fs_, "/PIO/7.pio", "r");
  EXPECT_STREQ(HWFS_GetPath(&fs_, h), "/PIO/7.pio");
  EXPECT_STREQ(HWFS_GetParentPath(&fs_, h), "/PIO");
  EXPECT_STREQ(HWFS_GetName(&fs_, h), "7.pio");
  HWFS_Close(&fs_, h);
  // Creates the parents /a and /a/b as well.
  ASSERT_EQ(HWFS_MakeDir(&fs_, "/a/b/c"), 0);
  h = HWFS_Open(&fs_, "/a/b/c", "d");
  EXPECT_STREQ(HWFS_GetPath(&fs_, h), "/a/b/c");
  HWFS_Close(&fs_, h);
}

// A file may have one writable handle, with read-only ones beside it. There are 16 handle slots in
// total, and a closed slot is marked by entry -1.
TEST_F(HWFSTest, HandleLimits) {
  ASSERT_EQ(WriteFile("/f", "x"), 0);
  int w = HWFS_Open(&fs_, "/f", "w");
  ASSERT_GE(w, 0);
  ExpectError(HWFS_Open(&fs_, "/f", "a"), HWFS_ERROR_ALREADY_OPEN, "second writable");
  int r = HWFS_Open(&fs_, "/f", "r");
  EXPECT_GE(r, 0) << "read-only next to writable";
  HWFS_Close(&fs_, r);
  HWFS_Close(&fs_, w);

  std::vector<int> handles;
  for (int i = 0; i < 16; i++) handles.push_back(HWFS_Open(&fs_, "/f", "r"));
  // Slots are handed out from the highest free one down.
  for (int i = 0; i < 16; i++) EXPECT_EQ(handles[i], 15 - i);
  ExpectError(HWFS_Open(&fs_, "/f", "r"), HWFS_ERROR_TOO_MANY_FILES, "seventeenth");
  for (int h : handles) EXPECT_EQ(HWFS_Close(&fs_, h), 0);
  for (const HWFS_Handle& h : fs_.handles) EXPECT_EQ(h.entry, -1);
}

// A data block carries 56 bytes of content, so 100 bytes need two blocks. Content begins at
// payload byte 3, behind the kind and the link to the next block.
TEST_F(HWFSTest, ReadAndWriteAcrossBlocks) {
  std::string data(100, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)('A' + i % 26);
  int h = HWFS_Open(&fs_, "/data", "w");
  ASSERT_GE(h, 0);
  ASSERT_EQ(HWFS_Write(&fs_, h, data.data(), 100), 0);
  EXPECT_EQ(HWFS_GetSize(&fs_, h), 100u);
  EXPECT_EQ(HWFS_GetOffset(&fs_, h), 100u);
  // The mode is checked before the buffer is touched, so the null pointer does no harm.
  ExpectError(HWFS_Read(&fs_, h, nullptr, 1), HWFS_ERROR_INVALID_OPERATION, "read on w");
  uint16_t first = HWFS_GetStartBlock(&fs_, h);
  uint16_t second = HWFS_GetBlockByIndex(&fs_, h, 1, false);
  EXPECT_NE(second, 0);
  // With false the chain is not extended: an index behind its end gives 0 and an error, and the
  // second block keeps its zero link.
  EXPECT_EQ(HWFS_GetBlockByIndex(&fs_, h, 2, false), 0);
  EXPECT_EQ(HWFS_GetError(&fs_), HWFS_ERROR_END_OF_FILE);
  HWFS_Close(&fs_, h);
  // Two data blocks: 56 + 44 bytes.
  EXPECT_EQ(image_.Payload(first)[0], 3);
  EXPECT_EQ(image_.Payload(first)[1] << 8 | image_.Payload(first)[2], second);
  EXPECT_EQ(image_.Payload(second)[1] << 8 | image_.Payload(second)[2], 0);
  EXPECT_EQ(std::string((const char*)image_.Payload(second).data() + 3, 44), data.substr(56));

  h = HWFS_Open(&fs_, "/data", "r");
  std::string out(200, '\0');
  // Asking for more than is left gives a short count. Only a read that begins at the size fails.
  EXPECT_EQ(HWFS_Read(&fs_, h, out.data(), 200), 100);
  EXPECT_EQ(out.substr(0, 100), data);
  ExpectError(HWFS_Read(&fs_, h, out.data(), 1), HWFS_ERROR_END_OF_FILE, "read at the size");
  // Reads from inside the file, across the block boundary.
  ASSERT_EQ(HWFS_Seek(&fs_, h, -50), 0);
  EXPECT_EQ(HWFS_Read(&fs_, h, out.data(), 10), 10);
  EXPECT_EQ(out.substr(0, 10), data.substr(50, 10));
  HWFS_Close(&fs_, h);

  h = HWFS_Open(&fs_, "/data", "a");
  ExpectError(HWFS_Read(&fs_, h, out.data(), 1), HWFS_ERROR_INVALID_OPERATION, "read on a");
  HWFS_Close(&fs_, h);
}

TEST_F(HWFSTest, TruncateAppendAndOverwrite) {
  ASSERT_EQ(WriteFile("/f", std::string(150, 'x')), 0);
  uint32_t freeBefore = HardwareMemory_CountFreeBlocks(image_.memory());
  ASSERT_EQ(WriteFile("/f", "new"), 0);
  EXPECT_EQ(ReadFile("/f"), "new");
  // 150 bytes took three blocks and "new" takes one, so two come back.
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(image_.memory()), freeBefore + 2) << "old chain freed";
  ASSERT_EQ(WriteFile("/f", std::string(60, 'y'), "a"), 0);
  EXPECT_EQ(ReadFile("/f"), "new" + std::string(60, 'y'));
  // A write inside the file keeps the bytes around it.
  int h = HWFS_Open(&fs_, "/f", "a");
  // The file has 63 bytes, so this lands on 54. "AB" ends the first block at 56, while "CD" and
  // the fill go into the second. The size stays 63.
  ASSERT_EQ(HWFS_Seek(&fs_, h, -9), 0);
  ASSERT_EQ(HWFS_Write(&fs_, h, "ABCD", 4), 0);
  ASSERT_EQ(HWFS_Fill(&fs_, h, 'z', 3), 0);
  HWFS_Close(&fs_, h);
  std::string expect = "new" + std::string(60, 'y');
  expect.replace(54, 7, "ABCDzzz");
  EXPECT_EQ(ReadFile("/f"), expect);
  // A file made by an append open gets its first block on its first write.
  ASSERT_EQ(WriteFile("/fresh", "abc", "a"), 0);
  EXPECT_EQ(ReadFile("/fresh"), "abc");
  // Fill in pieces of 56 over several blocks.
  h = HWFS_Open(&fs_, "/big", "w");
  ASSERT_EQ(HWFS_Fill(&fs_, h, 0x5A, 300), 0);
  HWFS_Close(&fs_, h);
  EXPECT_EQ(ReadFile("/big"), std::string(300, 0x5A));
}

// Offsets are unsigned, so 10 - 11 becomes a huge number and fails the same check as a position
// past the size.
TEST_F(HWFSTest, SeekStopsAtTheSize) {
  ASSERT_EQ(WriteFile("/f", std::string(10, 'a')), 0);
  int h = HWFS_Open(&fs_, "/f", "r");
  EXPECT_EQ(HWFS_Seek(&fs_, h, 10), 0);
  ExpectError(HWFS_Seek(&fs_, h, -11), HWFS_ERROR_END_OF_FILE, "before the start wraps past the size");
  EXPECT_EQ(HWFS_GetOffset(&fs_, h), 10u);
  ASSERT_EQ(HWFS_Seek(&fs_, h, -6), 0);
  ExpectError(HWFS_Seek(&fs_, h, 7), HWFS_ERROR_END_OF_FILE, "past the size");
  // A failed seek is not without effect: from 4 by 7 would be 11, so it reports the error and
  // leaves the offset at the size, 10.
  EXPECT_EQ(HWFS_GetOffset(&fs_, h), 10u);
  HWFS_Close(&fs_, h);
  h = HWFS_Open(&fs_, "/", "d");
  ExpectError(HWFS_Seek(&fs_, h, 0), HWFS_ERROR_INVALID_OPERATION, "directory");
  HWFS_Close(&fs_, h);
}

// With the root, 125 directories fill the 126 entries. One more would have index 126 and be
// written to block 1 + 126 / 3 = 43, which belongs to file data.
TEST_F(HWFSTest, TableLimitLeavesTheFirstDataBlockAlone) {
  std::vector<uint8_t> block43 = image_.Raw(43 * 64, 64);
  for (int i = 1; i < 126; i++) {
    std::string name = "/d" + std::to_string(i);
    ASSERT_EQ(HWFS_MakeDir(&fs_, name.c_str()), 0) << i;
  }
  ExpectError(HWFS_Open(&fs_, "/one-more", "w"), HWFS_ERROR_OUT_OF_TABLE, "entry 127");
  ExpectError(HWFS_MakeDir(&fs_, "/x"), HWFS_ERROR_OUT_OF_TABLE, "mkdir");
  EXPECT_EQ(image_.Raw(43 * 64, 64), block43);
}

// Deleting needs a writable file handle or the handle of an empty directory. Success also closes
// the handle, while a refusal leaves it open, which is why dir can be used again once the file is
// gone.
TEST_F(HWFSTest, DeleteFreesTheChainAndRefusesDirectoriesWithEntries) {
  ASSERT_EQ(WriteFile("/PIO/1.pio", std::string(120, 'p')), 0);
  uint32_t freeBefore = HardwareMemory_CountFreeBlocks(image_.memory());
  int h = HWFS_Open(&fs_, "/PIO/1.pio", "r");
  ExpectError(HWFS_Delete(&fs_, h), HWFS_ERROR_INVALID_OPERATION, "read-only handle");
  HWFS_Close(&fs_, h);
  int dir = HWFS_Open(&fs_, "/PIO", "d");
  ExpectError(HWFS_Delete(&fs_, dir), HWFS_ERROR_INVALID_OPERATION, "directory with an entry");
  h = HWFS_Open(&fs_, "/PIO/1.pio", "a");
  ASSERT_EQ(HWFS_Delete(&fs_, h), 0);
  EXPECT_EQ(fs_.handles[h].entry, -1);
  // 120 bytes occupy three blocks: 56 + 56 + 8.
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(image_.memory()), freeBefore + 3);
  EXPECT_EQ(HWFS_Delete(&fs_, dir), 0);
  ExpectError(HWFS_Open(&fs_, "/PIO", "d"), HWFS_ERROR_NO_SUCH_FILE);
  int root = HWFS_Open(&fs_, "/", "d");
  ExpectError(HWFS_Delete(&fs_, root), HWFS_ERROR_INVALID_OPERATION, "root");
  HWFS_Close(&fs_, root);
  // Mounting again shows that the deletion reached the image and not just the table in memory.
  HWFS_Dispose(&fs_);
  Mount();
  ExpectError(HWFS_Open(&fs_, "/PIO/1.pio", "r"), HWFS_ERROR_NO_SUCH_FILE, "after a mount");
}

TEST_F(HWFSTest, OutOfSpace) {
  int h = HWFS_Open(&fs_, "/big", "w");
  ASSERT_GE(h, 0);
  // 469 data blocks of 56 bytes: one more byte does not fit.
  ASSERT_EQ(HWFS_Fill(&fs_, h, 1, 469 * 56), 0);
  ExpectError(HWFS_Write(&fs_, h, "x", 1), HWFS_ERROR_OUT_OF_SPACE);
  // Opening a new file with "w" already takes its first block, so it fails before a byte is
  // written.
  ExpectError(HWFS_Open(&fs_, "/other", "w"), HWFS_ERROR_OUT_OF_SPACE);
  EXPECT_EQ(SettingsImage::FileSize(), 32768u);
  HWFS_Close(&fs_, h);
}

// An index outside 0 to 15 and a slot that is closed give different errors. Functions with a value
// to return fall back to 0, false or an empty string, never a null pointer, and leave the reason
// in the error record.
TEST_F(HWFSTest, BadHandlesAreRefused) {
  ASSERT_EQ(WriteFile("/f", "data"), 0);
  int closed = HWFS_Open(&fs_, "/f", "r");
  HWFS_Close(&fs_, closed);
  struct Case {
    int handle;
    int error;
  } handles[] = {{-1, HWFS_ERROR_INDEX_RANGE}, {16, HWFS_ERROR_INDEX_RANGE}, {closed, HWFS_ERROR_INVALID_OPERATION}};
  char buffer[8];
  for (const Case& c : handles) {
    ExpectError(HWFS_Read(&fs_, c.handle, buffer, 4), c.error, "read");
    ExpectError(HWFS_Write(&fs_, c.handle, "ab", 2), c.error, "write");
    ExpectError(HWFS_Seek(&fs_, c.handle, 1), c.error, "seek");
    ExpectError(HWFS_Delete(&fs_, c.handle), c.error, "delete");
    ExpectError(HWFS_Fill(&fs_, c.handle, 0, 3), c.error, "fill");
    ExpectError(HWFS_Close(&fs_, c.handle), c.error, "close");
    ExpectError(HWFS_LS(&fs_, c.handle, nullptr), c.error, "ls");
    EXPECT_EQ(HWFS_GetBlockByIndex(&fs_, c.handle, 0, true), 0);
    EXPECT_EQ(HWFS_GetSize(&fs_, c.handle), 0u);
    EXPECT_EQ(HWFS_GetOffset(&fs_, c.handle), 0u);
    EXPECT_EQ(HWFS_GetStartBlock(&fs_, c.handle), 0);
    EXPECT_FALSE(HWFS_IsDirectory(&fs_, c.handle));
    EXPECT_FALSE(HWFS_IsRoot(&fs_, c.handle));
    EXPECT_STREQ(HWFS_GetName(&fs_, c.handle), "");
    EXPECT_STREQ(HWFS_GetPath(&fs_, c.handle), "");
    EXPECT_EQ(HWFS_GetError(&fs_), c.error);
  }
  EXPECT_EQ(ReadFile("/f"), "data");
}

// A file of 300 bytes in six blocks, then one link of its chain is planted.
class HWFSDamagedChain : public HWFSTest {
 protected:
  void SetUp() override {
    HWFSTest::SetUp();
    ASSERT_EQ(WriteFile("/PIO/0.pio", std::string(300, 'c')), 0);
    int h = HWFS_Open(&fs_, "/PIO/0.pio", "r");
    for (uint32_t i = 0; i < 6; i++) chain_.push_back(HWFS_GetBlockByIndex(&fs_, h, i, false));
    HWFS_Close(&fs_, h);
  }
  std::vector<uint16_t> chain_;
};

TEST_F(HWFSDamagedChain, WildLinksFailWithoutWritingOutsideTheChain) {
  // 512 and 600 lie behind the last block, 511; 5 and 1 lie inside the table. Following the latter
  // for writing or freeing would destroy entries.
  for (uint16_t link : {(uint16_t)600, (uint16_t)512, (uint16_t)5, (uint16_t)1}) {
    HWFS_Dispose(&fs_);
    image_.Close();
    remove("hardware.dat");
    image_.Open();
    // SetUp appends to chain_, so the numbers from the previous round have to go first. Running it
    // again also writes the file anew on the fresh image.
    chain_.clear();
    SetUp();
    PlantLink(chain_[2], link);
    std::vector<uint8_t> before = image_.Raw(0, 32768);
    char buffer[400];
    int h = HWFS_Open(&fs_, "/PIO/0.pio", "r");
    ExpectError(HWFS_Read(&fs_, h, buffer, sizeof(buffer)), HWFS_ERROR_BLOCK_TYPE, "read across");
    // The failed read may have moved the offset, so the distance is computed from where it is now.
    // Byte 280 is the start of block index 5, behind the bent link of index 2.
    ASSERT_EQ(HWFS_Seek(&fs_, h, 280 - (int32_t)HWFS_GetOffset(&fs_, h)), 0);
    ExpectError(HWFS_Read(&fs_, h, buffer, 10), HWFS_ERROR_BLOCK_TYPE, "read behind");
    HWFS_Close(&fs_, h);
    EXPECT_EQ(image_.Raw(0, 32768), before) << link << ": reads wrote nothing";

    h = HWFS_Open(&fs_, "/PIO/0.pio", "a");
    ExpectError(HWFS_Write(&fs_, h, "x", 1), HWFS_ERROR_BLOCK_TYPE, "append");
    // Even when allowed to extend the chain, the walk must not hang new blocks behind a bad link.
    EXPECT_EQ(HWFS_GetBlockByIndex(&fs_, h, 5, true), 0) << link;
    EXPECT_EQ(HWFS_GetError(&fs_), HWFS_ERROR_BLOCK_TYPE) << link;
    ExpectError(HWFS_Delete(&fs_, h), HWFS_ERROR_BLOCK_TYPE, "delete");
    // The refused delete left this handle open. It has to be closed, or the next open would fail
    // as already open instead of reaching the chain.
    HWFS_Close(&fs_, h);
    ExpectError(HWFS_Open(&fs_, "/PIO/0.pio", "w"), HWFS_ERROR_BLOCK_TYPE, "rewrite");
    // A failed open must give its handle slot back.
    for (const HWFS_Handle& hd : fs_.handles) EXPECT_EQ(hd.entry, -1) << link;
    // Only the size in the table moved; every block outside the table is as it was.
    EXPECT_EQ(SettingsImage::FileSize(), 32768u) << link;
    std::vector<uint8_t> after = image_.Raw(0, 32768);
    EXPECT_TRUE(std::equal(before.begin() + 43 * 64, before.end(), after.begin() + 43 * 64)) << link;
    EXPECT_EQ(image_.Raw(0, 64), std::vector<uint8_t>(before.begin(), before.begin() + 64)) << link;
  }
}

// The last block points to the first again, and the planted size of 100000 bytes asks for 1786
// blocks, more than the 469 that exist. Each operation has to notice this and stop instead of
// circling.
TEST_F(HWFSDamagedChain, ALoopEndsEveryWalk) {
  PlantLink(chain_[5], chain_[0]);
  int h = HWFS_Open(&fs_, "/PIO/0.pio", "r");
  // The table index is taken while the file is open, since PlantEntry addresses entries by number.
  int entry = fs_.handles[h].entry;
  HWFS_Close(&fs_, h);
  PlantEntry((uint32_t)entry, HWFS_KIND_FILE, fs_.table[entry].parent, chain_[0], "0.pio", 100000);
  std::vector<uint8_t> before = image_.Raw(0, 32768);
  std::vector<char> buffer(100000);
  h = HWFS_Open(&fs_, "/PIO/0.pio", "r");
  ExpectError(HWFS_Read(&fs_, h, buffer.data(), (uint32_t)buffer.size()), HWFS_ERROR_BLOCK_TYPE, "read round the loop");
  ASSERT_EQ(HWFS_Seek(&fs_, h, 99000 - (int32_t)HWFS_GetOffset(&fs_, h)), 0);
  ExpectError(HWFS_Read(&fs_, h, buffer.data(), 10), HWFS_ERROR_BLOCK_TYPE, "read far behind");
  HWFS_Close(&fs_, h);
  h = HWFS_Open(&fs_, "/PIO/0.pio", "a");
  ExpectError(HWFS_Write(&fs_, h, "x", 1), HWFS_ERROR_BLOCK_TYPE, "append far behind");
  ExpectError(HWFS_Delete(&fs_, h), HWFS_ERROR_BLOCK_TYPE, "delete");
  HWFS_Close(&fs_, h);
  ExpectError(HWFS_Open(&fs_, "/PIO/0.pio", "w"), HWFS_ERROR_BLOCK_TYPE, "rewrite");
  // Unlike with the wild links, nothing in the image may change here, the table included.
  EXPECT_EQ(image_.Raw(0, 32768), before);
}

// Valid parents are 0 to 125 and valid start blocks 43 to 511, with 0 for a file that has none
// yet. An entry breaking these rules is dropped at the mount with a log line, and its neighbours
// stay usable.
TEST_F(HWFSTest, DamagedTableEntriesReadAsFree) {
  ASSERT_EQ(WriteFile("/keep", "kept"), 0);
  struct Case {
    const char* what;
    uint8_t kind;
    uint16_t parent, start;
  } cases[] = {
      {"parent 200", HWFS_KIND_FILE, 200, 0},
      {"parent 126", HWFS_KIND_FILE, 126, 0},
      {"kind 7", 7, 0, 0},
      {"start 600", HWFS_KIND_FILE, 0, 600},
      {"start 512", HWFS_KIND_FILE, 0, 512},
      {"start in the table", HWFS_KIND_FILE, 0, 7},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    PlantEntry(9, c.kind, c.parent, c.start, "bad", 100);
    std::string log = CapturedStdout();
    EXPECT_NE(log.find("damaged entry 9"), std::string::npos) << c.what;
    EXPECT_EQ(fs_.table[9].kind, HWFS_KIND_FREE) << c.what;
    ExpectError(HWFS_Open(&fs_, "/bad", "r"), HWFS_ERROR_NO_SUCH_FILE, c.what);
    int root = HWFS_Open(&fs_, "/", "d");
    // The listing is run to show that it gets past the dropped entry; its text is captured and
    // thrown away.
    CaptureStdout();
    EXPECT_EQ(HWFS_LS(&fs_, root, nullptr), 0);
    CapturedStdout();
    HWFS_Close(&fs_, root);
    EXPECT_EQ(ReadFile("/keep"), "kept") << c.what;
  }
  // The slot is taken again by the next new entry.
  ASSERT_EQ(HWFS_MakeDir(&fs_, "/a/b/c/d/e/f/g/h"), 0);
  EXPECT_EQ(fs_.table[9].kind, HWFS_KIND_DIRECTORY);
}

// Walking up from either directory never reaches the root, so building a path and listing a
// directory both need an end of their own.
TEST_F(HWFSTest, ParentLoopsEndPathsAndListings) {
  ASSERT_EQ(HWFS_MakeDir(&fs_, "/a/b"), 0);
  int a = -1, b = -1;
  for (int i = 0; i < HWFS_ENTRY_COUNT; i++) {
    if (strcmp(fs_.table[i].name, "a") == 0) a = i;
    if (strcmp(fs_.table[i].name, "b") == 0) b = i;
  }
  int h = HWFS_Open(&fs_, "/a/b", "d");
  PlantEntry((uint32_t)a, HWFS_KIND_DIRECTORY, (uint16_t)b, 0, "a", 0);  // a and b are each other's parent
  // The mount in PlantEntry dropped the handle, and no path from the root leads to b any more, so
  // the handle is filled in by hand.
  fs_.handles[h] = HWFS_Handle{b, 1, 0, 0};
  EXPECT_NE(HWFS_GetPath(&fs_, h), nullptr);
  std::string out;
  HWFS_Console console{&out, [](void* c, const char* t) { *(std::string*)c += t; }};
  EXPECT_EQ(HWFS_LS(&fs_, h, &console), 0);
  EXPECT_LT(out.size(), 400u);
}

// Numbers outside the table of texts, above 21 or negative, share one fallback text.
TEST_F(HWFSTest, ErrorTexts) {
  struct Case {
    int error;
    const char* text;
  } cases[] = {{0, "OK"},
               {1, "General error"},
               {5, "Name too long"},
               {14, "File already open"},
               {16, "Invalid block type"},
               {18, "Start of file"},
               {21, "Index out of range"},
               {22, "Unknown error"},
               {-1, "Unknown error"}};
  for (const Case& c : cases) EXPECT_STREQ(HWFS_Error_String(c.error), c.text) << c.error;
}

// Disposing twice is allowed in both forms: the pointer form sets the pointer to null and accepts
// null, the other accepts a zeroed record.
TEST_F(HWFSTest, PtrPairAndDispose) {
  HWFS* fs = nullptr;
  ASSERT_EQ(HWFS_InitializePtr(image_.memory(), &fs), 0);
  EXPECT_GE(HWFS_Open(fs, "/", "d"), 0);
  HWFS_DisposePtr(&fs);
  EXPECT_EQ(fs, nullptr);
  HWFS_DisposePtr(&fs);
  HWFS zeroed{};
  HWFS_Dispose(&zeroed);
  HWFS_Dispose(&zeroed);
  // A record that is not mounted refuses an open instead of following its null memory.
  EXPECT_EQ(HWFS_Open(&zeroed, "/", "d"), -1);
}

// Adds a console whose output collects in out_, a member so that it outlasts SetUp and receives
// what later commands print.
class HWFSConsoleTest : public HWFSTest {
 protected:
  void SetUp() override {
    HWFSTest::SetUp();
    HWFS_Console console{&out_, [](void* c, const char* t) { *(std::string*)c += t; }};
    ASSERT_EQ(HWFS_NewGUI(&gui_, &fs_, &console), 0);
  }
  void TearDown() override {
    HWFS_DisposeGUI(&gui_);
    // The second call is deliberate: disposing a console that is already disposed must do nothing.
    // The file system goes last, since the console works on it.
    HWFS_DisposeGUI(&gui_);
    HWFSTest::TearDown();
  }
  // Returns the output of this one command. The result 0 means that the session goes on; commands
  // that end it return 1 and are therefore called directly.
  std::string Run(const char* line) {
    out_.clear();
    EXPECT_EQ(HWFS_GUI_RunCommand(&gui_, line), 0) << line;
    return out_;
  }
  HWFS_GUI gui_{};
  std::string out_;
};

TEST_F(HWFSConsoleTest, CommandsPrintTheirResults) {
  struct Case {
    const char* line;
    const char* output;
  } cases[] = {
      {"size", "No file open!\r\n"},
      {"mkdir", "Usage: mkdir <path>\r\n"},
      {"mkdir PIO", ""},
      {"cd PIO", ""},
      {"directory", "Directory name: PIO\r\n"},
      {"open 7.pio w", "done. (IsDir: false)\r\n"},
      {"open other w", "A file is already open!\r\n"},
      {"write \"hello world\"", ""},
      {"offset", "File offset: 11\r\n"},
      {"size", "File size: 11\r\n"},
      {"file", "File name: 7.pio\r\n"},
      {"fill", "Usage: fill <offset> <length>\r\n"},
      {"fill 65 2", ""},
      {"seek 1", "error: End of file\r\n"},
      {"close", ""},
      {"open 7.pio r", "done. (IsDir: false)\r\n"},
      {"read 100", "68 65 6C 6C 6F 20 77 6F 72 6C 64 41 41 \r\n"},
      {"write x", "error: Invalid operation\r\n"},
      {"close", ""},
      {"open missing r", "error: No such file or directory\r\n"},
      {"cd ..", ""},
      {"directory", "Directory name: /\r\n"},
      {"cd nowhere", "error: No such file or directory\r\n"},
      {"ls",
       "Listing: /\n"
       " └──📁 PIO\n"
       " │    └──📄 7.pio\n"
       "Files: 1, Directories: 2, Free: 123\n"},
      {"free", "Free blocks: 468 (25.59 kb)\r\n"},
      {"open PIO/7.pio a", "done. (IsDir: false)\r\n"},
      {"delete", ""},
      {"delete", "No file open!\r\n"},
      {"frobnicate now", "Unknown command \"frobnicate\"\r\n"},
      {"", ""},
      {"format", "Formatting filesystem... done.\r\n"},
      {"cd", ""},
      {"ls", "Listing: /\nFiles: 0, Directories: 1, Free: 125\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.output) << c.line;
  for (const char* quit : {"q", "quit", "exit"}) EXPECT_EQ(HWFS_GUI_RunCommand(&gui_, quit), 1);
}

// Quotes keep blanks inside a word and are removed; an open quote runs to the end of the line.
// Words beyond the limit, here 4, are dropped without an error.
TEST(HWFSConsoleWords, BlanksSplitAndQuotesGroup) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"ls", {"ls"}},
      {"  open  /PIO/1.pio   w ", {"open", "/PIO/1.pio", "w"}},
      {"write \"a b  c\" d", {"write", "a b  c", "d"}},
      {"write \"unterminated text", {"write", "unterminated text"}},
      {"a b c d e f g h i j", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    char line[128];
    // The parser takes a modifiable line, so the literal is copied first.
    snprintf(line, sizeof(line), "%s", c.line);
    char* words[4];
    int n = HWFS_GUI_ParseWords(line, words, 4);
    // Just the first n pointers are set; the rest of the array must not be read.
    std::vector<std::string> got(words, words + n);
    EXPECT_EQ(got, c.words) << c.line;
  }
}

}  // namespace
