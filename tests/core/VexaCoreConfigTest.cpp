#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"
#include "tests/support/Capture.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestOptions.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const char* const kNetwork = "UUID(0f8fad5b-d9cb-469f-a165-70867728950e)";

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size())) {
    text.replace(p, what.size(), with);
  }
  return text;
}

// A core record with the device's identity and no configuration, in the test's own folder.
class VexaCoreConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    ComID_FromMAC(&g_VexaCore.device, kMac);
    ComValue_Clear(&g_VexaCore.network);
    id = ComID_ToString(&g_VexaCore.device);
    Capture();
  }
  void TearDown() override {
    Output();
    VexaCore_ReleaseConfig();
    Args_Dispose();
  }
  void Capture() {
    CaptureStdout();
    capturing = true;
  }
  // What was logged since the last call; logging stays captured.
  std::string Take() {
    std::string out = Output();
    Capture();
    return out;
  }
  std::string Output() {
    if (!capturing) return "";
    capturing = false;
    fflush(stdout);
    return CapturedStdout();
  }
  // A document text with "ID" standing for the device's id text.
  std::string Doc(const std::string& text) { return Replace(text, "\"ID\"", "\"" + id + "\""); }
  std::string Net(const std::string& text) { return Replace(Doc(text), "NET", kNetwork); }
  // The file parsed; the test owns it.
  static json_t* File() { return json_loads(ReadTestFile(VEXACORE_CONFIG_FILE).c_str(), 0, nullptr); }
  static json_t* Parse(const std::string& text) { return json_loads(text.c_str(), 0, nullptr); }
  static std::string Text(json_t* value, size_t flags = JSON_COMPACT | JSON_SORT_KEYS) {
    char* s = value ? json_dumps(value, flags) : nullptr;
    std::string out = s ? s : "(none)";
    free(s);
    return out;
  }
  // The live document equals the file.
  void ExpectFileIsLive() {
    json_t* file = File();
    EXPECT_TRUE(json_equal(file, g_VexaCore.config)) << Text(file) << " vs " << Text(g_VexaCore.config);
    json_decref(file);
  }
  void Args(std::vector<std::string> args) {
    storage = std::move(args);
    argv.clear();
    for (auto& s : storage) argv.push_back(s.data());
    Args_Init((int)argv.size(), argv.data());
  }
  void ExpectDefaults(const char* rights) {
    json_t* file = File();
    ASSERT_TRUE(json_is_object(file)) << ReadTestFile(VEXACORE_CONFIG_FILE);
    ASSERT_EQ(g_VexaCore.network.type, ComValue_Type_UUID);
    std::string network = ComValue_ToString(&g_VexaCore.network);
    EXPECT_EQ(network.size(), 5u + 36u + 1u);
    json_t* expected = json_pack("{s:i, s:s, s:s, s:s, s:n, s:i, s:s}", "version", 1, "id", id.c_str(), "network",
                                 network.c_str(), "name", "KTX01", "location", "area", 4, "rights", rights);
    EXPECT_TRUE(json_equal(file, expected)) << Text(file);
    json_decref(expected);
    json_decref(file);
    ExpectFileIsLive();
  }

  std::string id;
  bool capturing = false;
  std::vector<std::string> storage;
  std::vector<char*> argv;
};

TEST_F(VexaCoreConfigTest, AnEmptyFolderGetsTheDefaultDocumentWithANewNetworkUUID) {
  json_t* out = nullptr;
  EXPECT_EQ(VexaCore_ReadConfig(&out), 0);
  ExpectDefaults(VEXACORE_CONFIG_DEFAULT_RIGHTS);
  EXPECT_EQ(out, g_VexaCore.config);
  EXPECT_EQ(out->refcount, 2u) << "the caller gets a reference of its own";
  json_decref(out);
  // Written with indentation 1, in the order of the members.
  std::string text = ReadTestFile(VEXACORE_CONFIG_FILE);
  EXPECT_EQ(text.rfind("{\n \"version\": 1,\n \"id\": \"" + id + "\",\n \"network\": \"UUID(", 0), 0u) << text;
  struct stat st;
  EXPECT_NE(stat(VEXACORE_CONFIG_BAD_FILE, &st), 0) << "a missing file leaves no bad copy";
  EXPECT_NE(Output().find("Writing config to file...\r\n"), std::string::npos);
}

