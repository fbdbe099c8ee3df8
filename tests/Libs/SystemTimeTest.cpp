#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Libs/SystemTime.h"
#include "Libs/wrintf.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"

namespace {

TEST(SystemTimeTest, ReadsComeFromTheInstalledSources) {
  FakeClock::Install(5000, 1767225600123ull);
  uint64_t out = 0;
  EXPECT_EQ(SystemMonotonicMS(&out), 5000u);
  EXPECT_EQ(out, 5000u);
  EXPECT_EQ(SystemMonotonic(), 5u);
  EXPECT_EQ(SystemTimeMS(&out), 1767225600123ull);
  EXPECT_EQ(out, 1767225600123ull);
  EXPECT_EQ(SystemTime(), 1767225600u);
}

TEST(SystemTimeTest, AWallClockGoingBackIsReportedAndReturned) {
  FakeClock::Install(0, 2000000);
  SystemTimeMS(nullptr);
  FakeClock::SetWall(1999000);
  CaptureStdout();
  EXPECT_EQ(SystemTimeMS(nullptr), 1999000u);
  fflush(stdout);
  std::string out = CapturedStdout();
  EXPECT_EQ(out, "Warning! SystemTimeMS har been reversed by 1000 ms!\r\n");
}

struct SetCase {
  const char* name;
  int64_t offsetMs;  // target relative to the current wall clock
  bool refuse;
  int result;
  bool changed;
};

TEST(SystemTimeTest, SetSystemTimeMSTable) {
  const SetCase cases[] = {
      {"999 ms away is nothing to do", 999, false, 1, false},
      {"999 ms behind is nothing to do", -999, false, 1, false},
      {"1000 ms away sets the clock", 1000, false, 0, true},
      {"1000 ms behind sets the clock", -1000, false, 0, true},
      {"a refusal of the system is -1", 5000, true, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock::Install(0, 1767225600000ull);
    FakeClock::RefuseSet(c.refuse);
    uint64_t target = (uint64_t)((int64_t)FakeClock::Wall() + c.offsetMs);
    EXPECT_EQ(SetSystemTimeMS(&target), c.result);
    EXPECT_EQ(FakeClock::Wall() == target, c.changed);
    EXPECT_EQ(g_SystemTimeMS_IsSet, c.changed ? 1 : 0);
  }
}

TEST(SystemTimeTest, SetSystemTimeMSWithoutTargetLeavesTheClockAlone) {
  FakeClock::Install(0, 1767225600000ull);
  EXPECT_EQ(SetSystemTimeMS(nullptr), -1);
  EXPECT_EQ(FakeClock::SetCalls(), 0);
  EXPECT_EQ(FakeClock::Wall(), 1767225600000ull);
}

TEST(SystemTimeTest, AbsDifferenceDoesNotWrap) {
  EXPECT_EQ(abs_uint64(3, 10), 7u);
  EXPECT_EQ(abs_uint64(10, 3), 7u);
  EXPECT_EQ(abs_uint64(0, UINT64_MAX), UINT64_MAX);
}

std::string Log(const char* format, const char* arg) {
  CaptureStdout();
  if (arg) wrintf(format, arg);
  else wrintf(format, "");
  fflush(stdout);
  return CapturedStdout();
}

// Every line ends in one line end: the format's own, or CR LF added. The line end is the
// format's to decide: text from an argument does not change it.
TEST(WrintfTest, LineEndsFollowTheFormat) {
  FakeClock::Install(0, 1767225600000ull);  // 2026-01-01 00:00:00 UTC
  struct Case {
    const char* format;
    const char* arg;
    const char* expected;
  } cases[] = {
      {"hello\r\n", nullptr, "2026-01-01 00:00:00: hello\r\n"},
      {"hello", nullptr, "2026-01-01 00:00:00: hello\r\n"},
      {"hello\n", nullptr, "2026-01-01 00:00:00: hello\n"},
      {"one\r\ntwo", nullptr, "2026-01-01 00:00:00: one\r\ntwo\r\n"},
      {"%s", "text\r\n", "2026-01-01 00:00:00: text\r\n\r\n"},
      {"%s\r\n", "text", "2026-01-01 00:00:00: text\r\n"},
      {"x", nullptr, "2026-01-01 00:00:00: x\r\n"},
      {"", nullptr, "2026-01-01 00:00:00: \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Log(c.format, c.arg), c.expected);
  }
}

// No log format of the controller ends in a second line end (the Modbus bridge keeps its own
// lines); the sources are read for it.
TEST(WrintfTest, NoLogFormatEndsInTwoLineEnds) {
  // The build's own source folder: __FILE__ may be relative to the build (a compiler cache or
  // a prefix map makes it so), and the test runs in a folder of its own.
  std::string root = VEXA_SOURCE_DIR;
  int files = 0;
  for (const char* folder : {"Libs", "com", "core", "apps", "devices", "logics", "services", "controller"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/" + folder)) {
      std::string path = entry.path().string();
      if (entry.path().extension() != ".cpp" || path.find("/devices/Modbus") != std::string::npos) continue;
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      files++;
      for (size_t at = 0; (at = text.find("wrintf", at)) != std::string::npos;) {
        size_t end = text.find(");", at);
        std::string call = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (const char* twice : {"\\r\\n\\r\\n\"", "\\n\\n\"", "\\r\\n\\n\"", "\\n\\r\\n\""})
          EXPECT_EQ(call.find(twice), std::string::npos) << path << ": " << call;
        at = end == std::string::npos ? text.size() : end;
      }
    }
  }
  EXPECT_GT(files, 100) << "the sources were found below " << root;
}

TEST(WrintfTest, HeldLinesAreKeptWithADigestAndWrittenOnlyWhenAsked) {
  FakeClock::Install(0, 1767225600000ull);
  wrintf_Held first{}, second{}, third{};
  CaptureStdout();
  wrintf_Hold(&first);
  wrintf("try %i", 1);
  wrintf("failed: %s\r\n", "EIO");
  wrintf_Release(&first, false);
  FakeClock::Advance(10000);
  FakeClock::SetWall(1767225610000ull);
  wrintf_Hold(&second);
  wrintf("try %i", 1);
  wrintf("failed: %s\r\n", "EIO");
  wrintf_Release(&second, false);
  wrintf_Hold(&third);
  wrintf("try %i", 1);
  wrintf("failed: %s\r\n", "EACCES");
  wrintf_Release(&third, true);
  wrintf("after");
  fflush(stdout);
  std::string out = CapturedStdout();
  EXPECT_EQ(first.lines, 2u);
  EXPECT_EQ(first.digest, second.digest) << "the time is not part of the digest";
  EXPECT_NE(second.digest, third.digest);
  EXPECT_EQ(std::string(first.text), "2026-01-01 00:00:00: try 1\r\n2026-01-01 00:00:00: failed: EIO\r\n");
  EXPECT_EQ(out, "2026-01-01 00:00:10: try 1\r\n2026-01-01 00:00:10: failed: EACCES\r\n2026-01-01 00:00:10: after\r\n");
}

// A site whose outcome repeats writes its line once per change, and the count of the repeats
// when the outcome changes (to another line or to success).
TEST(WrintfTest, ARepeatedOutcomeIsWrittenOncePerChangeWithItsCountWhenItChanges) {
  FakeClock::Install(0, 1767225600000ull);
  wrintf_Repeat site{};
  CaptureStdout();
  for (int i = 0; i < 4; i++) wrintf_Repeated(&site, "open \"%s\" failed!", "/dev/ttyUSB0");
  wrintf_Repeated(&site, "open \"%s\" refused\r\n", "/dev/ttyUSB0");
  wrintf_Settled(&site);
  wrintf_Settled(&site);  // no repeats: nothing to count
  wrintf_Repeated(&site, "open \"%s\" refused\r\n", "/dev/ttyUSB0");  // news again after success
  wrintf_Repeated(&site, "open \"%s\" refused\r\n", "/dev/ttyUSB0");
  bool news = wrintf_Changed(&site, "settings A");
  bool again = wrintf_Changed(&site, "settings A");
  std::string out = CapturedStdout();
  EXPECT_TRUE(news);
  EXPECT_FALSE(again);
  const char* t = "2026-01-01 00:00:00: ";
  EXPECT_EQ(out, std::string(t) + "open \"/dev/ttyUSB0\" failed!\r\n" + t +
                     "Repeated 3 more times: open \"/dev/ttyUSB0\" failed!\r\n" + t +
                     "open \"/dev/ttyUSB0\" refused\r\n" + t + "open \"/dev/ttyUSB0\" refused\r\n" + t +
                     "Repeated 1 more times: open \"/dev/ttyUSB0\" refused\r\n");
}

TEST(WrintfTest, LongTextIsCutAt2025Characters) {
  FakeClock::Install(0, 1767225600000ull);
  std::string big(5000, 'a');
  std::string out = Log("%s", big.c_str());
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  std::string body = out.substr(0, out.size() - 2);
  EXPECT_EQ(body.size(), 2046u);
  EXPECT_EQ(body.substr(21), std::string(2025, 'a'));
}


// No line carries a secret that travels in a text: a URL's userinfo, a token in its query, a
// secret member of a JSON document, an authorisation credential; everything else stays.
TEST(WrintfTest, SecretsInTheTextAreMaskedAndTheRestIsKept) {
  struct Case {
    const char* text;
    const char* logged;
  } cases[] = {
      {R"j(create > {"url":"http://u:topsecret@hooks.example:8080/in?x=1","name":"w"})j",
       R"j(create > {"url":"http://***@hooks.example:8080/in?x=1","name":"w"})j"},
      {"GET https://user@host/p failed", "GET https://***@host/p failed"},
      {"http://a:b@c@host/p", "http://***@host/p"},
      {"http://host/p?token=abc123&x=1", "http://host/p?token=***&x=1"},
      {"http://host/p?a=1&api_key=XYZ#frag&accessToken=q", "http://host/p?a=1&api_key=***#frag&accessToken=***"},
      {R"j({"password":"hunter2","name":"token","auth_token" : "t\"x","n":1})j",
       R"j({"password":"***","name":"token","auth_token" : "***","n":1})j"},
      {"Authorization: Bearer eyJ.abc.def", "Authorization: Bearer ***"},
      {"Authorization: Basic dXNlcjpwYXNz, retrying", "Authorization: Basic ***, retrying"},
      // A mask that moves where the quotes fall: the member behind it is found too, in one call.
      {R"j(c"Bearer -pwd":""aB password":"aB :))j", R"j(c"Bearer ***":""aB password":"***)j"},
      // Nothing secret: left as it is.
      {"Webhook error for http://host:80/hook: Connection failed", "Webhook error for http://host:80/hook: Connection failed"},
      {"http://host/p?value=3&name=t&keyboard=1&author=me", "http://host/p?value=3&name=t&keyboard=1&author=me"},
      {R"j({"design":"x","keys":2,"monkey":"m"})j", R"j({"design":"x","keys":2,"monkey":"m"})j"},
      {"mail me@example.com, a=b, token = 5", "mail me@example.com, a=b, token = 5"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char text[WRINTF_BUFFER_SIZE];
    snprintf(text, sizeof(text), "%s", c.text);
    EXPECT_EQ(wrintf_Redact(text), strlen(c.logged)) << c.text;
    EXPECT_STREQ(text, c.logged);
  }
  // wrintf masks what it writes.
  FakeClock::Install(0, 1767225600000ull);
  std::string out = Log("VirtualManager_JSON_Received: create > %s", R"j({"url":"https://u:pw@h/x?sig=99"})j");
  EXPECT_EQ(out.substr(21), "VirtualManager_JSON_Received: create > {\"url\":\"https://***@h/x?sig=***\"}\r\n");
}

}  // namespace
