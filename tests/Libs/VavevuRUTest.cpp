#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/CRC.h"
#include "Libs/File.h"
#include "Libs/Memory.h"
#include "Libs/VavevuRU.h"
#include "tests/support/Capture.h"

namespace {

constexpr const char* kId = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";
constexpr const char* kPath = "cdb/0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b.cdb";
constexpr uint64_t kDay = 1767225600000ull;  // 2026-01-01 00:00:00 UTC
constexpr uint64_t kQuarter = 900000;
constexpr uint64_t kHour = 3600000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ComValue Float(float x) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = ComValue_Type_FLOAT;
  v.size = 4;
  v.payload.FLOAT = x;
  return v;
}

ComValue Bool(bool x) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = ComValue_Type_BOOL;
  v.size = 1;
  v.payload.BOOL = x ? 1 : 0;
  return v;
}

// A series that the test opens, creates and closes; logs are captured so the output stays
// readable.
class VavevuRUTest : public testing::Test {
 protected:
  void SetUp() override { memset(&db_, 0, sizeof(db_)); }
  void TearDown() override { Close(); }
  int Open(const char* id = kId) {
    Close();
    CaptureStdout();
    int rc = VavevuRU_Initialize(&db_, nullptr, id);
    log_ = CapturedStdout();
    open_ = rc >= 0;
    return rc;
  }
  void Create(uint64_t start, uint64_t interval, uint8_t type) {
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(VavevuRU_Create(&db_, start, interval, type), 0);
  }
  void Close() {
    if (!open_) return;
    CaptureStdout();
    VavevuRU_Dispose(&db_);
    CapturedStdout();
    open_ = false;
  }
  int Set(uint64_t t, const ComValue& v, uint8_t overwrite = 0, uint64_t* aligned = nullptr) {
    CaptureStdout();
    int rc = VavevuRU_SetValue(&db_, &t, &v, overwrite);
    log_ = CapturedStdout();
    if (aligned) *aligned = t;
    return rc;
  }
  int Get(uint64_t t, ComValue* v, uint8_t searchBack = 0, uint64_t* aligned = nullptr) {
    CaptureStdout();
    int rc = VavevuRU_GetValue(&db_, &t, v, searchBack);
    log_ = CapturedStdout();
    if (aligned) *aligned = t;
    return rc;
  }

  VavevuRU db_;
  bool open_ = false;
  std::string log_;
};

TEST_F(VavevuRUTest, AQuarterHourFloatSeriesPlacesSamplesWhereTheLayoutSays) {
  Create(kDay + 10 * kHour + 7 * 60000, kQuarter, ComValue_Type_FLOAT);
  EXPECT_EQ(db_.startTime, kDay + 10 * kHour);

  VavevuRU_Location at;
  ASSERT_TRUE(VavevuRU_Calculate(&db_, kDay + 10 * kHour + 29 * 60000 + 59999, &at));
  EXPECT_EQ(at.block, 0u);
  EXPECT_EQ(at.slot, 1);
  EXPECT_EQ(at.slotAddress, 56u);
  EXPECT_EQ(at.presenceAddress, 84u);
  EXPECT_EQ(at.alignedTime, kDay + 10 * kHour + kQuarter);
  ASSERT_TRUE(VavevuRU_Calculate(&db_, kDay + 12 * kHour, &at));
  EXPECT_EQ(at.block, 1u);
  EXPECT_EQ(at.slot, 0);
  EXPECT_EQ(at.slotAddress, 86u);

  uint64_t aligned = 0;
  EXPECT_EQ(Set(kDay + 10 * kHour + 29 * 60000 + 59999, Float(1.5f), 0, &aligned), 0);
  EXPECT_EQ(aligned, kDay + 10 * kHour + kQuarter);
  EXPECT_NE(log_.find("Wrote 4 bytes to address 56\r\n"), std::string::npos) << log_;
  EXPECT_EQ(Set(kDay + 12 * kHour, Float(-2.0f)), 0);
  Close();

  std::string file = ReadFile(kPath);
  ASSERT_EQ(file.size(), 52u + 2 * 34u);
  EXPECT_EQ(file.substr(56, 4), std::string("\x3f\xc0\x00\x00", 4));  // 1.5f, big-endian
  EXPECT_EQ((uint8_t)file[84], 0x02);                                // presence bit 1
  EXPECT_EQ((uint8_t)file[85], 0x00);                                // flag bit cleared
  EXPECT_EQ(file.substr(86, 4), std::string("\xc0\x00\x00\x00", 4));  // -2.0f
  EXPECT_EQ((uint8_t)file[86 + 32], 0x01);

  // The header as the layout gives it, and its check value over bytes 1 to 49.
  EXPECT_EQ((uint8_t)file[0], VAVEVURU_VERSION);
  uint64_t start = 0, interval = 0;
  Memory_ParseUInt64((const uint8_t*)file.data() + 17, &start);
  Memory_ParseUInt64((const uint8_t*)file.data() + 33, &interval);
  EXPECT_EQ(start, kDay + 10 * kHour);
  EXPECT_EQ(interval, kQuarter);
  EXPECT_EQ((uint8_t)file[41], ComValue_Type_FLOAT);
  uint16_t crc = 0;
  Memory_ParseUInt16((const uint8_t*)file.data() + 50, &crc);
  EXPECT_EQ(crc, crc16(0xFFFF, (const uint8_t*)file.data() + 1, 49));

  // Read back after reopening.
  ASSERT_EQ(Open(), 0);
  ComValue v;
  EXPECT_EQ(Get(kDay + 10 * kHour + kQuarter + 1, &v, 0, &aligned), 0);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 1.5f);
  EXPECT_EQ(aligned, kDay + 10 * kHour + kQuarter);
  EXPECT_EQ(VavevuRU_GetEndTime(&db_), db_.startTime + 16 * kQuarter);
}