TEST_F(VexaCoreConfigTest, LoadingRepairsIdAndRightsMemberByMemberAndKeepsTheRest) {
  struct Case {
    const char* what;
    const char* doc;     // "ID" is the device's id text
    const char* fixed;   // the document expected after the load
    bool written;        // the file was rewritten
    const char* warning; // a log line expected, or none
  } cases[] = {
      {"a document that matches the device is left as it was",
       R"({"version":1,"id":"ID","network":"NET","rights":"own#X;","extra":{"a":[1,2]}})",
       R"({"version":1,"id":"ID","network":"NET","rights":"own#X;","extra":{"a":[1,2]}})", false, nullptr},
      {"an id of another device is replaced",
       R"({"id":"00000000-0000-0000-0000-000000000000","network":"NET","rights":"r","extra":[null]})",
       R"({"id":"ID","network":"NET","rights":"r","extra":[null]})", true,
       "Warning! Device ID in config.json does not match the current device ID!\r\n"},
      {"an id of the wrong type is replaced", R"({"id":7,"network":"NET","rights":"r","name":"n"})",
       R"({"id":"ID","network":"NET","rights":"r","name":"n"})", true, "Warning! Device ID"},
      {"a missing id is added", R"({"network":"NET","rights":"r","area":3})",
       R"({"id":"ID","network":"NET","rights":"r","area":3})", true, "Warning! Device ID"},
      {"empty rights get the default", R"({"id":"ID","network":"NET","rights":"","mail":"m"})",
       R"({"id":"ID","network":"NET","rights":"DEFAULT","mail":"m"})", true, nullptr},
      {"missing rights get the default", R"({"id":"ID","network":"NET"})",
       R"({"id":"ID","network":"NET","rights":"DEFAULT"})", true, nullptr},
      {"rights of the wrong type get the default", R"({"id":"ID","network":"NET","rights":5})",
       R"({"id":"ID","network":"NET","rights":"DEFAULT"})", true, nullptr},
      {"an invalid network is reported and stays", R"j({"id":"ID","network":"UUID(nonsense)","rights":"r"})j",
       R"j({"id":"ID","network":"UUID(nonsense)","rights":"r"})j", true, "Warning! Not a valid network id! (-30)\r\n"},
      {"a missing network is reported", R"({"id":"ID","rights":"r"})", R"({"id":"ID","rights":"r"})", true,
       "Warning! Not a valid network id! (-1)\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ComValue_Clear(&g_VexaCore.network);
    std::string doc = Net(c.doc);
    ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, doc));
    Take();
    EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
    std::string out = Take();

    json_t* fixed = Parse(Replace(Net(c.fixed), "DEFAULT", VEXACORE_CONFIG_DEFAULT_RIGHTS));
    EXPECT_TRUE(json_equal(fixed, g_VexaCore.config)) << Text(g_VexaCore.config);
    json_decref(fixed);
    ExpectFileIsLive();
    EXPECT_EQ(ReadTestFile(VEXACORE_CONFIG_FILE) != doc, c.written);
    if (c.warning) {
      EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    }
    bool validNetwork = strstr(c.doc, "\"NET\"") != nullptr;
    if (validNetwork) {
      EXPECT_EQ(std::string(ComValue_ToString(&g_VexaCore.network)), kNetwork);
    } else {
      EXPECT_EQ(g_VexaCore.network.type, ComValue_Type_NONE) << "the core record keeps what it held";
    }
  }
}

