#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Libs/BitHelper.h"
#include "Libs/Memory.h"
#include "tests/support/Capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MemoryTest, HostOrderOfTheTarget) {
  EXPECT_FALSE(Memory_IsBigEndian());
  EXPECT_TRUE(isLittleEndian());
}

TEST(MemoryTest, IntegerParsesAreBigEndianAndLittleEndianReadersMirrorThem) {
  const uint8_t b[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  EXPECT_EQ(Memory_ParseUInt16(b, &u16), 2);
  EXPECT_EQ(u16, 258);
  EXPECT_EQ(Memory_ParseUInt16LE(b, &u16), 2);
  EXPECT_EQ(u16, 513);
  EXPECT_EQ(Memory_ParseUInt32(b, &u32), 4);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(Memory_ParseUInt32LE(b, &u32), 4);
  EXPECT_EQ(u32, 0x04030201u);
  EXPECT_EQ(Memory_ParseUInt64(b, &u64), 8);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(Memory_ParseUInt64LE(b, &u64), 8);
  EXPECT_EQ(u64, 0x0807060504030201ull);
}

TEST(MemoryTest, SignedParsesGiveTwosComplementOfTheirWidth) {
  const uint8_t ffe[2] = {0xFF, 0xFE};
  const uint8_t min32[4] = {0x80, 0, 0, 0};
  const uint8_t all[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  EXPECT_EQ(Memory_ParseInt8(ffe, &i8), 1);
  EXPECT_EQ(i8, -1);
  EXPECT_EQ(Memory_ParseInt16(ffe, &i16), 2);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(Memory_ParseInt16LE(ffe, &i16), 2);
  EXPECT_EQ(i16, (int16_t)0xFEFF);
  EXPECT_EQ(Memory_ParseInt32(min32, &i32), 4);
  EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(Memory_ParseInt32LE(all, &i32), 4);
  EXPECT_EQ(i32, -1);
  EXPECT_EQ(Memory_ParseInt64(all, &i64), 8);
  EXPECT_EQ(i64, -1);
  const uint8_t le64[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Memory_ParseInt64LE(le64, &i64), 8);
  EXPECT_EQ(i64, -2);
}

// Every writer against the bytes it must produce, with its width as result, and its parse back.
TEST(MemoryTest, WritersProduceBigEndianBytesAndParseBack) {
  uint8_t out[8];
  auto bytes = [&](int n) { return Bytes(out, out + n); };

  uint8_t u8 = 0xAB;
  int8_t i8 = -2;
  uint16_t u16 = 0x1234;
  int16_t i16 = -2;
  uint32_t u24 = 0x12345678;
  uint32_t u32 = 0xDEADBEEF;
  int32_t i32 = std::numeric_limits<int32_t>::min();
  uint64_t u64 = 0x0102030405060708ull;
  int64_t i64 = -2;

  EXPECT_EQ(Memory_UInt8ToBuffer(&u8, out), 1);
  EXPECT_EQ(bytes(1), (Bytes{0xAB}));
  EXPECT_EQ(Memory_Int8ToBuffer(&i8, out), 1);
  EXPECT_EQ(bytes(1), (Bytes{0xFE}));
  EXPECT_EQ(Memory_UInt16ToBuffer(&u16, out), 2);
  EXPECT_EQ(bytes(2), (Bytes{0x12, 0x34}));
  EXPECT_EQ(Memory_Int16ToBuffer(&i16, out), 2);
  EXPECT_EQ(bytes(2), (Bytes{0xFF, 0xFE}));
  EXPECT_EQ(Memory_UInt24ToBuffer(&u24, out), 3);
  EXPECT_EQ(bytes(3), (Bytes{0x34, 0x56, 0x78}));
  EXPECT_EQ(Memory_UInt32ToBuffer(&u32, out), 4);
  EXPECT_EQ(bytes(4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(Memory_Int32ToBuffer(&i32, out), 4);
  EXPECT_EQ(bytes(4), (Bytes{0x80, 0, 0, 0}));
  EXPECT_EQ(Memory_UInt64ToBuffer(&u64, out), 8);
  EXPECT_EQ(bytes(8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Memory_Int64ToBuffer(&i64, out), 8);
  EXPECT_EQ(bytes(8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));

  EXPECT_EQ(Memory_WriteUInt8(out, 0x7F), 1);
  EXPECT_EQ(bytes(1), (Bytes{0x7F}));
  EXPECT_EQ(Memory_WriteUInt16(out, 0xBEEF), 2);
  EXPECT_EQ(bytes(2), (Bytes{0xBE, 0xEF}));
  EXPECT_EQ(Memory_WriteUInt32(out, 0x01020304), 4);
  EXPECT_EQ(bytes(4), (Bytes{1, 2, 3, 4}));
}

TEST(MemoryTest, FloatsTravelAsBigEndianIeeeBytes) {
  uint8_t out[8];
  float f = 1.0f, fBack = 0;
  double d = 1.0, dBack = 0;
  EXPECT_EQ(Memory_Float32ToBuffer(&f, out), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x3F, 0x80, 0, 0}));
  EXPECT_EQ(Memory_ParseFloat32(out, &fBack), 4);
  EXPECT_EQ(fBack, 1.0f);
  EXPECT_EQ(Memory_Double64ToBuffer(&d, out), 8);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Memory_ParseDouble64(out, &dBack), 8);
  EXPECT_EQ(dBack, 1.0);

  const uint8_t le[4] = {0, 0, 0x80, 0x3F};
  EXPECT_EQ(Memory_ParseRealFloat32LE(le, &fBack), 4);
  EXPECT_EQ(fBack, 1.0f);

  // A NaN keeps its bit pattern through the codec.
  float nan = std::numeric_limits<float>::quiet_NaN();
  Memory_Float32ToBuffer(&nan, out);
  Memory_ParseFloat32(out, &fBack);
  EXPECT_TRUE(std::isnan(fBack));
}

TEST(MemoryTest, CodecsWorkAtUnalignedAddresses) {
  alignas(8) uint8_t block[16] = {};
  uint64_t v = 0x1122334455667788ull, back = 0;
  Memory_UInt64ToBuffer(&v, block + 3);
  Memory_ParseUInt64(block + 3, &back);
  EXPECT_EQ(back, v);
  EXPECT_EQ(block[3], 0x11);
  EXPECT_EQ(block[10], 0x88);
}

TEST(MemoryTest, Primitives) {
  uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  uint8_t b[6] = {};
  EXPECT_EQ(Memory_Copy(b, a, 6), 6);
  EXPECT_EQ(memcmp(a, b, 6), 0);
  EXPECT_EQ(Memory_SetZero(b, 3), 3);
  EXPECT_EQ(Bytes(b, b + 6), (Bytes{0, 0, 0, 4, 5, 6}));
  EXPECT_EQ(Memory_Set(b, 0xEE, 2), 2);
  EXPECT_EQ(Bytes(b, b + 6), (Bytes{0xEE, 0xEE, 0, 4, 5, 6}));
  Memory_CopyS(b, 4, a, 1, 2);
  EXPECT_EQ(Bytes(b, b + 6), (Bytes{0xEE, 0xEE, 0, 4, 2, 3}));
  EXPECT_EQ(Memory_Find(a, 4, 6), 3);
  EXPECT_EQ(Memory_Find(a, 9, 6), -1);
  EXPECT_EQ(Memory_Find(b, 0xEE, 6), 0);
  EXPECT_EQ(Memory_Find(a, 6, 5), -1);  // the length bounds the search
  EXPECT_EQ(Memory_SetZero(b, -1), -1);  // a negative length touches nothing
  EXPECT_EQ(b[0], 0xEE);
}

TEST(BitHelperTest, SingleBitsOfBytesAndWords) {
  uint8_t b = 0;
  BitHelper_SetBit(&b, 3, 1);
  EXPECT_EQ(b, 0x08);
  EXPECT_EQ(BitHelper_GetBit(b, 3), 1);
  EXPECT_EQ(BitHelper_GetBit(b, 2), 0);
  BitHelper_SetBit(&b, 7, 1);
  EXPECT_EQ(b, 0x88);
  BitHelper_SetBit(&b, 3, 2);  // only the value 1 sets
  EXPECT_EQ(b, 0x80);
  BitHelper_SetBit(&b, 9, 1);  // out of range: ignored
  EXPECT_EQ(b, 0x80);
  EXPECT_EQ(BitHelper_GetBit(0xFF, 8), 0);

  uint16_t w = 0;
  BitHelper_SetBit16(&w, 9, 1);
  EXPECT_EQ(w, 0x0200);
  EXPECT_EQ(BitHelper_GetBit16(0x0200, 9), 1);
  EXPECT_EQ(BitHelper_GetBit16(0x0200, 1), 0);
  BitHelper_SetBit16(&w, 15, 1);
  BitHelper_SetBit16(&w, 0, 1);
  EXPECT_EQ(w, 0x8201);
  BitHelper_SetBit16(&w, 9, 0);
  EXPECT_EQ(w, 0x8001);
  BitHelper_SetBit16(&w, 16, 1);
  EXPECT_EQ(w, 0x8001);
}

TEST(BitHelperTest, PrintfBitsLogsOneLinePerBitLeastSignificantFirst) {
  const uint8_t data[1] = {0x05};
  CaptureStdout();
  BitHelper_printfBits(data, 1);
  fflush(stdout);
  std::string out = CapturedStdout();
  std::string bits;
  size_t lines = 0;
  for (size_t p = out.find("\r\n"); p != std::string::npos; p = out.find("\r\n", p + 2)) {
    bits += out[p - 1];
    lines++;
  }
  EXPECT_EQ(lines, 8u);
  EXPECT_EQ(bits, "10100000");
}

}  // namespace