TEST_F(VavevuRUTest, StoringASampleTellsWrittenUnchangedAndTakenApart) {
  Create(kDay, kQuarter, ComValue_Type_FLOAT);
  ComValue v;
  EXPECT_EQ(Set(kDay, Float(1.0f)), 0);
  EXPECT_EQ(Set(kDay, Float(1.0f)), 1);
  EXPECT_EQ(Set(kDay, Float(2.0f)), 2);
  ASSERT_EQ(Get(kDay, &v), 0);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 1.0f);
  EXPECT_EQ(Set(kDay, Float(2.0f), 1), 0);
  // A correction closer than the comparison tolerance of values is still a different sample.
  EXPECT_EQ(Set(kDay, Float(2.005f), 1), 0);
  ASSERT_EQ(Get(kDay, &v), 0);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 2.005f);
  EXPECT_EQ(Set(kDay, Float(2.005f), 1), 1);

  ComValue d;
  ComValue_Clear(&d);
  d.type = ComValue_Type_DOUBLE;
  d.payload.DOUBLE = 3.25;
  EXPECT_EQ(Set(kDay + kQuarter, d), 0);
  ASSERT_EQ(Get(kDay + kQuarter, &v), 0);
  EXPECT_EQ(v.type, ComValue_Type_FLOAT);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 3.25f);
  ComValue i;
  ComValue_Clear(&i);
  i.type = ComValue_Type_I32;
  EXPECT_EQ(Set(kDay + 2 * kQuarter, i), -1);
  EXPECT_NE(log_.find("I32 != FLOAT\r\n"), std::string::npos) << log_;
  EXPECT_EQ(Set(kDay - 1, Float(1)), -3);
  EXPECT_EQ(Get(kDay - 1, &v), -4);
  EXPECT_EQ(Get(kDay + 3 * kQuarter, &v), -3);  // inside the block, never written
}

TEST_F(VavevuRUTest, BoolSamplesShareOneByteAndKeepTheirNeighbours) {
  Create(kDay, 1000, ComValue_Type_BOOL);
  EXPECT_EQ(Set(kDay + 3000, Bool(true)), 0);
  EXPECT_EQ(Set(kDay + 5000, Bool(false)), 0);
  EXPECT_EQ(Set(kDay + 3000, Bool(true)), 1);
  EXPECT_EQ(Set(kDay + 5000, Bool(false)), 1);
  std::string file = ReadFile(kPath);
  ASSERT_EQ(file.size(), 52u + 3u);
  EXPECT_EQ((uint8_t)file[52], 0x08);           // bit 3 true, bit 5 false
  EXPECT_EQ((uint8_t)file[53], 0x08 | 0x20);    // both present
  EXPECT_EQ(Set(kDay + 5000, Bool(true), 1), 0);
  EXPECT_EQ(Set(kDay + 3000, Bool(false), 1), 0);
  ComValue v;
  ASSERT_EQ(Get(kDay + 5000, &v), 0);
  EXPECT_EQ(v.payload.BOOL, 1);
  ASSERT_EQ(Get(kDay + 3000, &v), 0);
  EXPECT_EQ(v.payload.BOOL, 0);
  EXPECT_EQ(Get(kDay + 4000, &v), -3);
  EXPECT_EQ((uint8_t)ReadFile(kPath)[52], 0x20);
}