TEST_F(VexaCoreConfigTest, AnUnparsableDocumentIsKeptAsBadBeforeTheDefaultsAreWritten) {
  const char* const docs[] = {"{\"id\": \"unterminated", "", "[1, 2]", "\"text\"", "{} trailing"};
  // Each broken copy gets a name of its own: a later one never replaces an earlier one.
  int i = 0;
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    VexaCore_ReleaseConfig();
    ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, doc));
    Take();
    EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
    std::string out = Take();
    std::string kept = std::string(VEXACORE_CONFIG_BAD_FILE) + (i ? "." + std::to_string(i) : "");
    EXPECT_EQ(ReadTestFile(kept), doc);
    ExpectDefaults(VEXACORE_CONFIG_DEFAULT_RIGHTS);
    EXPECT_NE(out.find("kept as " + kept + "\r\n"), std::string::npos) << out;
    i++;
  }
  EXPECT_EQ(ReadTestFile(VEXACORE_CONFIG_BAD_FILE), docs[0]);
}

TEST_F(VexaCoreConfigTest, AnUnparsableDocumentThatCannotBeKeptIsNotOverwritten) {
  // Every name a bad copy may take is in use already.
  for (int i = 0; i < FILE_KEEP_ASIDE_MAX; i++)
    ASSERT_TRUE(WriteTestFile(std::string(VEXACORE_CONFIG_BAD_FILE) + (i ? "." + std::to_string(i) : ""), "old"));
  ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, "{broken"));
  EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
  EXPECT_EQ(ReadTestFile(VEXACORE_CONFIG_FILE), "{broken");
  // The core still runs with the defaults.
  ASSERT_TRUE(json_is_object(g_VexaCore.config));
  EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "id")), id.c_str());
  EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "name")), VEXACORE_CONFIG_DEFAULT_NAME);
  EXPECT_EQ(g_VexaCore.network.type, ComValue_Type_UUID);
  EXPECT_NE(Output().find("could not be kept"), std::string::npos);
}

TEST_F(VexaCoreConfigTest, ADocumentThatCannotBeReadNowIsLeftAloneAndNotReplacedByDefaults) {
  const std::string doc = Net(R"({"version":1,"id":"ID","network":"NET","name":"Mine","location":"Home",)"
                              R"("area":4,"rights":"r"})");
  ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, doc));
  // Out of descriptors: the open fails with EMFILE, a transient failure.
  Take();
  OutOfDescriptors exhausted;
  ASSERT_TRUE(exhausted.active());
  int rc = VexaCore_ReadConfig(nullptr);
  exhausted.Release();
  std::string out = Take();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadTestFile(VEXACORE_CONFIG_FILE), doc) << "the file and its network id stay";
  EXPECT_FALSE(File_Exist(VEXACORE_CONFIG_BAD_FILE));
  ASSERT_TRUE(json_is_object(g_VexaCore.config));  // the core runs on the defaults in memory
  EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "name")), VEXACORE_CONFIG_DEFAULT_NAME);
  EXPECT_NE(out.find("the file is left alone"), std::string::npos) << out;
}

