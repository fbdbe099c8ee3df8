// The record of "Encrypt" requests that opened sessions: what a restart keeps, what the bounded
// rings forget, and a file that is not a record.
#include <gtest/gtest.h>

#include <cstdio>

#include "Libs/File.h"
#include "com/EncryptRecord.h"

namespace {

class EncryptRecordTest : public testing::Test {
 protected:
  void SetUp() override { EncryptRecord_Release(); }
  void TearDown() override { EncryptRecord_Release(); }
};

TEST_F(EncryptRecordTest, SignedSessionsSurviveARestartAndUnsignedOnesCannotPushThemOut) {
  ASSERT_EQ(EncryptRecord_Add(1, 2, true), 0);
  ASSERT_EQ(EncryptRecord_Add(3, 4, false), 0);
  for (uint64_t i = 0; i < 2 * ENCRYPTRECORD_UNSIGNED; i++) EncryptRecord_Add(1000 + i, 100000 + i, false);
  EXPECT_EQ(EncryptRecord_Seen(1), 1);
  EXPECT_EQ(EncryptRecord_Seen(2), 1);
  EXPECT_EQ(EncryptRecord_Seen(3), 0);  // the oldest unsigned one is forgotten
  EXPECT_EQ(EncryptRecord_Seen(1000 + 2 * ENCRYPTRECORD_UNSIGNED - 1), 1);
  EncryptRecord_Release();  // a restart
  EXPECT_EQ(EncryptRecord_Seen(1), 1);
  EXPECT_EQ(EncryptRecord_Seen(2), 1);
  EXPECT_EQ(EncryptRecord_Seen(1000 + 2 * ENCRYPTRECORD_UNSIGNED - 1), 0);
}

TEST_F(EncryptRecordTest, AFullSignedRingForgetsTheOldestAlsoAcrossARestart) {
  for (uint64_t i = 1; i <= ENCRYPTRECORD_SIGNED + 2; i++) EncryptRecord_Add(i, 0x10000 + i, true);
  EncryptRecord_Release();
  EXPECT_EQ(EncryptRecord_Seen(1), 0);
  EXPECT_EQ(EncryptRecord_Seen(2), 0);
  EXPECT_EQ(EncryptRecord_Seen(3), 1);
  EXPECT_EQ(EncryptRecord_Seen(ENCRYPTRECORD_SIGNED + 2), 1);
  // The order survives too: the next one added pushes out the next oldest.
  EncryptRecord_Add(0xABC, 0xDEF, true);
  EncryptRecord_Release();
  EXPECT_EQ(EncryptRecord_Seen(3), 0);
  EXPECT_EQ(EncryptRecord_Seen(4), 1);
  EXPECT_EQ(EncryptRecord_Seen(0xDEF), 1);
}

TEST_F(EncryptRecordTest, AFileThatIsNoRecordStartsEmptyAndIsReplacedByTheNextSave) {
  const char* files[] = {"", "VXER\x01", "XXXX0123456789abcdef", "VXER0123456789abcde"};
  for (const char* text : files) {
    SCOPED_TRACE(text);
    ASSERT_EQ(File_WriteStringToPath(ENCRYPTRECORD_FILE, text, 0), 0);
    EncryptRecord_Release();
    EXPECT_EQ(EncryptRecord_Seen(0x30313233), 0);
    ASSERT_EQ(EncryptRecord_Add(7, 8, true), 0);
    EXPECT_EQ(File_Size(ENCRYPTRECORD_FILE), 4u + 16u);
    EncryptRecord_Release();
    EXPECT_EQ(EncryptRecord_Seen(8), 1);
    remove(ENCRYPTRECORD_FILE);
  }
}

}  // namespace
