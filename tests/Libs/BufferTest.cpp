/*
 * Exercises Buffer, a byte block with a write end and a separate read position, through its
 * appends, absolute writes, cursor moves, typed reads, wire forms and file transfer. Nearly all
 * tests share a fixture with two buffers: one wrapped over fixed memory, which must refuse what
 * does not fit, and one that owns its block and grows. After each of these tests the fixture
 * checks the pointer invariants of both and a guard byte behind the wrapped memory. The last test
 * stands apart and reads a file its user may not write.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/MD5.h"
#include "tests/support/Capture.h"
#include "tests/support/TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies from the start of the block whatever has been read already; Unread starts at the read
// position. Comparing both tells a wrong write from a wrong read position.
Bytes Written(const Buffer& b) { return Bytes(b.data, b.data + b.length); }
Bytes Unread(const Buffer& b) { return Bytes(b.readPtr, b.readPtr + b.available); }

// Checks the invariant data <= readPtr <= writePtr = data + length <= data + size.
void ExpectConsistent(const Buffer& b) {
  EXPECT_LE(b.length, b.size);
  EXPECT_EQ(b.writePtr, b.data + b.length);
  EXPECT_GE(b.readPtr, b.data);
  EXPECT_LE(b.readPtr, b.writePtr);
  // available is stored and not computed on demand, so a method that moves either pointer must
  // update it too; this line catches one that forgets.
  EXPECT_EQ(b.available, (uint32_t)(b.writePtr - b.readPtr));
}

// A wrapped buffer over a small array, and an owned growable one.
class BufferTest : public testing::Test {
 protected:
  void SetUp() override {
    // Nine bytes are marked but only eight are wrapped, so the ninth must still hold 0xCC at the
    // end.
    memset(memory, 0xCC, sizeof(memory));
    ASSERT_EQ(Buffer_Set(&wrapped, memory, 8), 0);
    // The owned buffer starts with a single byte, so that nearly every append has to grow it.
    ASSERT_EQ(Buffer_Allocate(&owned, 1, 1), 0);
  }
  // The invariants are checked before the frees, which reset the pointers. The guard byte is
  // looked at last, so the frees are covered as well.
  void TearDown() override {
    ExpectConsistent(wrapped);
    ExpectConsistent(owned);
    Buffer_Free(&owned);
    Buffer_Free(&wrapped);
    EXPECT_EQ(memory[8], 0xCC) << "written past the wrapped memory";
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with a
  // buffer that was not filled.
  void Fill(Buffer* b, const Bytes& bytes) { ASSERT_EQ(Buffer_AddBuffer(b, bytes.data(), (uint32_t)bytes.size()), 0); }

  uint8_t memory[9];
  Buffer wrapped{};
  Buffer owned{};
};

TEST_F(BufferTest, LifeCycle) {
  // The refused call must leave the earlier wrapping intact, as the fixture checks this record
  // again at the end.
  EXPECT_EQ(Buffer_Set(&wrapped, nullptr, 8), -2);
  EXPECT_EQ(wrapped.owned, 0);
  EXPECT_EQ(wrapped.expandSize, 0u);
  EXPECT_EQ(owned.owned, 1);
  EXPECT_EQ(owned.expandSize, 64u);
  // Wrapped memory belongs to the caller and has no expand size, so it cannot grow.
  EXPECT_EQ(Buffer_Expand(&wrapped, 4), -2);
  // The block already has one byte, so there is nothing to do and that counts as success.
  EXPECT_EQ(Buffer_ExpandTo(&owned, 1), 0);
  EXPECT_EQ(Buffer_ExpandTo(&owned, 100), 0);
  EXPECT_EQ(owned.size, 100u);  // 1 + max(99, 64)
  Buffer_SetExandSize(&owned, 200);
  // The larger of the request and the step is added: 100 + max(1, 200) = 300.
  EXPECT_EQ(Buffer_Expand(&owned, 1), 0);
  EXPECT_EQ(owned.size, 300u);
  EXPECT_EQ(Buffer_Expand(&owned, UINT32_MAX - 100), -1);  // the size would wrap
  EXPECT_EQ(owned.size, 300u);

  Fill(&owned, {1, 2, 3});
  uint8_t byte;
  Buffer_ReadUInt8(&owned, &byte);
  // Resetting the read position makes all three bytes unread again and keeps them; Buffer_Reset
  // below drops the contents.
  Buffer_ResetRead(&owned);
  EXPECT_EQ(owned.available, 3u);
  Buffer_Reset(&owned);
  EXPECT_EQ(owned.length, 0u);

  Buffer_Free(&owned);
  EXPECT_EQ(owned.data, nullptr);
  EXPECT_EQ(owned.size, 0u);
  EXPECT_EQ(Buffer_AddUInt8(&owned, 7), 0);  // an owned record may be used again
  EXPECT_EQ(Written(owned), (Bytes{7}));
  Buffer_Free(&wrapped);
  EXPECT_EQ(wrapped.size, 0u);
}

TEST_F(BufferTest, AppendsAreBigEndianAndStopAtAFixedCapacity) {
  // Wrapping only four of the bytes brings the next one, still 0xCC, into use as a nearer guard.
  ASSERT_EQ(Buffer_Set(&wrapped, memory, 4), 0);
  EXPECT_EQ(Buffer_AddUInt32(&wrapped, 0x01020304), 0);
  EXPECT_EQ(Buffer_AddUInt8(&wrapped, 5), -1);
  EXPECT_EQ(Written(wrapped), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(memory[4], 0xCC);

  // The block from SetUp is released first, because a second Allocate would lose it.
  Buffer_Free(&owned);
  ASSERT_EQ(Buffer_Allocate(&owned, 64, 1), 0);
  EXPECT_EQ(Buffer_AddUInt8(&owned, 0xFF), 0);
  EXPECT_EQ(Buffer_AddInt8(&owned, -2), 0);
  EXPECT_EQ(Buffer_AddChar(&owned, 'a'), 0);
  EXPECT_EQ(Buffer_AddUChar(&owned, 0x80), 0);
  EXPECT_EQ(Buffer_AddBool(&owned, 1), 0);
  // Only the value 1 is stored as true; 2 becomes 0, as the expected bytes show.
  EXPECT_EQ(Buffer_AddBool(&owned, 2), 0);
  EXPECT_EQ(Buffer_AddUInt16(&owned, 0x0102), 0);
  EXPECT_EQ(Buffer_AddInt16(&owned, -2), 0);
  EXPECT_EQ(Buffer_AddInt32(&owned, -2), 0);
  EXPECT_EQ(Buffer_AddUInt64(&owned, 0x0102030405060708ull), 0);
  EXPECT_EQ(Buffer_AddInt64(&owned, -2), 0);
  EXPECT_EQ(Buffer_AddFloat(&owned, 1.0f), 0);
  EXPECT_EQ(Buffer_AddDouble(&owned, 1.0), 0);
  EXPECT_EQ(Buffer_AddString(&owned, "hi"), 0);
  EXPECT_EQ(Written(owned), (Bytes{0xFF, 0xFE, 'a', 0x80, 1, 0, 1, 2, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE,
                                   1,    2,    3,   4,    5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFE, 0x3F, 0x80, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 'h', 'i', 0}));
}

TEST_F(BufferTest, GrowthIsAtLeastTheStep) {
  EXPECT_EQ(Buffer_AddUInt32(&owned, 0xAABBCCDD), 0);
  EXPECT_EQ(owned.size, 65u);  // 1 + max(4, 64)
  std::vector<uint8_t> big(300, 0x11);
  // The step is the full request and not the shortfall: 4 bytes are used and 239 more would do,
  // but the size grows by max(300, 64).
  EXPECT_EQ(Buffer_AddBuffer(&owned, big.data(), 300), 0);
  EXPECT_EQ(owned.size, 65u + 300u);
  EXPECT_EQ(owned.length, 304u);
  EXPECT_EQ(Buffer_AddBuffer(&wrapped, big.data(), 9), -1);
  // The source has only 300 bytes, so the refusal must come before any copying. A growing buffer
  // answers -2 where the fixed one above answers -1.
  EXPECT_EQ(Buffer_AddBuffer(&owned, big.data(), UINT32_MAX), -2);  // growth cannot reach it
  EXPECT_EQ(owned.length, 304u);
}

TEST_F(BufferTest, AddBufferFillTakesWhatFits) {
  const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Buffer_AddBufferFill(&wrapped, bytes, 5), 5u);
  // Three of the eight bytes are free, so three of the twelve are taken. The result is a count and
  // not a code, and 0 means full.
  EXPECT_EQ(Buffer_AddBufferFill(&wrapped, bytes, 12), 3u);
  EXPECT_EQ(Buffer_AddBufferFill(&wrapped, bytes, 12), 0u);
  EXPECT_EQ(Written(wrapped), (Bytes{1, 2, 3, 4, 5, 1, 2, 3}));
}

TEST_F(BufferTest, Addsprintf) {
  EXPECT_EQ(Buffer_Addsprintf(&wrapped, "%s", "abc"), 3);
  EXPECT_EQ(memory[3], 0);  // the NUL is behind the text, not counted
  EXPECT_EQ(Buffer_Addsprintf(&wrapped, "%d", 12345), -2);  // exactly the free space: no room for the NUL
  EXPECT_EQ(wrapped.length, 3u);
  // Four characters and the NUL fill the five free bytes exactly. The length becomes 7, with the
  // NUL in the eighth byte.
  EXPECT_EQ(Buffer_Addsprintf(&wrapped, "%d", 1234), 4);
  EXPECT_EQ(Written(wrapped), (Bytes{'a', 'b', 'c', '1', '2', '3', '4'}));

  EXPECT_EQ(Buffer_Addsprintf(&owned, "%s-%u", "grown", 77u), 8);
  EXPECT_EQ(std::string((char*)owned.data, owned.length), "grown-77");
  std::string longText(500, 'q');
  EXPECT_EQ(Buffer_Addsprintf(&owned, "%s", longText.c_str()), 500);
  EXPECT_EQ(owned.length, 508u);
  // The block must have at least 509 bytes here: the terminator needs room although the length
  // does not count it.
  EXPECT_EQ(owned.data[508], 0);
}

TEST_F(BufferTest, AbsoluteWritesLeaveLengthAndPositions) {
  Fill(&wrapped, {1, 2, 3, 4});
  // The absolute writes return the number of bytes written, not 0, and leave the length alone.
  EXPECT_EQ(Buffer_WriteUInt16(&wrapped, 0, 0xAABB), 2);
  EXPECT_EQ(Written(wrapped), (Bytes{0xAA, 0xBB, 3, 4}));
  EXPECT_EQ(Buffer_WriteUInt32(&wrapped, 4, 0x05060708), 4);  // beyond length, inside the block
  EXPECT_EQ(wrapped.length, 4u);
  // Moving the write end over the four bytes written before makes them part of the contents. This
  // allows a field to be written first and claimed later.
  EXPECT_EQ(Buffer_ForwardWrite(&wrapped, 4), 0);
  EXPECT_EQ(Written(wrapped), (Bytes{0xAA, 0xBB, 3, 4, 5, 6, 7, 8}));

  // Every width, at the last position it fits and one further.
  struct Case {
    const char* name;
    int (*write)(Buffer*, uint32_t);
    int width;
  } cases[] = {
      {"UInt8", [](Buffer* b, uint32_t p) { return Buffer_WriteUInt8(b, p, 1); }, 1},
      {"Int8", [](Buffer* b, uint32_t p) { return Buffer_WriteInt8(b, p, -1); }, 1},
      {"Char", [](Buffer* b, uint32_t p) { return Buffer_WriteChar(b, p, 'c'); }, 1},
      {"UChar", [](Buffer* b, uint32_t p) { return Buffer_WriteUChar(b, p, 'c'); }, 1},
      {"Bool", [](Buffer* b, uint32_t p) { return Buffer_WriteBool(b, p, 1); }, 1},
      {"UInt16", [](Buffer* b, uint32_t p) { return Buffer_WriteUInt16(b, p, 1); }, 2},
      {"Int16", [](Buffer* b, uint32_t p) { return Buffer_WriteInt16(b, p, -1); }, 2},
      {"UInt32", [](Buffer* b, uint32_t p) { return Buffer_WriteUInt32(b, p, 1); }, 4},
      {"Int32", [](Buffer* b, uint32_t p) { return Buffer_WriteInt32(b, p, -1); }, 4},
      {"Float", [](Buffer* b, uint32_t p) { return Buffer_WriteFloat(b, p, 1.0f); }, 4},
      {"UInt64", [](Buffer* b, uint32_t p) { return Buffer_WriteUInt64(b, p, 1); }, 8},
      {"Int64", [](Buffer* b, uint32_t p) { return Buffer_WriteInt64(b, p, -1); }, 8},
      {"Double", [](Buffer* b, uint32_t p) { return Buffer_WriteDouble(b, p, 1.0); }, 8},
      {"Buffer", [](Buffer* b, uint32_t p) { return Buffer_WriteBuffer(b, p, "xyz", 3); }, 3},
      {"String", [](Buffer* b, uint32_t p) { return Buffer_WriteString(b, p, "xyz"); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 8 - width is the last position where the item fits, for example 4 for a UInt32. One further
    // must fail even though most of the item would fit.
    EXPECT_EQ(c.write(&wrapped, 8 - c.width), c.width);
    EXPECT_EQ(c.write(&wrapped, 8 - c.width + 1), -1);
    // pos + width just past 2^32, where a 32-bit sum would wrap to a small number.
    const uint32_t wrapping = c.width >= 2 ? UINT32_MAX - (uint32_t)c.width + 2 : UINT32_MAX;
    // For width 4 the position is 4294967293; a 32-bit sum with 4 gives 1, which would pass as
    // inside the block.
    EXPECT_EQ(c.write(&wrapped, wrapping), -1);
    EXPECT_EQ(c.write(&owned, wrapping), -1);  // growth cannot reach it either
    // The failed growth must not have touched the block, which is still the single byte from
    // SetUp.
    EXPECT_EQ(owned.size, 1u);
  }
  EXPECT_EQ(Buffer_WriteBuffer(&wrapped, 0, memory, UINT32_MAX), -1);
  // The result 1 is the width, not the value: 2 is not 1, so a 0 byte is stored.
  EXPECT_EQ(Buffer_WriteBool(&wrapped, 0, 2), 1);
  EXPECT_EQ(memory[0], 0);
}

TEST_F(BufferTest, AbsoluteWritesGrowAnExpandingBuffer) {
  EXPECT_EQ(Buffer_ValidateSize(&owned, 0, 1), 0);
  // 100 + 4 asks for at least 104 bytes. The length stays 0, because an absolute write only
  // provides the room.
  EXPECT_EQ(Buffer_WriteUInt32(&owned, 100, 0x01020304), 4);
  EXPECT_GE(owned.size, 104u);
  EXPECT_EQ(owned.length, 0u);
  // Position 8 with no bytes is the end of the block and allowed; position 9 lies outside even for
  // nothing.
  EXPECT_EQ(Buffer_ValidateSize(&wrapped, 8, 0), 0);
  EXPECT_EQ(Buffer_ValidateSize(&wrapped, 9, 0), -1);
}

TEST_F(BufferTest, WriteCursor) {
  EXPECT_EQ(Buffer_ForwardWrite(&wrapped, 9), -1);
  EXPECT_EQ(Buffer_ForwardWrite(&wrapped, UINT32_MAX), -1);
  Fill(&wrapped, {1, 2, 3, 4, 5});
  // 5 + 4294967293 comes to 2 in 32 bits, which would pass for a valid length.
  EXPECT_EQ(Buffer_ForwardWrite(&wrapped, UINT32_MAX - 2), -1);  // length + n wraps past 2^32
  EXPECT_EQ(Buffer_ReverseWrite(&wrapped, 2), 0);
  EXPECT_EQ(wrapped.length, 3u);
  EXPECT_EQ(wrapped.available, 3u);
  // Taking back more than the three bytes written is refused and not cut down, unlike
  // Buffer_ReverseRead, which stops at the start.
  EXPECT_EQ(Buffer_ReverseWrite(&wrapped, 4), -1);
  EXPECT_EQ(Buffer_GetWriteAddress(&wrapped), 3u);
  // A read position inside dropped bytes moves back to the end.
  Buffer_SetReadAddress(&wrapped, 3);
  EXPECT_EQ(Buffer_ReverseWrite(&wrapped, 1), 0);
  EXPECT_EQ(Buffer_GetReadAddress(&wrapped), 2u);
  EXPECT_EQ(wrapped.available, 0u);
}

TEST_F(BufferTest, PushDataForwardMakesRoomForAHeader) {
  Fill(&wrapped, {1, 2});
  uint8_t first;
  Buffer_ReadUInt8(&wrapped, &first);
  EXPECT_EQ(Buffer_PushDataForward(&wrapped, 3), 0);
  EXPECT_EQ(Written(wrapped), (Bytes{0, 0, 0, 1, 2}));
  EXPECT_EQ(wrapped.length, 5u);
  // The offset is kept, not the byte it stood on: before the push the next unread byte was 2, now
  // it is the second header byte. A caller in the middle of reading must move the position itself.
  EXPECT_EQ(Buffer_GetReadAddress(&wrapped), 1u);  // the read offset stays
  EXPECT_EQ(wrapped.available, 4u);
  // 5 + 4 is one more than the eight bytes, and the refused call must not have shifted anything.
  EXPECT_EQ(Buffer_PushDataForward(&wrapped, 4), -1);
  EXPECT_EQ(Buffer_PushDataForward(&wrapped, UINT32_MAX), -1);
  EXPECT_EQ(wrapped.length, 5u);
  Fill(&owned, {9});
  // One byte moved up by 70 lands at index 70, and the block has to grow first.
  EXPECT_EQ(Buffer_PushDataForward(&owned, 70), 0);
  EXPECT_EQ(owned.length, 71u);
  EXPECT_EQ(owned.data[70], 9);
  EXPECT_EQ(Buffer_PushDataForward(&owned, UINT32_MAX), -2);
}

TEST_F(BufferTest, ReadCursor) {
  EXPECT_EQ(Buffer_SetReadPtr(&wrapped, wrapped.data), 0);  // an empty buffer accepts only data
  // A pointer behind the written bytes gives -2, one before the block gives -1. The end itself is
  // allowed and means that nothing is left to read.
  EXPECT_EQ(Buffer_SetReadPtr(&wrapped, wrapped.data + 1), -2);
  Fill(&wrapped, {1, 2, 3, 4});
  EXPECT_EQ(Buffer_SetReadPtr(&wrapped, wrapped.data + 4), 0);
  EXPECT_EQ(wrapped.available, 0u);
  EXPECT_EQ(Buffer_SetReadPtr(&wrapped, wrapped.data + 5), -2);
  EXPECT_EQ(Buffer_SetReadPtr(&wrapped, wrapped.data - 1), -1);
  EXPECT_EQ(Buffer_GetReadPtr(&wrapped), wrapped.data + 4);
  EXPECT_EQ(Buffer_SetReadAddress(&wrapped, 1), 0);
  EXPECT_EQ(Unread(wrapped), (Bytes{2, 3, 4}));
  EXPECT_EQ(Buffer_SetReadAddress(&wrapped, 5), -2);
  EXPECT_EQ(Buffer_SetReadAddress(&wrapped, UINT32_MAX), -2);
  // Both refused moves must leave the position at 1.
  EXPECT_EQ(Buffer_GetReadAddress(&wrapped), 1u);
  // Three bytes are left, so a step of 4 is refused whole instead of going to the end.
  EXPECT_EQ(Buffer_ForwardRead(&wrapped, 4), 1);
  EXPECT_EQ(Buffer_ForwardRead(&wrapped, UINT32_MAX), 1);
  EXPECT_EQ(Buffer_ForwardRead(&wrapped, 3), 0);
  EXPECT_EQ(wrapped.available, 0u);
  EXPECT_EQ(Buffer_ReverseRead(&wrapped, 2), 0);
  EXPECT_EQ(Unread(wrapped), (Bytes{3, 4}));
  // Stepping back further than the start is no error; the position just stops at the start.
  EXPECT_EQ(Buffer_ReverseRead(&wrapped, UINT32_MAX), 0);
  EXPECT_EQ(Unread(wrapped), (Bytes{1, 2, 3, 4}));
}

TEST_F(BufferTest, TypedReadsNeverConsumePartOfAnItem) {
  Fill(&wrapped, {0x01});
  // The preset value shows that a refused read leaves the caller's variable alone.
  uint16_t u16 = 0x5555;
  EXPECT_EQ(Buffer_ReadUInt16(&wrapped, &u16), 1);
  EXPECT_EQ(u16, 0x5555);
  EXPECT_EQ(wrapped.available, 1u);

  Buffer_Reset(&wrapped);
  Fill(&wrapped, {1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    const char* name;
    // Each lambda throws its value away, so one table can hold readers of different types; only
    // the result and the bytes consumed matter here.
    int (*read)(Buffer*);
    uint32_t width;
  } cases[] = {
      {"UInt8", [](Buffer* b) { uint8_t v; return Buffer_ReadUInt8(b, &v); }, 1},
      {"Int8", [](Buffer* b) { int8_t v; return Buffer_ReadInt8(b, &v); }, 1},
      {"Bool", [](Buffer* b) { bool v; return Buffer_ReadBool(b, &v); }, 1},
      {"UInt16", [](Buffer* b) { uint16_t v; return Buffer_ReadUInt16(b, &v); }, 2},
      {"Int16", [](Buffer* b) { int16_t v; return Buffer_ReadInt16(b, &v); }, 2},
      {"UInt32", [](Buffer* b) { uint32_t v; return Buffer_ReadUInt32(b, &v); }, 4},
      {"Int32", [](Buffer* b) { int32_t v; return Buffer_ReadInt32(b, &v); }, 4},
      {"Float", [](Buffer* b) { float v; return Buffer_ReadFloat(b, &v); }, 4},
      {"UInt64", [](Buffer* b) { uint64_t v; return Buffer_ReadUInt64(b, &v); }, 8},
      {"Int64", [](Buffer* b) { int64_t v; return Buffer_ReadInt64(b, &v); }, 8},
      {"Double", [](Buffer* b) { double v; return Buffer_ReadDouble(b, &v); }, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer_SetReadAddress(&wrapped, 8 - c.width);
    EXPECT_EQ(c.read(&wrapped), 0);
    EXPECT_EQ(wrapped.available, 0u);
    // One position further only width - 1 bytes are left. The read must answer 1 and leave them,
    // so the caller can append the rest and read again.
    Buffer_SetReadAddress(&wrapped, 8 - c.width + 1);
    EXPECT_EQ(c.read(&wrapped), 1);
    EXPECT_EQ(wrapped.available, c.width - 1);
  }
}

TEST_F(BufferTest, TypedReadValues) {
  // The bytes are used up in turn: FF as -1, FE as a bool, 01 02 and 02 01 as 16-bit numbers, then
  // a float and a double, all big-endian.
  Fill(&owned, {0xFF, 0xFE, 0x01, 0x02, 0x02, 0x01, 0x3F, 0x80, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
  int8_t i8;
  int16_t i16;
  uint16_t u16;
  bool flag = true;
  float f;
  double d;
  EXPECT_EQ(Buffer_ReadInt8(&owned, &i8), 0);
  EXPECT_EQ(i8, -1);
  EXPECT_EQ(Buffer_ReadBool(&owned, &flag), 0);
  EXPECT_FALSE(flag);  // 0xFE is not 1
  EXPECT_EQ(Buffer_ReadUInt16(&owned, &u16), 0);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(Buffer_ReadInt16(&owned, &i16), 0);
  EXPECT_EQ(i16, 0x0201);
  EXPECT_EQ(Buffer_ReadFloat(&owned, &f), 0);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(Buffer_ReadDouble(&owned, &d), 0);
  EXPECT_EQ(d, 1.0);

  Buffer_ResetRead(&owned);
  // The byte order is a flag of the record that a caller sets directly, and it applies to the
  // reads that follow: 01 02 now gives 0x0201.
  owned.littleEndian = 1;
  Buffer_ForwardRead(&owned, 2);
  EXPECT_EQ(Buffer_ReadUInt16(&owned, &u16), 0);
  EXPECT_EQ(u16, 0x0201);
  Buffer_Reset(&owned);
  // The float has its bytes reversed, because Buffer_Reset clears the contents but keeps the byte
  // order.
  Fill(&owned, {0, 0, 0x80, 0x3F, 2});
  EXPECT_EQ(Buffer_ReadFloat(&owned, &f), 0);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(Buffer_ReadBool(&owned, &flag), 0);
  EXPECT_FALSE(flag);
}

TEST_F(BufferTest, ByteAndStringReads) {
  Fill(&wrapped, {'a', 'b', 0, 'c', 'd'});
  uint8_t out[8] = {};
  EXPECT_EQ(Buffer_ReadBuffer_Peek(&wrapped, out, 2), 2u);
  EXPECT_EQ(wrapped.available, 5u);
  const char* text = nullptr;
  // The NUL is consumed with the text, so three of the five bytes go and the next read starts at
  // 'c'.
  EXPECT_EQ(Buffer_ReadString(&wrapped, &text), 0);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(Unread(wrapped), (Bytes{'c', 'd'}));
  EXPECT_EQ(Buffer_ReadString(&wrapped, &text), 1);  // no NUL: everything consumed
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(wrapped.available, 0u);
  EXPECT_EQ(Buffer_ReadBuffer_Peek(&wrapped, out, 2), 0u);

  Buffer_ResetRead(&wrapped);
  // A request beyond the data is cut to what is there, and the result tells how much arrived.
  EXPECT_EQ(Buffer_ReadBuffer(&wrapped, out, 100), 5u);
  EXPECT_EQ(wrapped.available, 0u);

  struct Case {
    const char* name;
    Bytes data;
    // The size includes the terminator. "hello" into 4 bytes gives "hel" and takes only those
    // three, so 'l', 'o' and the NUL stay for the next read. The result is 0 only when the NUL
    // itself was reached and copied.
    uint32_t dstSize;
    int result;
    const char* text;
    uint32_t left;
  } cases[] = {
      {"NUL copied", {'h', 'i', 0, 'x'}, 8, 0, "hi", 1},
      {"data ends", {'h', 'i'}, 8, 1, "hi", 0},
      {"room for the terminator only", {'h', 'e', 'l', 'l', 'o', 0}, 4, 1, "hel", 3},
      {"destination of one byte", {'h', 0}, 1, 1, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer_Reset(&wrapped);
    Fill(&wrapped, c.data);
    char dst[8];
    // The fill makes the comparison fail unless the reader terminates the text in each case, also
    // when it is cut.
    memset(dst, 'Z', sizeof(dst));
    EXPECT_EQ(Buffer_ReadStringBuffer(&wrapped, dst, c.dstSize), c.result);
    EXPECT_STREQ(dst, c.text);
    EXPECT_EQ(wrapped.available, c.left);
  }
}

TEST_F(BufferTest, FindStringAndEndsWith) {
  const char* end = "\r\n\r\n";
  Fill(&owned, {'\r', '\n', '\r', '\n'});
  EXPECT_EQ(Buffer_FindString(&owned, end), owned.data);
  Buffer_Reset(&owned);
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  Fill(&owned, Bytes(head.begin(), head.end()));
  uint8_t* hit = Buffer_FindString(&owned, end);
  EXPECT_EQ(hit, owned.data + head.size() - 4);
  // A hit moves the read position to the first byte found, so the four bytes of the mark itself
  // are still unread. A caller must step over them.
  EXPECT_EQ(owned.available, 4u);
  // A miss gives null and leaves the read position where the last hit put it.
  EXPECT_EQ(Buffer_FindString(&owned, "\r\n\r\nX"), nullptr);
  EXPECT_EQ(owned.available, 4u);
  EXPECT_TRUE(Buffer_EndsWith(&owned, end, 4));
  EXPECT_FALSE(Buffer_EndsWith(&owned, "OK", 2));
  EXPECT_FALSE(Buffer_EndsWith(&wrapped, "a", 1));  // shorter than the bytes
}

TEST_F(BufferTest, HashAndPrint) {
  Fill(&owned, {'a', 'b', 'c'});
  uint8_t digest[16];
  Buffer_GetHash(&owned, digest);
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);
  CaptureStdout();
  Buffer_Print(&owned);
  // The printed text may still wait in the stdio buffer and has to be pushed out before the
  // capture is read.
  fflush(stdout);
  EXPECT_EQ(CapturedStdout(), "61:62:63");
}

// One representative value of every type with its wire bytes.
struct WireCase {
  // The text is both parsed to make the value and compared with what the read value prints, so it
  // must be in the exact printed form.
  const char* text;
  Bytes wire;
};

TEST_F(BufferTest, EveryComValueTypeThroughTheWireFormAndBack) {
  // The first byte is the type number and the payload follows in big-endian order: UI16(513) is
  // 0x0201 and travels as 2, 2, 1. A STRING ends at its NUL, while a BUFFER has a length byte in
  // front.
  const WireCase cases[] = {
      {"NONE()", {0}},
      {"UI8(200)", {1, 200}},
      {"UI16(513)", {2, 2, 1}},
      {"UI32(4000000000)", {3, 0xEE, 0x6B, 0x28, 0x00}},
      {"UI64(1)", {4, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"I8(-100)", {5, 0x9C}},
      {"I16(-2)", {6, 0xFF, 0xFE}},
      {"I32(-2)", {7, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"I64(-2)", {8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"BOOL(True)", {9, 1}},
      {"FLOAT(1.00)", {10, 0x3F, 0x80, 0, 0}},
      {"DOUBLE(1.0000)", {11, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"STRING(Co(re))", {12, 'C', 'o', '(', 'r', 'e', ')', 0}},
      {"BUFFER(0a0b0c)", {13, 3, 0x0A, 0x0B, 0x0C}},
      {"UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)",
       {14, 0x50, 0x46, 0x93, 0x27, 0xb7, 0x07, 0x45, 0xbf, 0xb5, 0x4c, 0xc5, 0xd8, 0xfd, 0x31, 0xc6, 0x6c}},
      {"E48ID(0a0b0c0d0e0f)", {15, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
      {"MAC(001122334455)", {16, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ComValue v;
    ASSERT_GT(ComValue_Parse(c.text, &v), 0);
    Buffer_Reset(&owned);
    EXPECT_EQ(Buffer_AddComValue(&owned, &v), 0);
    EXPECT_EQ(Written(owned), c.wire);
    ComValue back;
    EXPECT_EQ(Buffer_ReadComValue(&owned, &back), 0);
    // Nothing may be left: the reader has to take exactly what the writer produced, or the next
    // value would start in the wrong place.
    EXPECT_EQ(owned.available, 0u);
    EXPECT_EQ(ComValue_Compare(&v, &back), 0);
    EXPECT_STREQ(ComValue_ToString(&back), c.text);
  }
  // The IP wire form is the type byte alone (peers rely on it) and arrives as 0.0.0.0.
  ComValue ip, back;
  ComValue_Parse("IP(192.168.1.10)", &ip);
  Buffer_Reset(&owned);
  EXPECT_EQ(Buffer_AddComValue(&owned, &ip), 0);
  EXPECT_EQ(Written(owned), (Bytes{17}));
  EXPECT_EQ(Buffer_ReadComValue(&owned, &back), 0);
  EXPECT_STREQ(ComValue_ToString(&back), "IP(0.0.0.0)");
  // An empty BUFFER is a length byte 0.
  ComValue empty;
  ComValue_Clear(&empty);
  empty.type = ComValue_Type_BUFFER;
  Buffer_Reset(&owned);
  EXPECT_EQ(Buffer_AddComValue(&owned, &empty), 0);
  EXPECT_EQ(Written(owned), (Bytes{13, 0}));
}

TEST_F(BufferTest, ComValueWireWriterKeepsTheCallersStringAndIsAllOrNothing) {
  // One character more than travels, so the writer has to cut the text and must do so without
  // touching the caller's record.
  std::string text(128, 's');
  ComValue v;
  ComValue_SetString(&v, text.c_str(), 0);
  ComValue before = v;
  EXPECT_EQ(Buffer_AddComValue(&owned, &v), 0);
  EXPECT_EQ(memcmp(&before, &v, sizeof(v)), 0) << "the writer changed the caller's value";
  EXPECT_EQ(owned.length, 1u + 127u + 1u);  // at most 127 characters travel

  ComValue u32;
  ComValue_Parse("UI32(7)", &u32);
  // Four bytes are free. The type byte alone would fit, so an unchanged length shows that no
  // partial value was left behind.
  Fill(&wrapped, {1, 2, 3, 4});
  EXPECT_EQ(Buffer_AddComValue(&wrapped, &u32), -1);  // 5 bytes into 4
  EXPECT_EQ(wrapped.length, 4u);
  ComValue s;
  ComValue_SetString(&s, "abcd", 0);
  // The type byte, four characters and the NUL make six bytes, again more than the four free ones.
  EXPECT_EQ(Buffer_AddComValue(&wrapped, &s), -1);
  EXPECT_EQ(wrapped.length, 4u);
  ComValue bad;
  ComValue_Clear(&bad);
  bad.type = 18;
  EXPECT_EQ(Buffer_AddComValue(&owned, &bad), -3);
}

struct WireReadCase {
  const char* name;
  Bytes wire;
  int result;
};

TEST_F(BufferTest, ComValueWireReaderRefusesBadInputAndConsumesNothing) {
  Bytes longString(1, 12);
  longString.insert(longString.end(), 200, 'x');
  longString.push_back(0);
  // The reader accepts 128 characters, one more than the writer sends.
  Bytes exact(1, 12);
  exact.insert(exact.end(), 128, 'x');
  exact.push_back(0);
  // All 130 bytes are present, so this is refused for its size, with -4, and not for missing data,
  // which gives -1.
  Bytes buffer130 = {13, 130};
  buffer130.insert(buffer130.end(), 130, 0xAB);
  // The codes differ by kind: -2 for no data, -3 for an unknown type, 1 for a number cut short,
  // and -1 for a BOOL, STRING, BUFFER or id that is incomplete.
  const WireReadCase cases[] = {
      {"nothing at all", {}, -2},
      {"type beyond 17", {18}, -3},
      {"short UI16", {2, 1}, 1},
      {"short DOUBLE", {11, 0, 0, 0}, 1},
      {"missing BOOL", {9}, -1},
      {"STRING without a NUL", {12, 'a', 'b'}, -1},
      {"STRING of 200 characters", longString, -1},
      {"STRING of 128 characters", exact, 0},
      {"BUFFER without its length byte", {13}, -1},
      {"BUFFER shorter than announced", {13, 3, 1, 2}, -1},
      {"BUFFER longer than 129 bytes", buffer130, -4},
      {"short UUID", {14, 1, 2, 3}, -1},
      {"short MAC", {16, 1, 2, 3, 4, 5}, -1},
      {"short E48ID", {15}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer_Reset(&owned);
    // The empty case skips the append, as data() of an empty vector may be null.
    if (!c.wire.empty()) Fill(&owned, c.wire);
    ComValue v;
    EXPECT_EQ(Buffer_ReadComValue(&owned, &v), c.result);
    if (c.result != 0) {
      // The type byte has to be given back as well, not only the payload.
      EXPECT_EQ(owned.available, (uint32_t)c.wire.size()) << "a failed read consumed bytes";
    } else {
      EXPECT_EQ(owned.available, 0u);
      EXPECT_EQ(strlen(v.payload.STRING), 128u);
      EXPECT_EQ(v.size, 129);
    }
  }
  // BOOL arrives as 0 or 1 whatever the byte.
  for (uint8_t byte : {0, 1, 2, 0xFF}) {
    Buffer_Reset(&owned);
    Fill(&owned, {9, byte});
    ComValue v;
    EXPECT_EQ(Buffer_ReadComValue(&owned, &v), 0);
    EXPECT_EQ(v.payload.BOOL, byte ? 1 : 0);
  }
  // Reading on after a value continues with the next one.
  Buffer_Reset(&owned);
  Fill(&owned, {12, 'h', 'i', 0, 1, 42});
  ComValue a, b;
  EXPECT_EQ(Buffer_ReadComValue(&owned, &a), 0);
  EXPECT_EQ(Buffer_ReadComValue(&owned, &b), 0);
  EXPECT_STREQ(a.payload.STRING, "hi");
  // The size of a STRING counts its NUL, so "hi" has size 3.
  EXPECT_EQ(a.size, 3);
  EXPECT_EQ(b.payload.UI8, 42);
  // LoadFromBuffer reads the payload of the type already in the value.
  Buffer_Reset(&owned);
  Fill(&owned, {0x12, 0x34});
  ComValue_Clear(&a);
  // The data has no type byte in front here, so the caller must set the type before loading; it
  // decides how many bytes are taken.
  a.type = ComValue_Type_UI16;
  EXPECT_EQ(Buffer_LoadFromBuffer(&owned, &a), 0);
  EXPECT_EQ(a.payload.UI16, 0x1234);
  EXPECT_EQ(a.size, 2);
  a.type = 40;
  EXPECT_EQ(Buffer_LoadFromBuffer(&owned, &a), -3);
}

TEST_F(BufferTest, ComIDWireForm) {
  ComID id, back;
  ASSERT_TRUE(ComID_Parse("50469327-0007-0301-0003-001122334455", &id));
  EXPECT_EQ(Buffer_AddComID(&owned, &id), 0);
  EXPECT_EQ(owned.length, 16u);
  EXPECT_EQ(Buffer_ReadComID(&owned, &back), 0);
  EXPECT_TRUE(ComID_Compare(&id, &back));

  Buffer_Reset(&owned);
  Fill(&owned, Bytes(15, 0));
  EXPECT_EQ(Buffer_ReadComID(&owned, &back), -1);
  EXPECT_EQ(owned.available, 15u);
  // The 16th byte completes the id, which now has the right length, so the next refusal can only
  // come from its contents.
  Fill(&owned, {0});
  owned.data[6] = 10;  // Type 10
  EXPECT_EQ(Buffer_ReadComID(&owned, &back), -3);
  // Unlike the short read above, an id refused for its type has been consumed, so reading may go
  // on behind it.
  EXPECT_EQ(owned.available, 0u);
  EXPECT_EQ(Buffer_AddComID(&wrapped, &id), -1);
}

TEST_F(BufferTest, Files) {
  Fill(&owned, {1, 2, 3, 0, 255});
  EXPECT_EQ(Buffer_WriteToFile(&owned, "out.bin"), 0);
  // The length is given because the text has a NUL inside, where a plain literal would end.
  EXPECT_EQ(ReadTestFile("out.bin"), std::string("\x01\x02\x03\x00\xff", 5));
  EXPECT_EQ(Buffer_WriteToFile(&owned, "no/such/folder/out.bin"), -1);

  Buffer_Reset(&wrapped);
  Fill(&wrapped, {9});
  EXPECT_EQ(Buffer_ReadFromFile(&wrapped, "out.bin"), 0);  // appended behind what it holds
  EXPECT_EQ(Written(wrapped), (Bytes{9, 1, 2, 3, 0, 255}));
  EXPECT_EQ(Buffer_ReadFromFile(&wrapped, "missing.bin"), -1);
  // 6 + 5 bytes exceed the eight, and a part of the file must not be left in the buffer.
  EXPECT_EQ(Buffer_ReadFromFile(&wrapped, "out.bin"), -3);  // does not fit: nothing appended
  EXPECT_EQ(wrapped.length, 6u);

  ASSERT_TRUE(WriteTestFile("empty.bin", ""));
  EXPECT_EQ(Buffer_ReadFromFile(&wrapped, "empty.bin"), 0);
  EXPECT_EQ(wrapped.length, 6u);

  std::string image(100000, 0);
  // 13 is odd, so the byte pattern repeats only every 256 bytes and shifted data shows up in the
  // comparison. The size forces the small block to grow far.
  for (size_t i = 0; i < image.size(); i++) image[i] = (char)(i * 13);
  ASSERT_TRUE(WriteTestFile("image.bin", image));
  Buffer_Reset(&owned);
  EXPECT_EQ(Buffer_ReadFromFile(&owned, "image.bin"), 0);
  EXPECT_EQ(std::string((char*)owned.data, owned.length), image);

}

// Buffer_ReadFromFile as a user who may read the file but not write it. Root may write any
// file, so as root the read runs in a child process that has given up its capabilities: then
// the file's mode binds it as it binds its owner (a user namespace has no "nobody" to become).
int ReadAsReaderOnly(const char* path, uint32_t* length) {
  // Both ways below use this one body. In the child it sets only the child's copy of the length,
  // so the value has to travel back through the pipe.
  auto readFile = [&]() {
    Buffer b{};
    Buffer_Allocate(&b, 16, 1);
    int r = Buffer_ReadFromFile(&b, path);
    *length = b.length;
    Buffer_Free(&b);
    return r;
  };
  if (geteuid() != 0) return readFile();
  int pipeFds[2];
  // The codes from -100 down belong to this helper, so a failed setup is not taken for a result of
  // the read.
  if (pipe(pipeFds) != 0) return -100;
  pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    int r = -101;
    // Version 3 of the call takes two data records. Both are zero, which gives up every capability
    // for this process alone; the parent keeps its own.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) == 0) r = readFile();
    int32_t msg[2] = {r, (int32_t)*length};
    if (write(pipeFds[1], msg, sizeof(msg)) != sizeof(msg)) _exit(1);
    // _exit ends the child without the exit handlers and without writing out stdio text inherited
    // from the parent a second time.
    _exit(0);
  }
  // The parent must close its own write end before reading. Otherwise the read would wait forever
  // if the child ended without sending anything.
  close(pipeFds[1]);
  int32_t msg[2] = {-102, 0};
  // A short or empty message, also when fork failed and nobody writes, becomes -103.
  if (::read(pipeFds[0], msg, sizeof(msg)) != sizeof(msg)) msg[0] = -103;
  close(pipeFds[0]);
  // Called after the read to collect the child, so that no finished process is left behind; its
  // exit status is not needed.
  waitpid(child, nullptr, 0);
  *length = (uint32_t)msg[1];
  return msg[0];
}

TEST(BufferFileTest, AFileThatMayOnlyBeReadIsRead) {
  // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/vexa-readonly-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "firmware", 8), 8);
  close(fd);
  // The mode is narrowed only after the contents are written. From here on, opening the file for
  // writing too would fail for its owner, so the read passes only with read access alone.
  ASSERT_EQ(chmod(path, 0444), 0);
  uint32_t length = 0;
  EXPECT_EQ(ReadAsReaderOnly(path, &length), 0);
  EXPECT_EQ(length, 8u);
  unlink(path);
}

}  // namespace