// While config.json is there but cannot be read, a "Write" (any save) is refused and the file is
// read again on a growing back-off; once it reads, its settings are live and saves go to it.
TEST_F(VexaCoreConfigTest, AHeldDocumentRefusesSavesAndIsAppliedOnceItReads) {
  FakeClock::Install(1000000, 1767225600000ull);
  const std::string doc = Net(R"({"version":1,"id":"ID","network":"NET","name":"Mine","location":"Home",)"
                              R"("area":4,"rights":"r"})");
  ASSERT_EQ(mkfifo(VEXACORE_CONFIG_FILE, 0600), 0);  // cannot be read as a document for now
  EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
  ASSERT_TRUE(VexaCore_ConfigHeld());
  ComValue defaults = g_VexaCore.network;
  JSONRef update(Parse(R"({"name":"Written"})"));
  JSONRef replacement(Parse(R"({"name":"Replaced"})"));
  struct Save {
    const char* name;
    int rc;
  } saves[] = {
      {"a merge", VexaCore_UpdateConfig(update.get())},
      {"a new document", VexaCore_WriteConfig(replacement.get())},
      {"the live document", VexaCore_WriteConfig(nullptr)},
  };
  for (const Save& save : saves) EXPECT_EQ(save.rc, VEXACORE_CONFIG_HELD) << save.name;
  EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "name")), VEXACORE_CONFIG_DEFAULT_NAME);
  struct stat st;
  ASSERT_EQ(stat(VEXACORE_CONFIG_FILE, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "nothing was written over it";

  uint64_t due = VexaCore_ConfigRetryDue();
  EXPECT_EQ(due, FakeClock::Monotonic() + VEXACORE_CONFIG_RETRY_FIRST_MS);
  EXPECT_EQ(VexaCore_RetryConfig(due - 1), 2) << "not due";
  EXPECT_EQ(VexaCore_RetryConfig(due), 2) << "still a FIFO";
  EXPECT_EQ(VexaCore_ConfigRetryDue(), due + 2 * VEXACORE_CONFIG_RETRY_FIRST_MS) << "the wait doubles";
  EXPECT_EQ(ComValue_Compare(&defaults, &g_VexaCore.network), 0) << "the running id stays while held";

  // Readable again, with the network id the device had: it applies, and another network id is
  // reported so that what was opened with the defaults starts again.
  struct Case {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"its own network id", doc, VEXACORE_CONFIG_NEW_NETWORK},
      {"the same id as running", doc, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(VEXACORE_CONFIG_FILE);
    ASSERT_EQ(mkfifo(VEXACORE_CONFIG_FILE, 0600), 0);
    VexaCore_ReleaseConfig();
    EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
    ASSERT_TRUE(VexaCore_ConfigHeld());
    if (c.result == 0) ComValue_Parse(kNetwork, &g_VexaCore.network);
    unlink(VEXACORE_CONFIG_FILE);
    ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, c.text));
    EXPECT_EQ(VexaCore_RetryConfig(VexaCore_ConfigRetryDue()), c.result);
    EXPECT_FALSE(VexaCore_ConfigHeld());
    EXPECT_EQ(VexaCore_ConfigRetryDue(), UINT64_MAX);
    EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "name")), "Mine");
    EXPECT_EQ(std::string(ComValue_ToString(&g_VexaCore.network)), kNetwork);
    EXPECT_EQ(VexaCore_UpdateConfig(update.get()), 0);
    JSONRef stored(File());
    EXPECT_STREQ(json_string_value(json_object_get(stored.get(), "name")), "Written");
    EXPECT_STREQ(json_string_value(json_object_get(stored.get(), "network")), kNetwork);
  }
  FakeClock::Uninstall();
}

// An operator's config.json that is a link to a real file outside the working directory: read
// through the link, so the device keeps its network id, name and rights; every write replaces
// the file the link leads to, atomically in that file's folder, and the link stays.
TEST_F(VexaCoreConfigTest, ALinkToARealFileIsReadThroughAndWrittenIntoItsTarget) {
  WorkingSubfolder work("work");
  ASSERT_TRUE(work.active());
  ASSERT_EQ(mkdir("../etc", 0755), 0);
  const std::string target = "../etc/controller.json";
  const std::string doc = Net(R"({"version":1,"id":"ID","network":"NET","name":"Boiler","location":"Cellar",)"
                              R"("area":4,"rights":"r"})");
  ASSERT_TRUE(WriteTestFile(target, doc));
  ASSERT_EQ(symlink(target.c_str(), VEXACORE_CONFIG_FILE), 0);
  EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
  EXPECT_EQ(std::string(ComValue_ToString(&g_VexaCore.network)), kNetwork);
  EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "name")), "Boiler");
  EXPECT_EQ(ReadTestFile(target), doc) << "nothing to repair, nothing written";
  EXPECT_FALSE(File_Exist(VEXACORE_CONFIG_BAD_FILE));

  JSONRef update(Parse(R"({"name":"Changed"})"));
  EXPECT_EQ(VexaCore_UpdateConfig(update.get()), 0);
  struct stat st;
  ASSERT_EQ(lstat(VEXACORE_CONFIG_FILE, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
  json_t* stored = Parse(ReadTestFile(target));
  EXPECT_STREQ(json_string_value(json_object_get(stored, "name")), "Changed");
  EXPECT_STREQ(json_string_value(json_object_get(stored, "network")), kNetwork);
  json_decref(stored);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(File_Exist((target + ".tmp").c_str()));
  EXPECT_FALSE(File_Exist("config.json.tmp"));
}

// What a start makes of a config.json link by what it leads to: what it leads to is never
// renamed or replaced unless it is missing (then the defaults are written there); a file that
// does not parse, what cannot be read as a document, a key file and a file of another user are
// left alone while the core runs on the defaults in memory; the link itself always stays.
TEST_F(VexaCoreConfigTest, WhatAStartMakesOfALinkedDocumentByWhatItLeadsTo) {
  WorkingSubfolder work("work");
  ASSERT_TRUE(work.active());
  ASSERT_EQ(mkdir("../etc", 0755), 0);
  ASSERT_TRUE(WriteTestFile("../etc/norights.json", Net(R"({"version":1,"id":"ID","network":"NET","name":"Mine"})")));
  ASSERT_TRUE(WriteTestFile("../etc/broken.json", "{\"name\": "));
  ASSERT_EQ(mkfifo("../etc/fifo.json", 0600), 0);
  ASSERT_EQ(mkdir("../etc/folder.json", 0755), 0);
  ASSERT_EQ(mkdir("certs", 0700), 0);
  ASSERT_TRUE(WriteTestFile("certs/" + id + ".private", "-----BEGIN PRIVATE KEY-----"));
  ASSERT_TRUE(WriteTestFile("../etc/foreign.json", Net(R"({"version":1,"id":"ID","network":"NET","name":"Theirs"})")));
  // Root gives the file to "nobody"; a user, or root in a user namespace without it, cannot.
  const bool foreign = chown("../etc/foreign.json", 65534, 65534) == 0;
  const std::string key = "certs/" + id + ".private";
  enum Outcome { Repaired, LeftAlone, Created };
  struct Case {
    const char* name;
    std::string target;
    Outcome outcome;
  } cases[] = {
      {"a document without rights", "../etc/norights.json", Repaired},
      {"a document that does not parse", "../etc/broken.json", LeftAlone},
      {"a FIFO", "../etc/fifo.json", LeftAlone},
      {"a folder", "../etc/folder.json", LeftAlone},
      {"the device's private key", key, LeftAlone},
      {"a file of another user", "../etc/foreign.json", LeftAlone},
      {"nothing yet", "../etc/new.json", Created},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target == "../etc/foreign.json" && !foreign) continue;
    VexaCore_ReleaseConfig();
    ComValue_Clear(&g_VexaCore.network);
    unlink(VEXACORE_CONFIG_FILE);
    ASSERT_EQ(symlink(c.target.c_str(), VEXACORE_CONFIG_FILE), 0);
    struct stat st;
    const bool regular = stat(c.target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::string before = regular ? ReadTestFile(c.target) : "";
    Take();
    EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
    std::string out = Take();
    ASSERT_EQ(lstat(VEXACORE_CONFIG_FILE, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    EXPECT_FALSE(File_Exist(VEXACORE_CONFIG_BAD_FILE)) << "nothing is kept under the link's name";
    ASSERT_TRUE(json_is_object(g_VexaCore.config));
    json_t* stored = c.outcome == LeftAlone ? nullptr : Parse(ReadTestFile(c.target));
    EXPECT_EQ(VexaCore_ConfigHeld(), c.outcome == LeftAlone);
    switch (c.outcome) {
      case Repaired:
        EXPECT_STREQ(json_string_value(json_object_get(stored, "name")), "Mine");
        EXPECT_STREQ(json_string_value(json_object_get(stored, "network")), kNetwork);
        EXPECT_STREQ(json_string_value(json_object_get(stored, "rights")), VEXACORE_CONFIG_DEFAULT_RIGHTS);
        break;
      case LeftAlone: {
        EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "name")), VEXACORE_CONFIG_DEFAULT_NAME);
        JSONRef update(Parse(R"({"name":"Written"})"));
        EXPECT_EQ(VexaCore_UpdateConfig(update.get()), VEXACORE_CONFIG_HELD) << "nothing is saved over it";
        ASSERT_EQ(stat(c.target.c_str(), &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode), regular) << "not replaced";
        if (regular) {
          EXPECT_EQ(ReadTestFile(c.target), before);
        }
        EXPECT_FALSE(File_Exist((c.target + ".bad").c_str())) << "not renamed";
        break;
      }
      case Created:
        EXPECT_STREQ(json_string_value(json_object_get(stored, "name")), VEXACORE_CONFIG_DEFAULT_NAME);
        EXPECT_TRUE(json_equal(stored, g_VexaCore.config));
        break;
    }
    json_decref(stored);
  }
}

TEST_F(VexaCoreConfigTest, TheRightsOptionReplacesTheBuiltInDefaultRights) {
  struct Case {
    const char* option;
    const char* rights;
  } cases[] = {
      {"rights=11111111-2222-3333-4444-555555555555#ABC;", "11111111-2222-3333-4444-555555555555#ABC;"},
      {"rights", VEXACORE_CONFIG_DEFAULT_RIGHTS},  // a bare option gives no text
      {"other=x", VEXACORE_CONFIG_DEFAULT_RIGHTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Args({"./VexaController", c.option});
    EXPECT_STREQ(VexaCore_DefaultRights(), c.rights);
    // A new document and a repaired one both get it.
    remove(VEXACORE_CONFIG_FILE);
    VexaCore_ReleaseConfig();
    EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
    ExpectDefaults(c.rights);
    ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, Doc(R"({"id":"ID","rights":""})")));
    EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
    EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "rights")), c.rights);
    Args_Dispose();
  }
}

TEST_F(VexaCoreConfigTest, AnUpdateMergesDeeplyANullSetsNullAndArraysAreReplaced) {
  ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE,
                            Net(R"({"id":"ID","network":"NET","rights":"r",)"
                                R"("name":"A","location":"Home","list":[1,2,3],"timezone":{"TZ":"UTC0","keep":1}})")));
  json_t* before = nullptr;
  ASSERT_EQ(VexaCore_ReadConfig(&before), 0);

  const std::string updateText = R"({"name":"B","location":null,"list":[9],"timezone":{"TZ":"EST5EDT"},"new":{"x":1}})";
  json_t* update = Parse(updateText.c_str());
  EXPECT_EQ(VexaCore_UpdateConfig(update), 0);
  json_t* expected = Parse(Net(R"({"id":"ID","network":"NET","rights":"r",)"
                               R"("name":"B","location":null,"list":[9],"timezone":{"TZ":"EST5EDT","keep":1},)"
                               R"("new":{"x":1}})"));
  EXPECT_TRUE(json_equal(expected, g_VexaCore.config)) << Text(g_VexaCore.config);
  ExpectFileIsLive();
  // The live document was replaced whole: a reader's reference still holds the former one.
  EXPECT_NE(before, g_VexaCore.config);
  EXPECT_STREQ(json_string_value(json_object_get(before, "name")), "A");
  // The live document shares nothing with the caller's request.
  json_object_set_new(json_object_get(update, "new"), "x", json_integer(2));
  json_array_append_new(json_object_get(update, "list"), json_integer(10));
  EXPECT_TRUE(json_equal(expected, g_VexaCore.config)) << Text(g_VexaCore.config);
  json_decref(expected);
  json_decref(update);
  json_decref(before);

  std::string out = Output();
  // The three documents are logged by size and digest only.
  for (const char* label : {"Original: ", "New: "}) EXPECT_NE(out.find(label), std::string::npos) << label;
  EXPECT_NE(out.find("Update: " + std::to_string(updateText.size()) + " bytes, digest "), std::string::npos) << out;
  EXPECT_EQ(out.find("EST5EDT"), std::string::npos) << out;
}

