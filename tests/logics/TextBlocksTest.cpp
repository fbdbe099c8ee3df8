/*
 * Runs the text and memory blocks one turn at a time and compares their outputs with expected
 * values. A test makes a block from a JSON element, links inputs by address with Feed, runs turns
 * with Step and reads results through Out. Since the block holds addresses, assigning to a linked
 * local is enough to change what the next turn sees. In a Step pair the second number is the time,
 * and -1 as the first means a turn without a pulse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Libs/wString.h"
#include "logics/LogicsBlock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"

namespace {

#define U1 "51111111-2222-4333-8444-555555555555"

// constants is pasted in as bare JSON members without braces, so "\"UTC\":true" becomes
// "constant":{"UTC":true} and the default gives an empty object.
std::string Element(int type, const std::string& constants = "") {
  return "{\"id\":1,\"type\":" + std::to_string(type) + ",\"uuid\":\"" U1 "\",\"constant\":{" + constants + "}}";
}

// A producer's STRING variable.
struct Text {
  // Tests link the address of this struct, so a later Set is seen on the next turn; the Text must
  // stay alive while the bench is stepped.
  wString s{};
  explicit Text(const char* text = "") {
    wString_Initialize(&s, 8);
    wString_Set(&s, text);
  }
  ~Text() { wString_Dispose(&s); }
  void Set(const char* text) { wString_Set(&s, text); }
};

TEST(TextBlocks, TheTextFormattersWorkOncePerPulse) {
  for (int type : {501, 504, 506}) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(type).c_str()), 0);
    EXPECT_EQ(bench.block()->workDivider, 1) << type;
  }
  // With a divider of 0 these blocks also work on turns without a pulse, which is why their tests
  // can step with -1.
  for (int type : {503, 505}) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(type).c_str()), 0);
    EXPECT_EQ(bench.block()->workDivider, 0) << type;
  }
}

TEST(TextBlocks, SecondsToStringSplitsDaysHoursMinutesSeconds) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Leading zero units are dropped but inner ones stay, and fractions are cut: 59.9 gives 59s. -1
  // wraps to the unsigned 32-bit value 4294967295, which is 49710 days plus 23295 s, or 6h 28m
  // 15s. NaN counts as 0.
  const Case cases[] = {
      {0, "0s"},           {59.9, "59s"},         {60, "1m 0s"},
      {3600, "1h 0m 0s"},  {3661, "1h 1m 1s"},    {86400, "1d 0h 0m 0s"},
      {90061, "1d 1h 1m 1s"}, {-1, "49710d 6h 28m 15s"}, {std::nan(""), "0s"},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(501).c_str()), 0);
    double in = c.seconds;
    ASSERT_TRUE(bench.Feed("DEC", "Input", &in));
    bench.Step({{1, 1}});
    EXPECT_STREQ(bench.Out<wString>("STRING", "Output")->str, c.text) << c.seconds;
  }
}

TEST(TextBlocks, ConverterTurnsOneInputIntoAllThree) {
  struct Case {
    int which;  // 0 Boolean, 1 Decimal, 2 String
    uint8_t b;
    double d;
    const char* s;
    uint8_t boolean;
    double decimal;
    const char* string;
  };
  // Decimal 0.5 is false while 1 and 3 are true. A numeric string sets Decimal but leaves Boolean
  // 0, and String passes its text through unchanged: "2.5" stays "2.5", whereas the number 0.5 is
  // printed with four decimals.
  const Case cases[] = {
      {0, 1, 0, "", 1, 1, "true"},          {0, 0, 0, "", 0, 0, "false"},
      {1, 0, 0.5, "", 0, 0.5, "0.5000"},    {1, 0, 3, "", 1, 3, "3.0000"},
      {1, 0, 1, "", 1, 1, "1.0000"},        {2, 0, 0, "TRUE", 1, 1, "TRUE"},
      {2, 0, 0, "2.5", 0, 2.5, "2.5"},      {2, 0, 0, "nope", 0, 0, "nope"},
      {2, 0, 0, "true", 1, 1, "true"},      {2, 0, 0, "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(503).c_str()), 0);
    uint8_t b = c.b;
    double d = c.d;
    Text s(c.s);
    // One input is linked per case, because a linked input of higher rank would hide the one under
    // test.
    if (c.which == 0) bench.Feed("BOOL", "Boolean", &b);
    if (c.which == 1) bench.Feed("DEC", "Decimal", &d);
    if (c.which == 2) bench.Feed("STRING", "String", &s.s);
    bench.Step({{-1, 1}});
    EXPECT_EQ(*bench.Out<uint8_t>("BOOL", "Boolean"), c.boolean) << c.which << " " << c.d << " " << c.s;
    EXPECT_DOUBLE_EQ(*bench.Out<double>("DEC", "Decimal"), c.decimal) << c.which << " " << c.s;
    EXPECT_STREQ(bench.Out<wString>("STRING", "String")->str, c.string);
  }
}

TEST(TextBlocks, ConverterIgnoresLowerInputsAndRepeatedValues) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(503).c_str()), 0);
  uint8_t b = 0;
  double d = 7;
  bench.Feed("DEC", "Decimal", &d);
  bench.Step({{-1, 1}});
  wString* out = bench.Out<wString>("STRING", "String");
  EXPECT_STREQ(out->str, "7.0000");
  out->str[0] = 'x';  // an unchanged input does not rewrite the outputs
  bench.Step({{-1, 2}});
  EXPECT_STREQ(out->str, "x.0000");
  // Both inputs change before this turn. Decimal comes out as 0, converted from Boolean, and not
  // as the new 9.
  bench.Feed("BOOL", "Boolean", &b);
  d = 9;
  bench.Step({{-1, 3}});
  EXPECT_STREQ(out->str, "false") << "Boolean wins over Decimal";
  EXPECT_EQ(*bench.Out<double>("DEC", "Decimal"), 0);
}

class TimeToStringTest : public testing::Test {
 protected:
  // 365 days in milliseconds after the epoch is 1971-01-01, as 1970 was not a leap year. The
  // product exceeds 32 bits, hence the ull.
  void SetUp() override { FakeClock::Install(1000000, 86400000ull * 365); }
  void TearDown() override { FakeClock::Uninstall(); }
};

TEST_F(TimeToStringTest, FormatsTheTimeInputOrTheWallClock) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(504, R"("Format":"%Y-%m-%d %H:%M:%S","UTC":true)").c_str()), 0);
  wString* out = bench.Out<wString>("STRING", "String");
  bench.Step({{1, 1}});
  EXPECT_STREQ(out->str, "1971-01-01 00:00:00") << "the wall clock";
  // A linked Time replaces the wall clock, and its fraction is dropped, so 0.9 still prints second
  // 0.
  double t = 0.9;
  bench.Feed("DEC", "Time", &t);
  bench.Step({{2, 2}});
  EXPECT_STREQ(out->str, "1970-01-01 00:00:00");
  Text format("%H.%M");
  bench.Feed("STRING", "Format", &format.s);
  t = 3600 * 5 + 60 * 7;
  bench.Step({{3, 3}});
  EXPECT_STREQ(out->str, "05.07");
  format.Set("");
  bench.Step({{4, 4}});
  EXPECT_STREQ(out->str, "");
  std::string wide(600, 'Y');
  // Every even position becomes '%', giving 300 times "%Y", or 1200 characters of output. The
  // result is empty, not cut short.
  for (size_t i = 0; i < wide.size(); i += 2) wide[i] = '%';
  format.Set(wide.c_str());  // 300 years of 4 digits do not fit 1024 bytes
  bench.Step({{5, 5}});
  EXPECT_STREQ(out->str, "");
  t = 1e300;  // does not break down
  format.Set("%Y");
  bench.Step({{6, 6}});
  EXPECT_STREQ(out->str, "");
}

TEST_F(TimeToStringTest, TheUtcInputSelectsUtcOrLocalTime) {
  const char* tz = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards tz only tells whether
  // the variable existed.
  std::string old = tz ? tz : "";
  // POSIX offsets count westwards, so CET-1 is one hour ahead of UTC and time 0 prints hour 01
  // locally.
  setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
  tzset();
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(504, R"("Format":"%H")").c_str()), 0);
  double t = 0;
  uint8_t utc = 0;
  bench.Feed("DEC", "Time", &t);
  bench.Step({{1, 1}});
  EXPECT_STREQ(bench.Out<wString>("STRING", "String")->str, "01");
  bench.Feed("BOOL", "UTC", &utc);
  utc = 1;
  bench.Step({{2, 2}});
  EXPECT_STREQ(bench.Out<wString>("STRING", "String")->str, "00");
  if (tz) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(TextBlocks, MemoryHoldsWhileStoreIsFalseAndSurvivesARestart) {
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(Element(505).c_str()), 0);
    double* out = bench.Out<double>("DEC", "Value");
    double in = 4;
    uint8_t store = 1;
    ASSERT_TRUE(bench.Feed("DEC", "Value", &in));
    bench.Step({{-1, 1}});
    EXPECT_EQ(*out, 4) << "Store unconnected: follows";
    ASSERT_TRUE(bench.Feed("BOOL", "Store", &store));
    store = 0;
    in = 9;
    bench.Step({{-1, 2}});
    EXPECT_EQ(*out, 4) << "held";
    store = 1;
    bench.Step({{-1, 3}});
    EXPECT_EQ(*out, 9);
    in = std::nan("");
    bench.Step({{-1, 4}});
    EXPECT_TRUE(std::isnan(*out)) << "a NaN differs and is taken";
    in = 12;
    bench.Step({{-1, 5}, {-1, 500}});
  }
  // The first bench is gone by now, and this one has no linked input and takes no turn, so 12 can
  // only come from storage.
  BlockBench again;
  ASSERT_EQ(again.Make(Element(505).c_str()), 0);
  EXPECT_EQ(*again.Out<double>("DEC", "Value"), 12) << "restored before the input is read";
}

TEST(TextBlocks, StringConcatJoinsInputsOrConstants) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(Element(506, R"("Input1":"X","Input2":"B")").c_str()), 0);
  wString* out = bench.Out<wString>("STRING", "Output");
  bench.Step({{1, 1}});
  EXPECT_STREQ(out->str, "XB");
  Text a("A");
  bench.Feed("STRING", "Input1", &a.s);
  bench.Step({{2, 2}});
  EXPECT_STREQ(out->str, "AB");
  a.Set("longer text ");
  bench.Step({{-1, 2.5}});
  EXPECT_STREQ(out->str, "AB") << "only on pulse turns";
  bench.Step({{3, 3}});
  EXPECT_STREQ(out->str, "longer text B");
  // A linked empty string still replaces the constant "B"; the constant is used just for an
  // unlinked input.
  Text empty("");
  bench.Feed("STRING", "Input2", &empty.s);
  bench.Step({{4, 4}});
  EXPECT_STREQ(out->str, "longer text ");
}

}  // namespace