TEST_F(VavevuRUTest, AnEightCharacterUnitIsStoredWithoutTerminatorAndReadBack) {
  Create(kDay, kQuarter, ComValue_Type_FLOAT);
  CaptureStdout();
  VavevuRU_SetUnit(&db_, "SEK/kWhX-cut");
  CapturedStdout();
  EXPECT_STREQ(db_.unit, "SEK/kWhX");
  Close();
  EXPECT_EQ(ReadFile(kPath).substr(42, 8), "SEK/kWhX");
  ASSERT_EQ(Open(), 0);
  EXPECT_STREQ(db_.unit, "SEK/kWhX");
}

TEST_F(VavevuRUTest, ASeriesNeedsAnIntervalAndAKnownType) {
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(VavevuRU_Create(&db_, kDay, 0, ComValue_Type_FLOAT), -2);
  EXPECT_EQ(VavevuRU_Create(&db_, kDay, kQuarter, COMVALUE_TYPE_COUNT), -2);
  EXPECT_EQ(VavevuRU_Create(&db_, kDay, kQuarter, ComValue_Type_FLOAT), 0);
}

// Each damage makes the header unreadable: the file is removed, and the next opening starts a
// new one.
struct HeaderDamage {
  const char* what;
  std::function<void(std::string&)> damage;
  const char* logged;
};

void Reseal(std::string& f) {
  uint16_t crc = crc16(0xFFFF, (const uint8_t*)f.data() + 1, 49);
  Memory_WriteUInt16((uint8_t*)f.data() + 50, crc);
}

TEST_F(VavevuRUTest, ADamagedHeaderCostsTheFile) {
  const HeaderDamage cases[] = {
      {"a version above 2", [](std::string& f) { f[0] = 3; Reseal(f); }, "VavevuRU version missmatch! 3 != 2\r\n"},
      {"a changed crc byte", [](std::string& f) { f[51] ^= 0x01; }, "crc error: "},
      {"a changed interval", [](std::string& f) { f[40] ^= 0x01; }, "crc error: "},
      {"interval 0", [](std::string& f) { memset(&f[33], 0, 8); Reseal(f); }, "not usable"},
      {"type 18", [](std::string& f) { f[41] = 18; Reseal(f); }, "not usable"},
      {"a short header", [](std::string& f) { f.resize(40); }, "FileEEPROM_Read: 40\r\n"},
  };
  for (const HeaderDamage& c : cases) {
    Create(kDay, kQuarter, ComValue_Type_FLOAT);
    ASSERT_EQ(Set(kDay, Float(1)), 0);
    Close();
    std::string file = ReadFile(kPath);
    c.damage(file);
    WriteFile(kPath, file);
    EXPECT_EQ(Open(), -4) << c.what;
    EXPECT_NE(log_.find(c.logged), std::string::npos) << c.what << ": " << log_;
    EXPECT_NE(log_.find(std::string("VavevuRU Removed file ") + kPath), std::string::npos) << c.what;
    EXPECT_FALSE(File_Exist(kPath)) << c.what;
    EXPECT_EQ(Open(), 1) << c.what;
    Close();
    ASSERT_EQ(unlink(kPath), 0);
  }
}

