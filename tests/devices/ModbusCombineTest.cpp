// The combine and split rules of Modbus points: every rule both ways, with scale and offset,
// NaN, values beyond the registers' range, 2^24 + 1 and all 64 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "devices/ModbusPoint.h"
#include "devices/VirtualPoint.h"
#include "tests/support/Capture.h"

namespace {

// A point and its virtual point, wired together the way both table tests need them. p.point refers
// to the vp member of the same object, so a Fixture has to be built in place: a copy would still
// point at the vp of the one it was copied from.
struct Fixture {
  VirtualPoint vp{};
  ModbusPoint p{};
  // The number of words given sets registerCount, which lets a case hand a rule fewer registers
  // than it needs, such as one word for uint32_be.
  Fixture(const char* combine, uint8_t type, std::vector<uint16_t> regs, double scale = 1, double offset = 0) {
    vp.value.type = type;
    p.point = &vp;
    // The rule goes through the name parser, which falls back to raw16 for an unknown name: a
    // misspelt name in a table runs as raw16 and does not stop the test.
    p.combine = ModbusCombine_Parse(combine);
    p.scale = scale;
    p.offset = offset;
    p.registerCount = (int)regs.size();
    // Word i of the case goes into registers[i], so the order in the tables is the register order
    // that the _be and _le rules interpret.
    for (size_t i = 0; i < regs.size(); i++) p.registers[i] = {3, (uint16_t)(10 + i), regs[i], 1};
  }
};

// One read: the registers and scaling that go in, and the type and value expected back. Which
// expectation counts depends on type: exactBits for UI64 and I64, number for the others.
struct ReadCase {
  const char* combine;
  uint8_t pointType;
  std::vector<uint16_t> regs;
  double scale, offset;
  uint8_t type;        // of the combined value
  double number;       // its number (NaN: expect NaN)
  uint64_t exactBits;  // for UI64/I64 results: the exact payload
};

// A _be rule takes the first register as the most significant word, a _le rule as the least: {1,
// 0} is 65536 or 1. Scale is applied before offset, so raw 10 with scale 0.5 and offset 1 gives 6.
// The 64-bit rules scale too: {0, 0x20, 0, 1} is 2^37 + 1, and scale 2 makes it 274877906946.
TEST(ModbusCombine, RegistersCombineIntoExactValues) {
  const double nan = std::nan("");
  const ReadCase cases[] = {
      {"raw16", ComValue_Type_UI16, {1234}, 1, 0, ComValue_Type_UI16, 1234, 0},
      {"raw16", ComValue_Type_FLOAT, {10}, 0.5, 1, ComValue_Type_FLOAT, 6, 0},
      {"raw16", ComValue_Type_BOOL, {1}, 1, 0, ComValue_Type_BOOL, 1, 0},
      {"raw16s", ComValue_Type_I16, {0xffff}, 1, 0, ComValue_Type_I16, -1, 0},
      {"raw16s", ComValue_Type_DOUBLE, {0xfffe}, 0.1, 0, ComValue_Type_DOUBLE, -0.2, 0},
      {"uint32_be", ComValue_Type_UI32, {1, 0}, 1, 0, ComValue_Type_UI32, 65536, 0},
      {"uint32_le", ComValue_Type_UI32, {1, 0}, 1, 0, ComValue_Type_UI32, 1, 0},
      // A counter above 2^24 at scale 1 keeps its last bit.
      {"uint32_be", ComValue_Type_UI32, {0x0100, 0x0001}, 1, 0, ComValue_Type_UI32, 16777217, 0},
      {"uint32_be", ComValue_Type_UI32, {0xffff, 0xffff}, 1, 0, ComValue_Type_UI32, 4294967295.0, 0},
      {"uint32_le", ComValue_Type_DOUBLE, {0x0001, 0x0100}, 0.001, 0, ComValue_Type_DOUBLE, 16777.217, 0},
      {"int32_be", ComValue_Type_I32, {0xffff, 0xfffe}, 1, 0, ComValue_Type_I32, -2, 0},
      {"int32_be", ComValue_Type_I32, {0, 5}, 10, 0, ComValue_Type_I32, 50, 0},
      {"int32_le", ComValue_Type_I32, {0xfffe, 0xffff}, 1, 0, ComValue_Type_I32, -2, 0},
      {"float32_be", ComValue_Type_FLOAT, {0x3f80, 0}, 2, 1, ComValue_Type_FLOAT, 3, 0},
      {"float32_le", ComValue_Type_FLOAT, {0, 0x3f80}, 1, 0, ComValue_Type_FLOAT, 1, 0},
      {"float32_be", ComValue_Type_FLOAT, {0x7fc0, 0}, 1, 0, ComValue_Type_FLOAT, nan, 0},
      {"float32_be", ComValue_Type_I32, {0x7fc0, 0}, 1, 0, ComValue_Type_I32, 0, 0},
      {"float32_be", ComValue_Type_I16, {0x4f00, 0}, 1, 0, ComValue_Type_I16, 32767, 0},  // 2^31 saturates
      {"uint64_be", ComValue_Type_UI64, {0xffff, 0xffff, 0xffff, 0xffff}, 1, 0, ComValue_Type_UI64, 0, UINT64_MAX},
      {"uint64_le", ComValue_Type_UI64, {4, 3, 2, 1}, 1, 0, ComValue_Type_UI64, 0, 0x0001000200030004ull},
      {"uint64_be", ComValue_Type_UI64, {0, 0x20, 0, 1}, 2, 0, ComValue_Type_UI64, 0, 274877906946ull},
      {"int64_be", ComValue_Type_I64, {0xffff, 0xffff, 0xffff, 0xfffe}, 1, 0, ComValue_Type_I64, 0, (uint64_t)-2},
      {"int64_le", ComValue_Type_I64, {0xffff, 0xffff, 0xffff, 0xffff}, 1, 0, ComValue_Type_I64, 0, (uint64_t)-1},
      {"float64_be", ComValue_Type_DOUBLE, {0x3ff8, 0, 0, 0}, 2, 1, ComValue_Type_DOUBLE, 4, 0},
      {"float64_le", ComValue_Type_DOUBLE, {0, 0, 0, 0x3ff8}, 1, 0, ComValue_Type_DOUBLE, 1.5, 0},
      // The rule's second register is missing: it counts as 0.
      {"uint32_be", ComValue_Type_UI32, {1}, 1, 0, ComValue_Type_UI32, 65536, 0},
  };
  for (const ReadCase& c : cases) {
    Fixture f(c.combine, c.pointType, c.regs, c.scale, c.offset);
    ComValue v;
    // A failed combine ends the whole test, since v would hold nothing worth comparing; the checks
    // after it let the remaining cases run.
    ASSERT_EQ(ModbusPoint_CombineToComValue(&f.p, &v), 0);
    std::string what = std::string(c.combine) + " " + ComValue_ToString(&v);
    EXPECT_EQ(v.type, c.type) << what;
    // A double holds 53 significant bits, so UINT64_MAX would round to 2^64. These types are
    // compared by payload bits instead, I64 through the UI64 member as well, which is why -2 is
    // listed as (uint64_t)-2.
    if (c.type == ComValue_Type_UI64 || c.type == ComValue_Type_I64) {
      EXPECT_EQ(v.payload.UI64, c.exactBits) << what;
    } else if (std::isnan(c.number)) {
      // NaN compares unequal even to itself, so it needs a test of its own.
      EXPECT_TRUE(std::isnan(ComValue_ToDouble(&v))) << what;
    } else {
      // The tolerance is relative, to leave room for FLOAT rounding: about 0.00012 at 1234. An
      // expected 0 gets a tolerance of 0 and must match exactly.
      EXPECT_NEAR(ComValue_ToDouble(&v), c.number, std::fabs(c.number) * 1e-7) << what;
    }
  }
}

// One write: the value's own type also becomes the type of the point it is written to.
struct SplitCase {
  const char* combine;
  double scale, offset;
  ComValue value;
  std::vector<uint16_t> regs;  // the first registers; the rest must be 0
};

// Builds a value from a double, which suits numbers a double holds exactly or that are meant to be
// rounded; 64-bit patterns go through Bits.
ComValue Number(uint8_t type, double x) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = type;
  ComValue_SetDouble(&v, 0, x);
  return v;
}

// Stores the payload directly, with no double in between, so patterns such as UINT64_MAX stay
// exact. For I64 the caller passes the two's complement bits.
ComValue Bits(uint8_t type, uint64_t bits) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = type;
  v.payload.UI64 = bits;
  return v;
}

// For the rules that undo scaling, offset goes first: 7 with scale 2 and offset 1 is (7 - 1) / 2 =
// 3. Writing is not the inverse of reading for every rule: int32_be with scale 10 reads a raw 5 as
// 50, but writes the value 50 as 50.
TEST(ModbusCombine, ValuesSplitIntoRegistersWithoutWrapping) {
  const double nan = std::nan("");
  const SplitCase cases[] = {
      {"raw16", 1, 0, Number(ComValue_Type_UI16, 1234), {1234}},
      {"raw16", 2, 1, Number(ComValue_Type_FLOAT, 7), {3}},
      // raw16, raw16s and the unsigned 32-bit rules write the low bits of the value's integer,
      // two's complement; the other integer rules saturate, and so do the floating ones.
      {"raw16", 1, 0, Number(ComValue_Type_DOUBLE, 70000), {70000 - 65536}},
      {"raw16", 1, 0, Number(ComValue_Type_DOUBLE, -5), {0xfffb}},
      {"raw16", 1, 0, Number(ComValue_Type_DOUBLE, nan), {0}},
      {"raw16", 1, 0, Number(ComValue_Type_DOUBLE, 2.9), {3}},  // the nearest count
      {"raw16", 1, 0, Number(ComValue_Type_DOUBLE, 2.4), {2}},
      {"raw16", 1, 0, Number(ComValue_Type_DOUBLE, -2.9), {0xfffd}},
      {"uint32_be", 1, 0, Number(ComValue_Type_DOUBLE, 65535.6), {1, 0}},
      {"int32_be", 1, 0, Number(ComValue_Type_DOUBLE, -1.5), {0xffff, 0xfffe}},
      {"raw16", 0.5, 0, Number(ComValue_Type_FLOAT, -2.5), {0xfffb}},
      {"raw16", 1, 0, Number(ComValue_Type_DOUBLE, 1e30), {0xffff}},  // the integer saturates first
      {"raw16", 1, 0, Number(ComValue_Type_DOUBLE, -1e30), {0}},
      {"raw16s", 1, 0, Number(ComValue_Type_I16, -1), {0xffff}},
      {"raw16s", 1, 0, Number(ComValue_Type_I16, -5), {0xfffb}},
      {"raw16s", 1, 0, Number(ComValue_Type_DOUBLE, -40000), {(uint16_t)(65536 * 2 - 40000)}},
      {"raw16s", 1, 0, Number(ComValue_Type_DOUBLE, 70000), {70000 - 65536}},
      // The integer rules write the value's integer: no scale removed.
      {"int32_be", 10, 0, Number(ComValue_Type_I32, 50), {0, 50}},
      {"int32_le", 1, 0, Number(ComValue_Type_I32, -2), {0xfffe, 0xffff}},
      {"uint32_be", 1, 0, Number(ComValue_Type_UI32, 16777217), {0x0100, 0x0001}},
      {"uint32_le", 1, 0, Number(ComValue_Type_UI32, 16777217), {0x0001, 0x0100}},
      {"uint32_be", 1, 0, Number(ComValue_Type_DOUBLE, -1), {0xffff, 0xffff}},
      {"uint32_le", 1, 0, Number(ComValue_Type_I32, -2), {0xfffe, 0xffff}},
      {"uint32_be", 1, 0, Number(ComValue_Type_DOUBLE, 5e9), {0x2a05, 0xf200}},  // 5e9 - 2^32
      {"uint32_be", 1, 0, Bits(ComValue_Type_UI64, (1ull << 40) + 7), {0, 7}},
      {"uint32_be", 1, 0, Bits(ComValue_Type_I64, (uint64_t)-70000), {0xfffe, 0xee90}},
      {"int32_be", 1, 0, Number(ComValue_Type_DOUBLE, 5e9), {0x7fff, 0xffff}},
      {"float32_be", 2, 1, Number(ComValue_Type_FLOAT, 3), {0x3f80, 0}},
      {"float32_le", 1, 0, Number(ComValue_Type_DOUBLE, 1), {0, 0x3f80}},
      {"float32_be", 1, 0, Number(ComValue_Type_DOUBLE, 1e300), {0x7f80, 0}},
      {"uint64_be", 1, 0, Bits(ComValue_Type_UI64, 0x0001000200030004ull), {1, 2, 3, 4}},
      {"uint64_le", 1, 0, Bits(ComValue_Type_UI64, 0x0001000200030004ull), {4, 3, 2, 1}},
      {"uint64_be", 1, 0, Bits(ComValue_Type_UI64, UINT64_MAX), {0xffff, 0xffff, 0xffff, 0xffff}},
      {"uint64_be", 1, 0, Bits(ComValue_Type_I64, (uint64_t)-7), {0, 0, 0, 0}},
      {"int64_be", 1, 0, Bits(ComValue_Type_I64, (uint64_t)-2), {0xffff, 0xffff, 0xffff, 0xfffe}},
      {"int64_be", 1, 0, Bits(ComValue_Type_UI64, UINT64_MAX), {0x7fff, 0xffff, 0xffff, 0xffff}},
      {"float64_be", 2, 1, Number(ComValue_Type_DOUBLE, 4), {0x3ff8, 0, 0, 0}},
      {"float64_le", 1, 0, Number(ComValue_Type_DOUBLE, 1.5), {0, 0, 0, 0x3ff8}},
  };
  for (const SplitCase& c : cases) {
    Fixture f(c.combine, c.value.type, std::vector<uint16_t>(4, 0), c.scale, c.offset);
    // Filled with a non-zero value so that a register the split leaves untouched shows up as 9.
    uint16_t regs[4] = {9, 9, 9, 9};
    ASSERT_EQ(ModbusPoint_DecomposeFromComValue(&f.p, &c.value, regs), 0);
    std::vector<uint16_t> expected = c.regs;
    // The table lists just the leading registers. Padding with zeros makes the comparison require
    // that a one-register rule also clears the other three.
    expected.resize(4, 0);
    EXPECT_EQ(std::vector<uint16_t>(regs, regs + 4), expected) << c.combine << " " << ComValue_ToString(&c.value);
  }
}