TEST_F(VexaCoreConfigTest, AnEmptyOrNonObjectUpdateIsRefusedAndChangesNothing) {
  ASSERT_EQ(VexaCore_ReadConfig(nullptr), 0);
  json_t* live = g_VexaCore.config;
  std::string file = ReadTestFile(VEXACORE_CONFIG_FILE);
  json_t* array = Parse("[1]");
  json_t* text = json_string("x");
  EXPECT_EQ(VexaCore_UpdateConfig(nullptr), -1);
  EXPECT_EQ(VexaCore_UpdateConfig(array), -1);
  EXPECT_EQ(VexaCore_UpdateConfig(text), -1);
  json_decref(array);
  json_decref(text);
  EXPECT_EQ(g_VexaCore.config, live);
  EXPECT_EQ(ReadTestFile(VEXACORE_CONFIG_FILE), file);
  EXPECT_NE(Output().find("VexaCore_UpdateConfig: _Config is NULL\r\n"), std::string::npos);

  VexaCore_ReleaseConfig();
  json_t* update = Parse(R"({"name":"B"})");
  EXPECT_EQ(VexaCore_UpdateConfig(update), -1) << "no live document";
  json_decref(update);
}

TEST_F(VexaCoreConfigTest, AFailedWriteLeavesTheFileAndTheLiveDocumentAsTheyWere) {
  ASSERT_EQ(VexaCore_ReadConfig(nullptr), 0);
  json_t* live = g_VexaCore.config;
  std::string liveText = Text(live);
  std::string file = ReadTestFile(VEXACORE_CONFIG_FILE);
  // A folder in place of the temporary file makes the write fail, also for root.
  ASSERT_EQ(mkdir("config.json.tmp", 0755), 0);
  ASSERT_TRUE(WriteTestFile("config.json.tmp/x", "x"));

  json_t* update = Parse(R"({"name":"B","area":7})");
  EXPECT_EQ(VexaCore_UpdateConfig(update), -2);
  json_t* replacement = Parse(R"({"name":"C"})");
  EXPECT_EQ(VexaCore_WriteConfig(replacement), -2);
  EXPECT_EQ(replacement->refcount, 1u) << "no reference kept to a document that was not written";
  EXPECT_EQ(g_VexaCore.config, live);
  EXPECT_EQ(Text(g_VexaCore.config), liveText);
  EXPECT_EQ(ReadTestFile(VEXACORE_CONFIG_FILE), file);
  EXPECT_NE(Output().find("jansson_dump_file: -1\r\n"), std::string::npos);

  // Once the way is clear the same update succeeds.
  ASSERT_EQ(remove("config.json.tmp/x"), 0);
  ASSERT_EQ(rmdir("config.json.tmp"), 0);
  EXPECT_EQ(VexaCore_UpdateConfig(update), 0);
  EXPECT_EQ(json_integer_value(json_object_get(g_VexaCore.config, "area")), 7);
  ExpectFileIsLive();
  EXPECT_EQ(VexaCore_WriteConfig(replacement), 0);
  EXPECT_EQ(g_VexaCore.config, replacement);
  EXPECT_EQ(replacement->refcount, 2u);
  ExpectFileIsLive();
  json_decref(update);
  json_decref(replacement);
}

TEST_F(VexaCoreConfigTest, AReaderGetsTheLiveDocumentWithoutAReload) {
  ASSERT_EQ(VexaCore_ReadConfig(nullptr), 0);
  json_t* live = g_VexaCore.config;
  ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, Doc(R"({"id":"ID","rights":"r","name":"Other"})")));
  json_t* out = nullptr;
  EXPECT_EQ(VexaCore_ReadConfig(&out), 0);
  EXPECT_EQ(out, live);
  json_decref(out);
  // Without a reader the file is loaded again.
  EXPECT_EQ(VexaCore_ReadConfig(nullptr), 0);
  EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "name")), "Other");
}

void NoSleep(uint32_t) {}

// Start-up reads the configuration after "certs" is checked, takes the network from it and
// sets the time zone from it in the first round; shutdown releases it.
TEST(VexaCoreConfigStartUpTest, StartUpLoadsTheConfigurationAndTheFirstRoundAppliesItsTimeZone) {
  struct Case {
    const char* timezone;  // the "timezone" member, or none
    const char* applied;
  } cases[] = {
      {nullptr, VEXACORE_DEFAULT_TZ},
      {R"({"TZ":"EST5EDT"})", "EST5EDT"},
      // A name of the system's zone database (script/bootstrap installs tzdata) is taken.
      {R"({"TZ":"Europe/Stockholm"})", "Europe/Stockholm"},
      {R"({"TZ":"Europe/Nowhere"})", VEXACORE_DEFAULT_TZ},
      {R"({"TZ":"../../../etc/passwd"})", VEXACORE_DEFAULT_TZ},
      {R"({"TZ":5})", VEXACORE_DEFAULT_TZ},
      {R"("EST5EDT")", VEXACORE_DEFAULT_TZ},
  };
  DnsStandIn dns;  // the core's resolver
  ASSERT_TRUE(dns.Start(""));
  TestOptions options({dns.Option()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timezone ? c.timezone : "(none)");
    std::string doc = std::string(R"({"network":")") + kNetwork + R"(","rights":"r")";
    if (c.timezone) doc += std::string(R"(,"timezone":)") + c.timezone;
    ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, doc + "}"));
    FakeClock::Install(1000000, 1767225600000ull);
    StateMachineWorker_SetSleep(NoSleep);
    CaptureStdout();
    VexaCore_Init(nullptr);
    ASSERT_TRUE(json_is_object(g_VexaCore.config));
    EXPECT_STREQ(json_string_value(json_object_get(g_VexaCore.config, "id")), ComID_ToString(&g_VexaCore.device));
    EXPECT_EQ(std::string(ComValue_ToString(&g_VexaCore.network)), kNetwork);
    setenv("TZ", "UTC0", 1);
    VexaCore_Work();
    EXPECT_STREQ(getenv("TZ"), c.applied);
    VexaCore_Dispose();
    EXPECT_EQ(g_VexaCore.config, nullptr);
    fflush(stdout);
    CapturedStdout();
    StateMachineWorker_SetSleep(nullptr);
    FakeClock::Uninstall();
  }
}

// A config.json that could not be read at the start is read again by the main loop's rounds;
// once it reads its time zone applies, and with another network id than the core started with
// the loop arms a new start, so that the cloud and the device network take the stored one.
TEST(VexaCoreConfigStartUpTest, TheMainLoopAppliesAConfigurationThatCouldNotBeReadAtTheStart) {
  DnsStandIn dns;
  ASSERT_TRUE(dns.Start(""));
  TestOptions options({dns.Option()});
  ASSERT_EQ(mkfifo(VEXACORE_CONFIG_FILE, 0600), 0);
  ASSERT_EQ(mkdir("certs", 0700), 0);  // not a first boot
  FakeClock::Install(1000000, 1767225600000ull);
  StateMachineWorker_SetSleep(NoSleep);
  auto quietly = [](const std::function<void()>& step) {
    CaptureStdout();
    step();
    fflush(stdout);
    CapturedStdout();
  };
  quietly([] { VexaCore_Init(nullptr); });
  ASSERT_TRUE(VexaCore_ConfigHeld());
  quietly([] { VexaCore_Work(); });
  EXPECT_EQ(g_VexaCore.rebootAt, 0u);
  ASSERT_EQ(unlink(VEXACORE_CONFIG_FILE), 0);
  ASSERT_TRUE(WriteTestFile(VEXACORE_CONFIG_FILE, std::string(R"({"network":")") + kNetwork +
                                                      R"(","rights":"r","timezone":{"TZ":"EST5EDT"}})"));
  FakeClock::SetMonotonic(VexaCore_ConfigRetryDue());
  quietly([] { VexaCore_Work(); });
  EXPECT_FALSE(VexaCore_ConfigHeld());
  EXPECT_STREQ(getenv("TZ"), "EST5EDT");
  EXPECT_EQ(std::string(ComValue_ToString(&g_VexaCore.network)), kNetwork);
  EXPECT_NE(g_VexaCore.rebootAt, 0u);
  EXPECT_EQ(g_VexaCore.rebootReason, VEXACORE_REBOOT_CONFIG_READ);
  quietly([] { VexaCore_Dispose(); });
  StateMachineWorker_SetSleep(nullptr);
  FakeClock::Uninstall();
}

}  // namespace