// A crash while a block was being appended leaves a part of it. The whole blocks before it
// keep their samples, the torn block counts as beyond the end, and it can be written again.
TEST_F(VavevuRUTest, APartialTrailingBlockAfterACrashReadsAsBeyondTheEnd) {
  Create(kDay, kQuarter, ComValue_Type_FLOAT);
  for (int i = 0; i < 8; i++) ASSERT_EQ(Set(kDay + i * kQuarter, Float((float)i)), 0);
  ASSERT_EQ(Set(kDay + 9 * kQuarter, Float(9)), 0);
  Close();
  std::string file = ReadFile(kPath);
  ASSERT_EQ(file.size(), 52u + 2 * 34u);
  file.resize(52 + 34 + 20);  // the second block's slots half there, its marks gone
  WriteFile(kPath, file);

  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(VavevuRU_GetEndTime(&db_), kDay + 8 * kQuarter);
  ComValue v;
  EXPECT_EQ(Get(kDay + 9 * kQuarter, &v), -3);
  uint64_t aligned = 0;
  ASSERT_EQ(Get(kDay + 9 * kQuarter, &v, 1, &aligned), 0);
  EXPECT_EQ(aligned, kDay + 7 * kQuarter);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 7.0f);
  EXPECT_EQ(Set(kDay + 10 * kQuarter, Float(10)), 0);
  ASSERT_EQ(Get(kDay + 10 * kQuarter, &v), 0);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 10.0f);
  EXPECT_EQ(Get(kDay + 9 * kQuarter, &v), -3);  // the torn sample's presence bit was lost
  ASSERT_EQ(Get(kDay + 3 * kQuarter, &v), 0);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 3.0f);
  EXPECT_EQ(ReadFile(kPath).size(), 52u + 2 * 34u);
}

TEST_F(VavevuRUTest, AWriteFarAheadIsRefusedWithoutGrowingTheFile) {
  Create(kDay, kQuarter, ComValue_Type_FLOAT);
  ASSERT_EQ(Set(kDay, Float(1)), 0);
  const uint64_t end = kDay + 8 * kQuarter;
  const uint64_t year = VAVEVURU_MAX_AHEAD_MS;
  EXPECT_EQ(Set(end + year - kQuarter, Float(2)), 0);  // just within a year
  uint64_t size = ReadFile(kPath).size();
  EXPECT_EQ(Set(VavevuRU_GetEndTime(&db_) + year, Float(3)), -5);
  EXPECT_EQ(Set(UINT64_MAX - 5, Float(4)), -5);  // no wrap over the stored samples
  EXPECT_EQ(ReadFile(kPath).size(), size);
  ComValue v;
  ASSERT_EQ(Get(kDay, &v), 0);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 1.0f);
  Close();

  // Large samples at a short interval reach the 2^32-byte limit of the file within a year.
  ASSERT_EQ(unlink(kPath), 0);
  Create(kDay, 1, ComValue_Type_STRING);
  const uint64_t blocksInLimit = (VAVEVURU_MAX_FILE_SIZE - 52) / 1026;
  ComValue s;
  ComValue_SetString(&s, "x", 0);
  EXPECT_EQ(Set(kDay + blocksInLimit * 8, s), -5);
  EXPECT_EQ(ReadFile(kPath).size(), 52u);
}

TEST_F(VavevuRUTest, TheBackSearchCrossesBlocksBeyondTheEndButNotAnEmptySlotOrTheStart) {
  Create(kDay, kQuarter, ComValue_Type_FLOAT);
  ASSERT_EQ(Set(kDay + 2 * kQuarter, Float(2)), 0);
  ASSERT_EQ(Set(kDay + 15 * kQuarter, Float(15)), 0);
  ComValue v;
  uint64_t aligned = 0;
  // Far beyond the file: the last slot of the last block.
  ASSERT_EQ(Get(kDay + 1000 * kHour, &v, 1, &aligned), 0);
  EXPECT_EQ(aligned, kDay + 15 * kQuarter);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 15.0f);
  EXPECT_EQ(Get(UINT64_MAX, &v, 1, &aligned), 0);
  EXPECT_EQ(Get(kDay + 1000 * kHour, &v, 0), -3);
  // An empty slot inside the file ends the search.
  EXPECT_EQ(Get(kDay + 14 * kQuarter, &v, 1), -3);
  Close();

  // A series at time 0 with nothing stored: the search ends at the start, without wrapping.
  ASSERT_EQ(unlink(kPath), 0);
  ASSERT_EQ(Open(), 1);
  ASSERT_EQ(VavevuRU_Create(&db_, 1, 1000, ComValue_Type_FLOAT), 0);
  EXPECT_EQ(db_.startTime, 0u);
  EXPECT_EQ(Get(5500, &v, 1), -4);
  EXPECT_EQ(Get(0, &v, 1), -4);
  EXPECT_EQ(Get(UINT64_MAX, &v, 1), -4);
}