// A scaled setpoint lands on the count that reads back nearest to it: every tenth from 0.0 to
// 100.0 with scale 0.1 (and the same shifted by an offset), as a DOUBLE and as a FLOAT, written
// as k counts where k is the tenth's own integer, not the quotient the division happens to give.
TEST(ModbusCombine, ScaledDecimalSetpointsLandOnTheirNearestCount) {
  struct Rule {
    const char* combine;
    double scale, offset;
    uint8_t type;
  };
  const Rule rules[] = {
      {"raw16", 0.1, 0, ComValue_Type_DOUBLE},   {"raw16", 0.1, 0, ComValue_Type_FLOAT},
      {"raw16s", 0.1, 0, ComValue_Type_DOUBLE},  {"raw16", 0.1, -40, ComValue_Type_DOUBLE},
      {"raw16s", 0.01, 0, ComValue_Type_DOUBLE},
  };
  for (const Rule& rule : rules) {
    // Mismatches are counted and the first is kept, so a broken rule gives one message and not up
    // to 1001.
    int wrong = 0;
    std::string first;
    for (int k = 0; k <= 1000; k++) {
      // The tenth as text, parsed the way a command's value is: 21.7 is "DOUBLE(21.7)".
      std::string text = std::string(ComValue_Type_ToString(rule.type)) + "(" + std::to_string(k / 10) + "." +
                         std::to_string(k % 10) + ")";
      ComValue v;
      // The parser returns a positive number on success; going through text gives a FLOAT point
      // the value a typed decimal would give it.
      ASSERT_GT(ComValue_Parse(text.c_str(), &v), 0) << text;
      Fixture f(rule.combine, rule.type, {0}, rule.scale, rule.offset);
      uint16_t regs[4] = {};
      ModbusPoint_DecomposeFromComValue(&f.p, &v, regs);
      // k tenths above the offset are k counts of 0.1, or 10 k counts of 0.01.
      long counts = (long)k * (long)std::lround(0.1 / rule.scale) - std::lround(rule.offset / rule.scale);
      // For 21.7, k is 217. With scale 0.1 and offset -40 that is 217 + 400 = 617 counts, and with
      // scale 0.01 it is 2170. Rounding matters because 0.3 / 0.1 in doubles falls just below 3
      // and truncating would give 2.
      uint16_t expected = (uint16_t)(counts & 0xffff);
      // The counter goes up only on a mismatch, because the right side of && is evaluated only
      // then; the text is stored when it was still 0.
      if (regs[0] != expected && wrong++ == 0) first = text + " wrote " + std::to_string(regs[0]);
    }
    EXPECT_EQ(wrong, 0) << rule.combine << " scale " << rule.scale << " offset " << rule.offset << ", first: " << first;
  }
}

// Pins the numeric kind behind each name together with its register count, so renumbering a kind
// fails here. Each _le kind is its _be kind plus 1.
TEST(ModbusCombine, NamesKindsAndRegisterCounts) {
  struct Name {
    const char* text;
    int kind, registers;
  };
  const Name names[] = {
      {"raw16", 0, 1},      {"raw16s", 1, 1},     {"uint32_be", 10, 2}, {"uint32_le", 11, 2},
      {"int32_be", 12, 2},  {"int32_le", 13, 2},  {"float32_be", 20, 2}, {"float32_le", 21, 2},
      {"uint64_be", 30, 4}, {"uint64_le", 31, 4}, {"int64_be", 32, 4},  {"int64_le", 33, 4},
      {"float64_be", 40, 4}, {"float64_le", 41, 4},
  };
  for (const Name& n : names) {
    EXPECT_EQ(ModbusCombine_Parse(n.text), n.kind) << n.text;
    EXPECT_EQ(ModbusCombine_RegisterCount(n.kind), n.registers) << n.text;
  }
  // No name at all selects raw16, kind 0.
  EXPECT_EQ(ModbusCombine_Parse(nullptr), 0);
  CaptureStdout();
  // Names are case-sensitive. The result 0 is also what "raw16" gives, so only the logged message
  // shows that the fallback was taken.
  EXPECT_EQ(ModbusCombine_Parse("RAW16"), 0);
  EXPECT_NE(CapturedStdout().find(
                "ModbusCombine_Parse: Unknown combine mode 'RAW16', defaulting to raw16\r\n"),
            std::string::npos);
}

}  // namespace
