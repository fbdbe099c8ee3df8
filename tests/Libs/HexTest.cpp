/*
 * Checks the way from hex text to bytes, from bytes to hex text, and the dumps printed to standard
 * output. Parsing cases run through a table with a guard byte behind the output, so a write beyond
 * the limit shows. Dump cases pass through one helper that captures what a function prints, and
 * their expected sizes follow from how many whole pairs fit before the cut.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Hex.h"
#include "tests/support/Capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct ParseCase {
  const char* text;
  uint32_t maxBytes;
  int result;
  Bytes bytes;        // the bytes stored (checked for a non-negative result)
  uint32_t consumed;  // checked for a non-negative result
};

TEST(HexTest, ParseStringIsStrict) {
  const ParseCase cases[] = {
      {"01:ab:FF", 16, 3, {0x01, 0xAB, 0xFF}, 8},
      {"0A0b", 16, 2, {0x0A, 0x0B}, 4},
      {"", 16, 0, {}, 0},
      {":::", 16, 0, {}, 3},
      {"010203", 2, 2, {0x01, 0x02}, 4},  // stops at maxBytes, nothing written beyond
      {"g0", 16, -1, {}, 0},
      {"0g", 16, -1, {}, 0},  // a half pair followed by a foreign character
      {"012", 16, -1, {}, 0},  // a lone trailing digit
      {"01:2", 16, -1, {}, 0},
      {" 01", 16, -1, {}, 0},  // blanks
      {"0 1", 16, -1, {}, 0},
      {"+1", 16, -1, {}, 0},  // signs
      {"-1", 16, -1, {}, 0},
      {"0x01", 16, -1, {}, 0},  // prefixes
      {"01-02", 16, -1, {}, 0},  // '-' is not a separator here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The largest maxBytes in the table is 16, and one more byte serves as the guard. For "010203"
    // with a limit of 2 the guard is out[2], exactly where a third pair would land.
    uint8_t out[17];
    memset(out, 0xCC, sizeof(out));
    // No case consumes 999 characters, so a parser that forgets to store the count fails.
    uint32_t consumed = 999;
    int r = hex_parse_string(c.text, out, c.maxBytes, &consumed);
    EXPECT_EQ(r, c.result);
    if (r >= 0) {
      EXPECT_EQ(Bytes(out, out + r), c.bytes);
      EXPECT_EQ(consumed, c.consumed);
    }
    EXPECT_EQ(out[c.maxBytes], 0xCC) << "written past the output";
  }
  uint8_t out[2];
  EXPECT_EQ(hex_parse_string(nullptr, out, 2, nullptr), -1);
  // The count of consumed characters is optional; null is accepted for it.
  EXPECT_EQ(hex_parse_string("0102", out, 2, nullptr), 2);
}

TEST(HexTest, ParseWithLengthAndDashes) {
  uint8_t out[8] = {};
  // Four characters give two bytes, and the foreign "zz" behind them is never judged.
  EXPECT_EQ(hex_parse("0102zz", 4, out, 8), 2);  // the length bounds the text
  EXPECT_EQ(hex_parse("010", 3, out, 8), -1);     // an odd number of digits
  EXPECT_EQ(hex_parse("01:0", 4, out, 8), -1);
  EXPECT_EQ(hex_parse("a1b2", 0, out, 8), 2);     // 0: the whole text
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xA1, 0xB2}));
  EXPECT_EQ(hex_parse("01-02", 0, out, 8), -1);
  EXPECT_EQ(hex_parse_ex("01-02:03", 0, out, 8), 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{1, 2, 3}));
}

TEST(HexTest, ToStringFitsAtMost2047Bytes) {
  const uint8_t two[2] = {0xAB, 0x01};
  EXPECT_STREQ(hex_toString(two, 2), "ab01");
  EXPECT_STREQ(hex_toString(two, 0), "");
  std::vector<uint8_t> big(2048, 0x5A);
  // 2047 bytes make 4094 digits, 4095 with the terminator. One byte more gives null instead of a
  // shortened text.
  char* text = hex_toString(big.data(), 2047);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(strlen(text), 4094u);
  EXPECT_EQ(hex_toString(big.data(), 2048), nullptr);
}

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::string Captured(void (*print)()) {
  CaptureStdout();
  print();
  // Printed text may still sit in the stdio buffer, and without the flush the capture could miss
  // it.
  fflush(stdout);
  return CapturedStdout();
}

TEST(HexTest, DumpsCutLongTexts) {
  // Static, so that the lambdas can use it without a capture.
  static std::vector<uint8_t> big(2000, 0xEE);
  EXPECT_EQ(Captured([] {
              const uint8_t d[3] = {0xAA, 0xBB, 0xCC};
              hex_printf(d, 3);
            }),
            "aa:bb:cc");
  EXPECT_EQ(Captured([] {
              const uint8_t d[3] = {0xAA, 0xBB, 0xCC};
              hex_printf2("key", d, 3);
            }),
            "key(3): aa:bb:cc\r\n");
  EXPECT_EQ(Captured([] { hex_printf2("none", nullptr, 0); }), "none(0): \r\n");
  EXPECT_EQ(Captured([] {
              const uint8_t d[2] = {0x01, 0xFF};
              hex_printf_ex(d, 2);
            }),
            "01ff");

  std::string all = Captured([] { hex_printf(big.data(), 2000); });
  EXPECT_EQ(all.size(), 4094u);  // 1364 pairs (4091 characters) and "..."
  EXPECT_EQ(all.substr(all.size() - 4), "e...");
  std::string named = Captured([] { hex_printf2("big", big.data(), 2000); });
  EXPECT_EQ(named.substr(0, 11), "big(2000): ");
  // The prefix takes 11 characters, 340 pairs with colons between them 340 * 3 - 1 = 1019, then
  // come the dots and the line end.
  EXPECT_EQ(named.size(), 11u + 1019u + 3u + 2u);
  std::string plain = Captured([] { hex_printf_ex(big.data(), 2000); });
  // Without separators 509 pairs take 1018 characters, so the cut again falls between pairs.
  EXPECT_EQ(plain.size(), 1018u + 3u);
}

}  // namespace