TEST_F(VavevuRUTest, TheIdMustBeAUuidAndOnlyItsCanonicalTextNamesTheFile) {
  for (const char* bad : {"../../etc/passwd", "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b/../x",
                          "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9", "", "0f7b1fae_fb55_4c0b_b3b4_515a8a312e9b"}) {
    EXPECT_EQ(Open(bad), -2) << bad;
  }
  ASSERT_EQ(Open("0F7B1FAE-FB55-4C0B-B3B4-515A8A312E9B"), 1);
  EXPECT_STREQ(db_.path.str, kPath);
  Close();
  // A random id when none is given.
  VavevuRU* db = nullptr;
  CaptureStdout();
  EXPECT_EQ(VavevuRU_InitializePtr("series", nullptr, &db), 1);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(std::string(db->path.str), std::string("series/") + db->id.text + ".cdb");
  VavevuRU_DisposePtr(&db);
  VavevuRU_DisposePtr(&db);
  EXPECT_EQ(VavevuRU_InitializePtr(nullptr, "not-a-uuid", &db), -2);
  std::string out = CapturedStdout();
  EXPECT_EQ(db, nullptr);
  EXPECT_NE(out.find("VavevuRU_Initialize: -2"), std::string::npos) << out;
  VavevuRU zeroed;
  memset(&zeroed, 0, sizeof(zeroed));
  VavevuRU_Dispose(&zeroed);
  VavevuRU_Dispose(&zeroed);
}

TEST_F(VavevuRUTest, DeleteRemovesTheFileOfTheOpenSeries) {
  Create(kDay, kQuarter, ComValue_Type_FLOAT);
  CaptureStdout();
  EXPECT_EQ(VavevuRU_Delete(&db_), 0);
  EXPECT_EQ(VavevuRU_Delete(&db_), -1);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find(std::string("VavevuRU Removed file ") + kPath), std::string::npos);
  EXPECT_NE(out.find(std::string("VavevuRU Failed to remove file ") + kPath), std::string::npos);
  EXPECT_FALSE(File_Exist(kPath));
}

TEST_F(VavevuRUTest, ExportResamplesTheStoredRangeWithTheLastSampleBeforeEachStep) {
  Create(kDay, kQuarter, ComValue_Type_FLOAT);
  CaptureStdout();
  VavevuRU_SetUnit(&db_, "SEK");
  CapturedStdout();
  for (int i = 0; i < 8; i++) ASSERT_EQ(Set(kDay + i * kQuarter, Float((float)i)), 0);
  VavevuRU hourly;
  CaptureStdout();
  ASSERT_EQ(VavevuRU_Initialize(&hourly, "hourly", kId), 1);
  EXPECT_EQ(VavevuRU_Export(&db_, kDay + 10, kDay + 100 * kHour, kHour, &hourly), 0);
  CapturedStdout();
  EXPECT_EQ(hourly.startTime, kDay);
  EXPECT_STREQ(hourly.unit, "SEK");
  ComValue v;
  uint64_t t = kDay + kHour;
  CaptureStdout();
  ASSERT_EQ(VavevuRU_GetValue(&hourly, &t, &v, 0), 0);
  EXPECT_FLOAT_EQ(v.payload.FLOAT, 4.0f);
  EXPECT_EQ(VavevuRU_Export(&db_, kDay + 3 * kHour, kDay + 4 * kHour, kHour, &hourly), -1);
  EXPECT_EQ(VavevuRU_Export(&db_, kDay, kDay + kHour, 0, &hourly), -2);
  VavevuRU_Dispose(&hourly);
  CapturedStdout();
}

TEST_F(VavevuRUTest, ThePrintedReportNamesTheHeaderAndTheGrowth) {
  Create(kDay + 10 * kHour, kQuarter, ComValue_Type_FLOAT);
  CaptureStdout();
  VavevuRU_Print(&db_);
  std::string out = CapturedStdout();
  for (const char* line : {"startTime (UTC): 2026-01-01 10:00:00.0 (1767261600000)\r\n", "interval: 900000ms\r\n",
                           "type: FLOAT (32 bits)\r\n", "FileSize:   52.00 bytes\r\n",
                           "Accumulates 17.00 bytes/hour\r\n", "Accumulates 408.00 bytes/day\r\n",
                           "Accumulates 145.43 kB/year\r\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace
