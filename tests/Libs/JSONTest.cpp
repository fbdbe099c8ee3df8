#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "tests/support/Capture.h"
#include "tests/support/TestFiles.h"

namespace {

// A parsed document released with the test.
struct Doc {
  explicit Doc(const char* text) : v(json_loads(text, 0, nullptr)) {}
  ~Doc() { json_decref(v); }
  json_t* v;
};

TEST(JSONPathTest, StringByPath) {
  struct Case {
    const char* doc;
    const char* text;
    int err;
  } cases[] = {
      {R"({"timezone": {"TZ": "EST5"}})", "EST5", 0},
      {R"({"timezone/TZ": "UTC0", "timezone": {"TZ": "EST5"}})", "UTC0", 0},  // the whole path as one name
      {R"({"timezone": "EST5"})", "def", -1},
      {R"({"timezone": {"TZ": 5}})", "def", -2},
      {R"({})", "def", -1},
  };
  for (const auto& c : cases) {
    Doc d(c.doc);
    ASSERT_NE(d.v, nullptr) << c.doc;
    int err = 99;
    EXPECT_STREQ(JSON_getString(d.v, "timezone/TZ", "def", &err), c.text) << c.doc;
    EXPECT_EQ(err, c.err) << c.doc;
  }
  Doc d(R"({"a": {"b": {"c": "deep"}}})");
  EXPECT_STREQ(JSON_getString(d.v, "/a/b/c", "x", nullptr), "deep") << "one leading slash is ignored";
  EXPECT_STREQ(JSON_getString(d.v, "a//b/c", "x", nullptr), "deep") << "a doubled slash finds the same member";
  EXPECT_STREQ(JSON_getString(d.v, "a///b/c", "x", nullptr), "x") << "three slashes find nothing";
  std::string longSegment(5000, 'a');
  EXPECT_EQ(JSON_getObject(d.v, (longSegment + "/b").c_str()), nullptr);
  int err = 0;
  EXPECT_STREQ(JSON_getString(nullptr, "a", "none", &err), "none");
  EXPECT_EQ(err, -1);
  EXPECT_STREQ(jansson_loadString(d.v, "a/b/c", "x"), "deep");
  EXPECT_EQ(jansson_loadObject(d.v, "a/missing", d.v), d.v);
}

TEST(JSONPathTest, NumbersAndBooleans) {
  Doc d(R"({"digits": "42abc", "blank": "  ", "empty": "", "letters": "abc", "big": "99999999999",
            "real": 2.9, "neg": -2.9, "huge": 1e300, "int": 7, "wide": 4294967297, "t": true, "f": false,
            "one": 1, "arr": [1], "num": "2.5kg", "inf": "1e999"})");
  struct IntCase {
    const char* path;
    int32_t value;
    int err;
  } ints[] = {
      {"digits", 42, 0}, {"real", 2, 0},   {"neg", -2, 0},     {"int", 7, 0},       {"wide", 1, 0},
      {"t", -1, -2},     {"blank", -1, -2}, {"empty", -1, -2}, {"letters", 0, 0},   {"big", -1, -2},
      {"huge", -1, -2},  {"missing", -1, -1},
  };
  for (const auto& c : ints) {
    int err = 99;
    EXPECT_EQ(JSON_getInt(d.v, c.path, -1, &err), c.value) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
  }
  struct DoubleCase {
    const char* path;
    double value;
    int err;
  } doubles[] = {{"real", 2.9, 0}, {"int", 7, 0}, {"num", 2.5, 0}, {"blank", -1, -2}, {"inf", -1, -2}, {"t", -1, -2}};
  for (const auto& c : doubles) {
    int err = 99;
    EXPECT_DOUBLE_EQ(JSON_getDouble(d.v, c.path, &err, -1), c.value) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
  }
  int err = 99;
  EXPECT_EQ(JSON_getBool(d.v, "t", 5, &err), 1);
  EXPECT_EQ(JSON_getBool(d.v, "f", 5, &err), 0);
  EXPECT_EQ(JSON_getBool(d.v, "one", 5, &err), 5);
  EXPECT_EQ(err, -2);
  EXPECT_EQ(JSON_getArray(d.v, "arr", nullptr, &err), json_object_get(d.v, "arr"));
  EXPECT_EQ(JSON_getArray(d.v, "int", nullptr, &err), nullptr);
  EXPECT_EQ(JSON_getUInt8(d.v, "wide", 0, &err), 1u);
  EXPECT_EQ(JSON_getUInt64(d.v, "wide", 0, &err), 4294967297ull);
  EXPECT_EQ(JSON_getUInt32(d.v, "real", 3, &err), 3u);
  EXPECT_EQ(err, -2);
  EXPECT_FLOAT_EQ(jansson_loadFloat(d.v, "real", 0), 2.9f);
  EXPECT_EQ(jansson_loadBool(d.v, "one", 0), 0);
}

