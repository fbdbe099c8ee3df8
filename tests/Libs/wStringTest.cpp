#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "Libs/LinkedList.h"
#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestFiles.h"

namespace {

// A string of a given capacity, disposed with the test.
class wStringTest : public testing::Test {
 protected:
  void Init(uint32_t capacity) { ASSERT_EQ(wString_Initialize(&s_, capacity), 0); }
  void TearDown() override { wString_Dispose(&s_); }
  std::string Content() const { return std::string(s_.str, s_.length); }
  void ExpectInvariants() const {
    EXPECT_EQ(s_.str, s_.buffer);
    EXPECT_EQ((void*)s_.data, (void*)s_.buffer);
    EXPECT_EQ(s_.len, s_.length);
    EXPECT_EQ(s_.buffer[s_.length], 0);
  }
  wString s_{};
};

TEST_F(wStringTest, GrowsByWholeSteps) {
  struct Case {
    uint32_t capacity;
    uint32_t first, second;  // bytes appended in two calls
    uint32_t sizeAfterFirst, sizeAfterSecond;
  } cases[] = {
      {16, 14, 1, 16, 32},  // 14 bytes fit; the 15th grows by one step
      {16, 40, 0, 64, 64},  // 40 bytes grow by three steps
      {16, 16, 16, 48, 48},
      {1, 1, 1, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    wString s;
    ASSERT_EQ(wString_Initialize(&s, c.capacity), 0);
    std::string a(c.first, 'a'), b(c.second, 'b');
    EXPECT_EQ(wString_Append(&s, a.data(), c.first), 0);
    EXPECT_EQ(s.size, c.sizeAfterFirst);
    if (c.second) {
      EXPECT_EQ(wString_Append(&s, b.data(), c.second), 0);
    }
    EXPECT_EQ(s.size, c.sizeAfterSecond);
    EXPECT_EQ(std::string(s.str, s.length), a + b);
    EXPECT_EQ(s.str[s.length], 0);
    wString_Dispose(&s);
    EXPECT_EQ(s.buffer, nullptr);
  }
}

TEST_F(wStringTest, AppendSetAndTrim) {
  Init(8);
  EXPECT_EQ(wString_Append(&s_, nullptr, 5), 0);
  EXPECT_EQ(s_.length, 0u);
  EXPECT_EQ(wString_Append(&s_, "ab\0cd", 0), 0) << "count 0: up to the first 0 byte";
  EXPECT_EQ(Content(), "ab");
  EXPECT_EQ(wString_Append(&s_, "x\0y", 3), 0);
  EXPECT_EQ(Content(), std::string("abx\0y", 5));
  EXPECT_EQ(wString_Set(&s_, nullptr), 0);
  EXPECT_EQ(s_.length, 5u) << "no text keeps the content";
  EXPECT_EQ(wString_Set(&s_, "hello"), 0);
  EXPECT_EQ(Content(), "hello");
  wString_TrimStart(&s_, 2);
  EXPECT_EQ(Content(), "llo");
  wString_TrimEnd(&s_, 1);
  EXPECT_EQ(Content(), "ll");
  wString_TrimStart(&s_, 99);
  EXPECT_EQ(Content(), "");
  ExpectInvariants();
  wString other;
  wString_Initialize(&other, 4);
  wString_Put(&other, "tail");
  wString_Put(&s_, "head-");
  EXPECT_EQ(wString_Concat(&s_, &other), 0);
  EXPECT_EQ(Content(), "head-tail");
  wString_Dispose(&other);
  wString_Clear(&s_);
  EXPECT_EQ(s_.length, 0u);
  EXPECT_EQ(s_.buffer[0], 0);
}

TEST_F(wStringTest, FormattedAppendGrowsOnceWhenTheTextDoesNotFit) {
  Init(8);
  EXPECT_EQ(wString_sprintf(&s_, "%s", "abcdefghijklmnopqrst"), 0);
  EXPECT_EQ(s_.size, 32u);
  EXPECT_EQ(Content(), "abcdefghijklmnopqrst");
  EXPECT_EQ(wString_sprintf(&s_, "-%d-%s", 42, "x"), 0);
  EXPECT_EQ(Content(), "abcdefghijklmnopqrst-42-x");
  ExpectInvariants();
}

TEST_F(wStringTest, SearchAndReplace) {
  Init(16);
  wString_Put(&s_, "a,b,,c");
  EXPECT_EQ(wString_SplitCount(&s_, ","), 4);
  wString* pieces = nullptr;
  ASSERT_EQ(wString_Split(&s_, ",", &pieces), 4);
  const char* expected[] = {"a", "b", "", "c"};
  for (int i = 0; i < 4; i++) {
    EXPECT_STREQ(pieces[i].str, expected[i]);
    wString_Dispose(&pieces[i]);
  }
  WAllocator_Free(pieces);
  wString_Set(&s_, "aaa");
  EXPECT_EQ(wString_SplitCount(&s_, "aa"), 3) << "overlapping positions count";

  wString_Set(&s_, "x.y.z");
  EXPECT_EQ(wString_FindChar(&s_, '.'), 1);
  EXPECT_EQ(wString_FindChar(&s_, '!'), -1);
  EXPECT_EQ(wString_ReplaceChar(&s_, '.', '/', 2), 3);
  EXPECT_EQ(Content(), "x.y/z");
  EXPECT_EQ(wString_ReplaceChar(&s_, '.', '/', -1), 1);
  EXPECT_EQ(wString_ReplaceChar(&s_, '/', '-', 0), 2);
  EXPECT_EQ(Content(), "x-y-z");
  EXPECT_EQ(wString_ReplaceChar(&s_, '.', '-', 0), -1);

  wString_Set(&s_, "one two one");
  EXPECT_EQ(wString_ReplaceAll(&s_, "one", "three"), 2);
  EXPECT_EQ(Content(), "three two three");
  EXPECT_EQ(wString_ReplaceAll(&s_, "three", ""), 2);
  EXPECT_EQ(Content(), " two ");
  EXPECT_EQ(wString_ReplaceAll(&s_, "", "x"), 0);

  wString_Set(&s_, "Config.JSON");
  EXPECT_EQ(wString_CaseCompare(&s_, "config"), 0);
  EXPECT_EQ(wString_CaseCompare(&s_, "conf1g"), 5);
  EXPECT_EQ(wString_CaseCompare(&s_, "config.json.bak"), 12);
  EXPECT_TRUE(wString_StartsWith(&s_, "Config"));
  EXPECT_TRUE(wString_EndsWith(&s_, ".JSON"));
  EXPECT_TRUE(wString_Contains(&s_, "g.J"));
  EXPECT_FALSE(wString_Contains(&s_, "json"));
  EXPECT_EQ(wString_Compare(&s_, "Config.JSON"), 0);
}

TEST_F(wStringTest, JavaScriptValuesAndJSONTexts) {
  Init(32);
  wString_Put(&s_, "<script>\n var name = \"Kitchen\";\tvar count = 42;\nvar bad = 4x;</script>");
  wString out;
  wString_Initialize(&out, 8);
  EXPECT_EQ(wString_GetJSStringValue(&s_, "name", &out), 0);
  EXPECT_STREQ(out.str, "Kitchen");
  EXPECT_EQ(wString_GetJSStringValue(&s_, "missing", &out), 1);
  int v = 0;
  EXPECT_EQ(wString_GetJSIntValue(&s_, "count", &v), 0);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(wString_GetJSIntValue(&s_, "bad", &v), 1);
  wString_Dispose(&out);

  wString_Set(&s_, "a\"b\\c/d\n\te");
  EXPECT_EQ(wString_ToJSONSafe(&s_), 0);
  EXPECT_EQ(Content(), "a\\\"b\\\\c\\/d\\n\\te");
  wString_Set(&s_, "ok {x} \x01\x7f <tag> \xC3\xA5\xC3\x96 \xE2\x82\xAC");
  wString_RemoveJSONUnsafe(&s_);
  EXPECT_EQ(Content(), "ok {x}  <tag> \xC3\xA5\xC3\x96 ");
}

TEST_F(wStringTest, CaseAndEncoding) {
  Init(4);
  wString_Put(&s_, "\xC3\x85\xC3\x84\xC3\x96 ABC \xC3\x89");
  EXPECT_EQ(wString_toLower(&s_), 6);
  EXPECT_EQ(Content(), "\xC3\xA5\xC3\xA4\xC3\xB6 abc \xC3\x89") << "other non-ASCII bytes stay";
  EXPECT_EQ(wString_toUpper(&s_), 6);
  EXPECT_EQ(Content(), "\xC3\x85\xC3\x84\xC3\x96 ABC \xC3\x89");

  wString_Set(&s_, "K\xE4k");  // ISO-8859-1 "Käk"
  EXPECT_EQ(wString_ConvertEncoding(&s_, 0), 1) << "encoding 0: nothing to convert";
  s_.encoding = 1;
  EXPECT_EQ(wString_ConvertEncoding(&s_, 1), 1);
  EXPECT_EQ(wString_ConvertEncoding(&s_, 0), 0);
  EXPECT_EQ(Content(), "K\xC3\xA4k");
  EXPECT_EQ(s_.encoding, 0);
  ExpectInvariants();
}

TEST_F(wStringTest, Base64Appends) {
  Init(4);
  EXPECT_EQ(wString_AppendAsBase64(&s_, "hello", 5), 0);
  EXPECT_EQ(Content(), "aGVsbG8=");
  wString_Clear(&s_);
  EXPECT_EQ(wString_AppendBase64(&s_, "aGVsbG8=", 8), 0);
  EXPECT_EQ(Content(), "hello");
}

TEST_F(wStringTest, FilesSaveAppendAndRead) {
  Init(4);
  wString_Put(&s_, "line one\r\nline two\n\rthree\rfour");
  EXPECT_EQ(wString_SaveToFile(&s_, "t.txt", 0), 0);
  EXPECT_EQ(wString_AppendToFile(&s_, "t.txt", 0), 0);
  EXPECT_EQ(ReadTestFile("t.txt"), Content() + Content());

  wString r;
  wString_Initialize(&r, 4);
  wString_Put(&r, "stale");
  EXPECT_EQ(wString_ReadFromFile(&r, "t.txt", 0), 0);
  EXPECT_EQ(std::string(r.str, r.length), Content() + Content()) << "the string is emptied first";
  EXPECT_EQ(r.str[r.length], 0);

  ASSERT_TRUE(WriteTestFile("empty", ""));
  wString_Set(&r, "keep");
  EXPECT_EQ(wString_ReadFromFile(&r, "empty", 0), -2);
  EXPECT_STREQ(r.str, "keep");
  EXPECT_EQ(wString_ReadFromFile(&r, "missing", 0), -1);
  EXPECT_STREQ(r.str, "keep");
  EXPECT_EQ(wString_SaveToFile(&s_, "missing/dir/x", 0), -2);

  ASSERT_EQ(mkdir("docs", 0755), 0);
  EXPECT_EQ(wString_SaveToFilename(&s_, "docs", "a.txt", 0), 0);
  EXPECT_EQ(wString_ReadFromFilename(&r, "docs", "a.txt", 0), 0);
  EXPECT_EQ(wString_SaveToFilename(&s_, "docs", "../escape", 0), -2);
  EXPECT_EQ(wString_ReadFromFilename(&r, "docs", "../a.txt", 0), -1);

  wString lines;
  wString_Initialize(&lines, 8);
  ASSERT_EQ(wString_OpenFile(&lines, "docs/a.txt"), 0);
  EXPECT_EQ(wString_OpenFile(&lines, "docs/a.txt"), 1);
  const char* expected[] = {"line one", "line two", "three", "four"};
  for (const char* e : expected) {
    wString_Clear(&lines);
    EXPECT_EQ(wString_ReadLine(&lines), (int)strlen(e));
    EXPECT_STREQ(lines.str, e);
  }
  CaptureStdout();
  EXPECT_EQ(wString_ReadLine(&lines), -1);
  fflush(stdout);
  EXPECT_NE(CapturedStdout().find("FOUND EOF!\r\n"), std::string::npos);
  wString_Dispose(&lines);
  wString_Dispose(&r);
}

// A clock that jumps by `step` ms on every reading.
uint64_t g_clock = 0, g_step = 0;
uint64_t JumpingClock() {
  uint64_t now = g_clock;
  g_clock += g_step;
  return now;
}

TEST_F(wStringTest, FileTimeOutDefaultsToFiveSeconds) {
  Init(4);
  wString_Put(&s_, "data");
  struct Case {
    uint64_t step;
    int result;
  } cases[] = {{4999, 0}, {5000, -4}};
  for (const auto& c : cases) {
    g_clock = 1000000;
    g_step = c.step;
    SystemTime_SetSources(JumpingClock, JumpingClock);
    EXPECT_EQ(wString_SaveToFile(&s_, "t.txt", 0), c.result) << c.step;
    g_clock = 1000000;
    EXPECT_EQ(wString_AppendToFile(&s_, "t.txt", 0), c.result) << c.step;
    SystemTime_SetSources(nullptr, nullptr);
  }
  EXPECT_EQ(ReadTestFile("t.txt"), "datadata");
}

TEST(StringUtilsTest, CTextHelpers) {
  EXPECT_TRUE(strEndsWith("config.json", ".json"));
  EXPECT_FALSE(strEndsWith("a", "ab"));
  EXPECT_TRUE(strEndsWith("a", ""));
  char* copy = strdup_("text");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "text");
  strset(&copy, "other");
  EXPECT_STREQ(copy, "other");
  strset(&copy, nullptr);
  EXPECT_STREQ(copy, "other");
  WAllocator_Free(copy);
  EXPECT_EQ(strcmpi("HeLLo", "hello"), 0);
  EXPECT_LT(strcmpi("abc", "abd"), 0);
  char lower[] = "MiXeD 1";
  strToLower(lower);
  EXPECT_STREQ(lower, "mixed 1");

  char list[] = "a;;b;c";
  LinkedList l;
  LinkedList_Initialize(&l);
  EXPECT_EQ(strspl(list, ";", &l), 4);
  EXPECT_STREQ((char*)LinkedList_Get(&l, 0), "a");
  EXPECT_STREQ((char*)LinkedList_Get(&l, 1), "");
  EXPECT_STREQ((char*)LinkedList_Get(&l, 3), "c");
  LinkedList_Dispose(&l);

  char all[] = "a--b--c";
  size_t kept = strtrim_all(all, "--");
  all[kept] = 0;
  EXPECT_STREQ(all, "abc");
  char ends[] = "  x y  ";
  EXPECT_EQ(strtrim(ends, " "), 3u);
  EXPECT_STREQ(ends, "x y");

  char text[] = "\xC3\x85\xC3\x84\xC3\x96 ABC";
  EXPECT_EQ(toLowerCase(text), 6);
  EXPECT_STREQ(text, "\xC3\xA5\xC3\xA4\xC3\xB6 abc");
  char trailing[] = "A\xC3";  // a lone lead byte at the end stays
  EXPECT_EQ(toLowerCase(trailing), 1);
  EXPECT_STREQ(trailing, "a\xC3");
}

}  // namespace
