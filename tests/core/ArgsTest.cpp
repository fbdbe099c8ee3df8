/*
 * Checks how program arguments become named options: Args_Init fills the entries, and Args_Exist,
 * Args_Read and Args_FirstUnknown look them up until Args_Dispose. The fixture's Init turns a list
 * of strings into an argv, and tests that load several argument lists dispose of one before the
 * next. Args_ParseUInt is checked apart from that state, on text alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Args.h"

namespace {

class ArgsTest : public testing::Test {
 protected:
  void Init(std::vector<std::string> args) {
    storage = std::move(args);
    argv.clear();
    // These pointers lead into the strings of storage, so storage must stay unchanged while argv
    // is in use.
    for (auto& s : storage) argv.push_back(s.data());
    Args_Init((int)argv.size(), argv.data());
  }
  void TearDown() override { Args_Dispose(); }
  std::vector<std::string> storage;
  std::vector<char*> argv;
};

TEST_F(ArgsTest, OptionForms) {
  Init({"./VexaController", "port=/dev/ttyS1", "other:/dev/ttyS2", "url=http://host:80/x", "daemon", "a:b=c"});
  struct Case {
    const char* name;
    bool exists;
    const char* value;
  } cases[] = {
      {"app_path", true, "./VexaController"},
      {"port", true, "/dev/ttyS1"},
      {"other", true, "/dev/ttyS2"},
      {"url", true, "http://host:80/x"},  // the name ends at '=', the value keeps ':'
      {"daemon", true, ""},
      {"a:b", true, "c"},  // '=' wins over an earlier ':'
      {"absent", false, ""},
      {"Port", false, ""},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare option and an absent one both read as "", so only Args_Exist tells them apart.
    EXPECT_EQ(Args_Exist(c.name), c.exists);
    EXPECT_STREQ(Args_Read(c.name), c.value);
  }
  // argv[0] is an argument too (a bare option named after the program).
  EXPECT_TRUE(Args_Exist("./VexaController"));
  // The split is made in a copy.
  EXPECT_EQ(std::string(argv[1]), "port=/dev/ttyS1");
}

TEST_F(ArgsTest, ColonAndEqualsGiveTheSamePath) {
  Init({"x", "port:/dev/ttyUSB3"});
  EXPECT_STREQ(Args_Read("port"), "/dev/ttyUSB3");
  Args_Dispose();
  Init({"x", "port=/dev/ttyUSB3"});
  EXPECT_STREQ(Args_Read("port"), "/dev/ttyUSB3");
}

TEST_F(ArgsTest, TheFirstOfTwoEntriesWins) {
  Init({"x", "port=a", "port=b"});
  EXPECT_STREQ(Args_Read("port"), "a");
}

// The program's own entries (app_path and argv[0], whatever its text) are never unknown options.
TEST_F(ArgsTest, TheFirstUnknownOptionIsFoundAfterTheProgramsOwnEntries) {
  const char* known[] = {"port", "daemon"};
  // In the first row the program path holds '=', yet it must not be reported as an option named
  // "/opt/vexa".
  struct {
    std::vector<std::string> args;
    const char* unknown;  // nullptr: none
  } cases[] = {
      {{"/opt/vexa=1/VexaController", "port=a", "daemon"}, nullptr},
      {{"VexaController", "daemon", "colour=red", "size"}, "colour"},
      {{"VexaController", "--help"}, "--help"},
      {{"VexaController", "Port=a"}, "Port"},
  };
  for (const auto& c : cases) {
    Init(c.args);
    const ArgsEntry* e = Args_FirstUnknown(known, 2);
    if (c.unknown) {
      ASSERT_NE(e, nullptr) << c.unknown;
      EXPECT_STREQ(e->name, c.unknown);
    } else {
      // The message is evaluated only when the check fails, so e is not null there.
      EXPECT_EQ(e, nullptr) << e->name;
    }
    Args_Dispose();
  }
  // The loop has disposed of its last case; this gives TearDown a state to dispose of.
  Init({});
}

TEST(ArgsParseUInt, OnlyDigitsInTheRangeAreTaken) {
  struct {
    const char* text;
    int rc;
    uint64_t value;
  } cases[] = {
      {"1", 0, 1},          {"86400000", 0, 86400000}, {"86400001", -2, 7}, {"0", -2, 7},
      {"", -1, 7},          {"12x", -1, 7},            {" 12", -1, 7},      {"+12", -1, 7},
      {"-1", -1, 7},        {"1e3", -1, 7},            {"99999999999999999999999", -1, 7},
  };
  for (const auto& c : cases) {
    // No accepted row yields 7, so finding it afterwards shows that a refused text leaves the
    // output untouched: -2 for a number outside the range, -1 for text that is not all digits or
    // overflows 64 bits.
    uint64_t v = 7;
    EXPECT_EQ(Args_ParseUInt(c.text, 1, 86400000, &v), c.rc) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST_F(ArgsTest, WithoutArgumentsTheDefaultProgramPathIsUsed) {
  Args_Init(0, nullptr);
  EXPECT_STREQ(Args_Read("app_path"), "./VexaController");
  // With no argv[0] to add, app_path is the single entry.
  EXPECT_EQ(g_Args.entries.count, 1);
}

}  // namespace