TEST(JSONByKeyTest, JanssonGetters) {
  Doc d(R"({"n": 5, "r": -2.7, "big": 1e20, "s": "3.5", "su": "3.5 kg", "sb": "", "o": {}, "a": [],
            "t": true, "neg": -1, "str": "x"})");
  int32_t i = 0;
  EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "r", &i), 0);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "big", &i), -3);
  EXPECT_EQ(jansson_extend_getIntValueByName(d.v, "missing", &i), -2);
  EXPECT_EQ(jansson_extend_getIntValueByName(nullptr, "n", &i), -2);
  EXPECT_EQ(jansson_extend_getIntValueByName(json_object_get(d.v, "n"), nullptr, &i), 0) << "no key: obj itself";
  EXPECT_EQ(i, 5);
  uint32_t u = 9;
  EXPECT_EQ(jansson_extend_getUIntValueByName(d.v, "r", &u), -3) << "a negative real is out of range";
  EXPECT_EQ(u, 9u);
  EXPECT_EQ(jansson_extend_getUIntValueByName(d.v, "neg", &u), 0);
  EXPECT_EQ(u, 0xFFFFFFFFu) << "integers give their low bits";
  double dbl = 1;
  EXPECT_EQ(jansson_extend_getDblValueByName(d.v, "s", &dbl), 0);
  EXPECT_EQ(dbl, 3.5);
  dbl = 1;
  EXPECT_EQ(jansson_extend_getDblValueByName(d.v, "su", &dbl), -4);
  EXPECT_EQ(jansson_extend_getDblValueByName(d.v, "sb", &dbl), -4) << "an empty text is not a number";
  EXPECT_EQ(dbl, 1);
  float f = 0;
  EXPECT_EQ(jansson_extend_getFloatValueByName(d.v, "r", &f), 0);
  json_t* node = d.v;
  EXPECT_EQ(jansson_extend_getArrayByName(d.v, "o", &node), -3);
  EXPECT_EQ(node, d.v) << "out untouched";
  EXPECT_EQ(jansson_extend_getNodeByName(d.v, "o", &node), 0);
  uint8_t b = 7;
  EXPECT_EQ(jansson_extend_getBoolValueByName(d.v, "n", &b), 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(jansson_extend_getBoolValueByName(d.v, "str", &b), -3);
  const char* text = nullptr;
  EXPECT_EQ(jansson_extend_getStringValueByName(d.v, "n", &text), -1);
  EXPECT_EQ(jansson_extend_getStringValueByName(d.v, "str", &text), 0);
  EXPECT_STREQ(text, "x");
  int64_t l = 0;
  EXPECT_EQ(jansson_extend_getLngValueByName(d.v, "big", &l), -3);
  uint64_t ul = 0;
  EXPECT_EQ(jansson_extend_getUInt64ValueByName(d.v, "big", &ul), -3) << "1e20 is beyond 64 bits";
  EXPECT_EQ(jansson_extend_getUInt64ValueByName(d.v, "n", &ul), 0);
  EXPECT_EQ(ul, 5u);

  Doc other(R"({"n": 11})");
  json_t* docs[] = {nullptr, d.v, other.v};
  EXPECT_EQ(jansson_extend_getIntValueByName_(docs, 3, "n", &i), 0);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(jansson_extend_getIntValueByName_(docs, 3, "none", &i), -2);
  EXPECT_EQ(jansson_extend_getIntValueByName_(docs, 1, "n", &i), -1);
  EXPECT_EQ(jansson_extend_check(d.v, "a", JSON_ARRAY), 0);
  EXPECT_EQ(jansson_extend_check(d.v, "a", JSON_OBJECT), -2);
  EXPECT_EQ(jansson_extend_check(d.v, "zz", JSON_OBJECT), -1);
  EXPECT_STREQ(jansson_readString(d.v, "n"), "");
  EXPECT_EQ(js_getString(d.v, "n"), nullptr);
}

TEST(JSONMergeTest, DeepMergeReplacesScalarsAndArraysAndKeepsTheRest) {
  Doc src(R"({"a": {"b": 1}, "c": [1], "n": null})");
  Doc dst(R"({"a": {"d": 2}, "c": [2, 3], "e": 0, "n": 5})");
  EXPECT_EQ(jansson_update(src.v, dst.v), 0);
  char* text = json_dumps(dst.v, JSON_COMPACT | JSON_SORT_KEYS);
  EXPECT_STREQ(text, R"({"a":{"b":1,"d":2},"c":[1],"e":0,"n":null})");
  free(text);
  Doc arr("[1]");
  EXPECT_EQ(JSON_update(arr.v, dst.v), -1);
  EXPECT_EQ(JSON_update(src.v, nullptr), -1);
}

TEST(JSONDumpTest, TheFourDumpSettingsGiveTheirTexts) {
  Doc d(R"({"a": 1, "b": [1, 2], "c": 0.123})");
  struct Case {
    size_t flags;
    const char* text;
  } cases[] = {
      {0, R"({"a": 1, "b": [1, 2], "c": 0.123})"},
      {1, "{\n \"a\": 1,\n \"b\": [\n  1,\n  2\n ],\n \"c\": 0.123\n}"},
      {32, R"({"a":1,"b":[1,2],"c":0.123})"},
      {4128, R"({"a":1,"b":[1,2],"c":0.12})"},
  };
  EXPECT_EQ((size_t)JSON_DUMP_LOG, 0u);
  EXPECT_EQ((size_t)JSON_DUMP_FILE, 1u);
  EXPECT_EQ((size_t)JSON_DUMP_COMPACT, 32u);
  EXPECT_EQ((size_t)JSON_DUMP_REQUEST, 4128u);
  for (const auto& c : cases) {
    char* text = json_dumps(d.v, c.flags);
    EXPECT_STREQ(text, c.text) << c.flags;
    free(text);
  }
}

TEST(JSONFileTest, DocumentsLoadAndDumpWhole) {
  Doc d(R"({"version": 1, "name": "KTX01"})");
  CaptureStdout();
  EXPECT_EQ(jansson_dump_file(d.v, "config.json", JSON_DUMP_FILE), 0);
  EXPECT_EQ(ReadTestFile("config.json"), "{\n \"version\": 1,\n \"name\": \"KTX01\"\n}");
  json_error_t error;
  json_t* loaded = jansson_load_file("config.json", 0, &error);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(json_equal(loaded, d.v));
  json_decref(loaded);
  EXPECT_EQ(jansson_load_file("missing.json", 0, &error), nullptr);
  EXPECT_EQ(std::string(error.text).rfind("unable to open missing.json: ", 0), 0u) << error.text;
  ASSERT_TRUE(WriteTestFile("broken.json", "{\"a\": "));
  EXPECT_EQ(jansson_load_file("broken.json", 0, &error), nullptr);
  EXPECT_EQ(jansson_dump_file(d.v, "missing/dir/x.json", 0), -1);
  JSON_Printf(nullptr);
  JSON_Printf(d.v);
  fflush(stdout);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("Loading JSON file: config.json\n"), std::string::npos);
  EXPECT_NE(out.find("JSON_Printf: JSON is NULL\r\n"), std::string::npos);
  EXPECT_NE(out.find("\"name\": \"KTX01\"\n}\r\n"), std::string::npos);
  EXPECT_EQ(ReadTestFile("config.json"), "{\n \"version\": 1,\n \"name\": \"KTX01\"\n}");

  json_t* parsed = jansson_parse("[1, 2]");
  ASSERT_NE(parsed, nullptr);
  jansson_free(parsed);
  jansson_free(nullptr);
  EXPECT_EQ(jansson_parse("{"), nullptr);
}

TEST(JSONFileTest, ADocumentIsCreatedReadableByItsOwnerOnly) {
  Doc d(R"({"mail": "owner@example.org"})");
  CaptureStdout();
  ASSERT_EQ(jansson_dump_file(d.v, "config.json", JSON_DUMP_FILE), 0);
  CapturedStdout();
  struct stat st;
  ASSERT_EQ(stat("config.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only a document that is there and does not parse counts as broken; none of the cases blocks.
// A name from the network refuses a link out of the working directory; an operator's document
// is read through it.
// Whether this process's user owns the file: a link to a file of another user is refused.
bool Ours(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && st.st_uid == geteuid();
}

TEST(JSONFileTest, WhatALoadMakesOfEveryKindOfPath) {
  WorkingSubfolder work("work");
  ASSERT_TRUE(work.active());
  ASSERT_TRUE(WriteTestFile("good.json", "{\"a\": 1}"));
  ASSERT_TRUE(WriteTestFile("broken.json", "{\"a\": "));
  ASSERT_TRUE(WriteTestFile("big.json", "[" + std::string(2u << 20, ' ') + "]"));
  ASSERT_EQ(mkfifo("fifo.json", 0600), 0);
  ASSERT_EQ(mkdir("folder.json", 0700), 0);
  ASSERT_EQ(symlink("good.json", "inside.json"), 0);
  ASSERT_EQ(symlink("/etc/hostname", "outside.json"), 0);
  ASSERT_EQ(symlink("/dev/zero", "device.json"), 0);
  ASSERT_EQ(symlink("nowhere.json", "dangling.json"), 0);
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string absolute = std::string(cwd) + "/good.json";
  // A real file outside the working directory, as an operator keeps one.
  ASSERT_TRUE(WriteTestFile("../operated.json", "{\"b\": 2}"));
  ASSERT_EQ(symlink("../operated.json", "operator.json"), 0);
  struct Case {
    const char* path;
    int network;   // JSON_LoadDocument: a name from the network
    int operated;  // JSON_LoadLinkedDocument: a document the operator names
  } cases[] = {
      {"good.json", JSON_DOC_LOADED, JSON_DOC_LOADED},
      {"inside.json", JSON_DOC_LOADED, JSON_DOC_LOADED},
      {"missing.json", JSON_DOC_MISSING, JSON_DOC_MISSING},
      {"dangling.json", JSON_DOC_MISSING, JSON_DOC_MISSING},
      {"broken.json", JSON_DOC_BROKEN, JSON_DOC_BROKEN},
      {"big.json", JSON_DOC_UNREADABLE, JSON_DOC_UNREADABLE},
      {"fifo.json", JSON_DOC_UNREADABLE, JSON_DOC_UNREADABLE},
      {"folder.json", JSON_DOC_UNREADABLE, JSON_DOC_UNREADABLE},
      // Files of the system: another user's in a user namespace, where their owner is unmapped.
      {"device.json", JSON_DOC_REFUSED, Ours("/dev/zero") ? JSON_DOC_UNREADABLE : JSON_DOC_REFUSED},
      {"outside.json", JSON_DOC_REFUSED, Ours("/etc/hostname") ? JSON_DOC_BROKEN : JSON_DOC_REFUSED},  // no JSON
      {"operator.json", JSON_DOC_REFUSED, JSON_DOC_LOADED},
      {absolute.c_str(), JSON_DOC_LOADED, JSON_DOC_LOADED},  // an absolute path is taken as given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (bool operated : {false, true}) {
      SCOPED_TRACE(operated ? "operator's document" : "name from the network");
      int want = operated ? c.operated : c.network;
      int reason = -1;
      json_error_t error;
      CaptureStdout();
      json_t* value = operated ? JSON_LoadLinkedDocument(c.path, 0, &error, &reason)
                               : JSON_LoadDocument(c.path, 0, &error, &reason);
      CapturedStdout();
      EXPECT_EQ(reason, want) << error.text;
      EXPECT_EQ(value != nullptr, want == JSON_DOC_LOADED);
      json_decref(value);
    }
  }
}

// A save through an operator's link replaces the file at the end of its links, in that file's
// own folder, and the link stays; a plain save replaces a link without following it.
TEST(JSONFileTest, ALinkedSaveReplacesTheLinksTargetAndKeepsTheLink) {
  ASSERT_EQ(mkdir("etc", 0755), 0);
  ASSERT_EQ(mkdir("etc/vexa", 0755), 0);
  ASSERT_TRUE(WriteTestFile("etc/vexa/real.json", "{\"old\": true}"));
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string absolute = std::string(cwd) + "/etc/vexa/real.json";
  Doc d(R"({"new": true})");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, its text; the first is saved
    const char* target;                                      // the file that gets the document
  } cases[] = {
      {"relative link", {{"relative.json", "etc/vexa/real.json"}}, "etc/vexa/real.json"},
      {"absolute link", {{"absolute.json", absolute}}, "etc/vexa/real.json"},
      {"chain of links", {{"first.json", "etc/second.json"}, {"etc/second.json", "vexa/real.json"}},
       "etc/vexa/real.json"},
      {"link to a file not yet there", {{"fresh.json", "etc/vexa/fresh.json"}}, "etc/vexa/fresh.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteTestFile("etc/vexa/real.json", "{\"old\": true}"));
    for (const auto& link : c.links) ASSERT_EQ(symlink(link.second.c_str(), link.first.c_str()), 0);
    const std::string& saved = c.links[0].first;
    CaptureStdout();
    EXPECT_EQ(JSON_SaveLinkedDocument(d.v, saved.c_str(), JSON_DUMP_COMPACT), 0);
    CapturedStdout();
    struct stat st;
    ASSERT_EQ(lstat(saved.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    EXPECT_EQ(ReadTestFile(c.target), R"({"new":true})");
    ASSERT_EQ(stat(c.target, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access((std::string(c.target) + ".tmp").c_str(), F_OK), 0) << "no temporary file is left";
    for (const auto& link : c.links) unlink(link.first.c_str());
  }
  // A loop is refused and writes nothing.
  ASSERT_EQ(symlink("loop-b.json", "loop-a.json"), 0);
  ASSERT_EQ(symlink("loop-a.json", "loop-b.json"), 0);
  CaptureStdout();
  EXPECT_EQ(JSON_SaveLinkedDocument(d.v, "loop-a.json", JSON_DUMP_COMPACT), -1);
  // The save of a name from the network replaces the link itself: nothing is written through it.
  ASSERT_EQ(symlink("etc/vexa/real.json", "network.json"), 0);
  ASSERT_TRUE(WriteTestFile("etc/vexa/real.json", "{\"old\": true}"));
  EXPECT_EQ(jansson_dump_file(d.v, "network.json", JSON_DUMP_COMPACT), 0);
  CapturedStdout();
  struct stat st;
  ASSERT_EQ(lstat("network.json", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadTestFile("etc/vexa/real.json"), "{\"old\": true}");
}

// What an operator's link leads to is never the controller's to destroy: a link into the key
// folder or to a file of another user is neither read, written nor kept aside, and no linked file
// is ever renamed, whatever it holds.
TEST(JSONFileTest, ALinkIntoTheKeyFolderOrToAForeignFileIsRefusedAndNoLinkedFileIsKeptAside) {
  ASSERT_EQ(mkdir("certs", 0700), 0);
  ASSERT_EQ(mkdir("etc", 0755), 0);
  ASSERT_TRUE(WriteTestFile("certs/device.private", "-----BEGIN PRIVATE KEY-----"));
  ASSERT_TRUE(WriteTestFile("etc/foreign.json", "{\"theirs\": true}"));
  // Root gives the file to "nobody"; a user, or root in a user namespace without it, cannot.
  const bool foreign = chown("etc/foreign.json", 65534, 65534) == 0;
  ASSERT_TRUE(WriteTestFile("etc/broken.json", "{broken"));
  Doc d(R"({"new": true})");
  struct Case {
    const char* name;
    const char* target;
    int link;    // File_CheckLinkedTarget
    int reason;  // of the load
  } cases[] = {
      {"a key file", "certs/device.private", FILE_LINK_INTO_KEYS, JSON_DOC_REFUSED},
      {"a key not there yet", "certs/new.private", FILE_LINK_INTO_KEYS, JSON_DOC_REFUSED},
      {"a file of another user", "etc/foreign.json", FILE_LINK_FOREIGN, JSON_DOC_REFUSED},
      {"a file that does not parse", "etc/broken.json", 0, JSON_DOC_BROKEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link == FILE_LINK_FOREIGN && !foreign) continue;
    const bool there = access(c.target, F_OK) == 0;
    const std::string before = there ? ReadTestFile(c.target) : "";
    unlink("doc.json");
    ASSERT_EQ(symlink(c.target, "doc.json"), 0);
    EXPECT_EQ(File_CheckLinkedTarget("doc.json"), c.link);
    CaptureStdout();
    int reason = -1;
    json_t* loaded = JSON_LoadLinkedDocument("doc.json", 0, nullptr, &reason);
    char kept[FOLDER_BUFFER_SIZE];
    int aside = JSON_KeepLinkedDocumentAside("doc.json", kept, sizeof(kept));
    // A linked file that does not parse is left to the caller, who holds it (saves nothing).
    int saved = c.link != 0 ? JSON_SaveLinkedDocument(d.v, "doc.json", JSON_DUMP_COMPACT) : -1;
    CapturedStdout();
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(aside, -1) << "never renamed";
    EXPECT_EQ(saved, -1) << "never written";
    EXPECT_EQ(access(c.target, F_OK) == 0, there);
    if (there) {
      EXPECT_EQ(ReadTestFile(c.target), before);
    }
    EXPECT_NE(access((std::string(c.target) + ".bad").c_str(), F_OK), 0);
  }
}

// A document whose stored form no start could load again is refused before anything is
// written: a 3 KB array 1,500 deep grows past 1 MiB when indented.
TEST(JSONFileTest, ADocumentTooLargeToLoadAgainIsNeverWritten) {
  std::string deep = std::string(1500, '[') + std::string(1500, ']');
  Doc d(("{\"hook\": " + deep + "}").c_str());
  ASSERT_NE(d.v, nullptr) << "the parser takes it";
  EXPECT_EQ(JSON_DumpFits(d.v, JSON_DUMP_COMPACT, JSON_DOC_MAX_SIZE), 1);
  EXPECT_EQ(JSON_DumpFits(d.v, JSON_DUMP_FILE, JSON_DOC_MAX_SIZE), 0);
  ASSERT_TRUE(WriteTestFile("device.json", "{\"old\": true}"));
  ASSERT_TRUE(WriteTestFile("operator.json", "{\"old\": true}"));
  ASSERT_EQ(symlink("operator.json", "linked.json"), 0);
  CaptureStdout();
  EXPECT_EQ(jansson_dump_file(d.v, "device.json", JSON_DUMP_FILE), JSON_DUMP_TOO_LARGE);
  EXPECT_EQ(jansson_dump_file(d.v, "new.json", JSON_DUMP_FILE), JSON_DUMP_TOO_LARGE);
  EXPECT_EQ(JSON_SaveLinkedDocument(d.v, "linked.json", JSON_DUMP_FILE), JSON_DUMP_TOO_LARGE);
  // Compact, the same document is small, and it loads again.
  EXPECT_EQ(jansson_dump_file(d.v, "compact.json", JSON_DUMP_COMPACT), 0);
  std::string out = CapturedStdout();
  EXPECT_EQ(ReadTestFile("device.json"), "{\"old\": true}");
  EXPECT_EQ(ReadTestFile("operator.json"), "{\"old\": true}");
  EXPECT_NE(access("new.json", F_OK), 0);
  EXPECT_NE(access("device.json.tmp", F_OK), 0);
  EXPECT_NE(out.find("Refused to write device.json: the document would be larger than 1048576 bytes"), std::string::npos)
      << out;
  CaptureStdout();
  json_t* again = JSON_LoadDocument("compact.json", 0, nullptr, nullptr);
  CapturedStdout();
  EXPECT_TRUE(json_equal(again, d.v));
  json_decref(again);
}

TEST(JSONFileTest, RunningOutOfDescriptorsIsATransientFailureNotABrokenDocument) {
  ASSERT_TRUE(WriteTestFile("good.json", "{\"a\": 1}"));
  CaptureStdout();
  int reason = -1;
  json_t* value = nullptr;
  {
    OutOfDescriptors exhausted;
    ASSERT_TRUE(exhausted.active());
    value = JSON_LoadDocument("good.json", 0, nullptr, &reason);
  }
  CapturedStdout();
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(reason, JSON_DOC_UNREADABLE);
  json_decref(value);
}

}  // namespace
