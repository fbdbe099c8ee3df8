#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <sys/stat.h>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualPoint.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VirtualFakes.h"

namespace {

const char kId[] = "0c1d2e3f-4a5b-4c6d-8e7f-901234567890";
const char kControllerId[] = "50469327-0000-0000-0000-c5d8fd31c66c";

std::string DocPath(const char* id, const char* key = "FAKE") { return std::string("virtual/") + id + "." + key; }
std::string SavePath(const char* id) { return std::string("virtual/") + id + ".save"; }

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The document a module hands in: an input and an output point built by the fake model.
std::string Document(const char* id, const char* data = nullptr) {
  return std::string(R"j({"id":")j") + id + R"j(","name":"dev","data":)j" +
         (data ? data
               : R"j({"points":[{"name":"Out","type":1},{"name":"Output","type":1},)j"
                 R"j({"name":"o","direction":1,"type":1}]})j") +
         "}";
}

JSONRef FileJSON(const std::string& path) { return JSONRef(json_loads(ReadTestFile(path).c_str(), 0, nullptr)); }

std::string Dump(json_t* value) { return JSONText(value, JSON_COMPACT | JSON_SORT_KEYS).c_str(); }

class VirtualDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    File_SetDeviceIdText(kControllerId);
    Folder_Create("virtual");
  }
  void TearDown() override {
    for (VirtualDevice*& d : devices_) VirtualDevice_DisposePtr(&d);
    File_SetDeviceIdText(nullptr);
  }
  // A device from a document text, kept for the router and freed at the end.
  VirtualDevice* Make(const std::string& document, int expect = 0) {
    JSONRef doc(json_loads(document.c_str(), 0, nullptr));
    EXPECT_TRUE(doc) << document;
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualDevice_InitializePtr(&model_.model, doc.get(), &device), expect);
    if (device) {
      devices_.push_back(device);
      router_.devices.push_back(device);
    }
    return device;
  }
  void Release(VirtualDevice* device) {
    std::erase(router_.devices, device);
    for (VirtualDevice*& d : devices_)
      if (d == device) VirtualDevice_DisposePtr(&d);
  }
  VirtualPoint* Point(VirtualDevice* device, const char* name) {
    VirtualPoint* p = nullptr;
    EXPECT_EQ(VirtualDevice_GetPoint(device, name, &p), 0) << name;
    return p;
  }
  // Makes every write of the file fail: its temporary file's name is taken by a folder.
  static void BlockWrites(const std::string& path) { ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0); }
  static void UnblockWrites(const std::string& path) { rmdir((path + ".tmp").c_str()); }

  FakeModel model_;
  RecordingRouter router_;
  std::vector<VirtualDevice*> devices_;
};

TEST_F(VirtualDeviceTest, NewDeviceWritesItsDocumentAtOnce) {
  VirtualDevice* d = Make(Document(kId, "{}"));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->id.text, kId);
  JSONRef file = FileJSON(DocPath(kId));
  ASSERT_TRUE(file);
  EXPECT_EQ(Dump(json_object_get(file.get(), "values")), "{}");
  EXPECT_EQ(Dump(json_object_get(file.get(), "connections")), "[]");
  EXPECT_EQ(Dump(json_object_get(file.get(), "data")), "{}");
  ASSERT_EQ(model_.calls.size(), 1u);
  EXPECT_EQ(model_.calls[0], std::string("create ") + kId + " {}");
  // Indentation 1: one member per line.
  EXPECT_NE(ReadTestFile(DocPath(kId)).find("\n \"id\""), std::string::npos);
}

TEST_F(VirtualDeviceTest, RestartRestoresInputValuesAndConnections) {
  std::string other = std::string("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  VirtualDevice* d = Make(Document(kId));
  ComValue v = Value("UI8(7)");
  EXPECT_EQ(VirtualPoint_ReceivedValue(Point(d, "Out"), &v), 0);
  EXPECT_EQ(VirtualDevice_ConnectPoint(d, "Output", (other + ".x").c_str()), 0);
  EXPECT_EQ(VirtualDevice_ConnectPoint(d, "o", (other + ".y").c_str()), 0);
  EXPECT_EQ(VirtualDevice_ConnectPoint(d, "missing", (other + ".y").c_str()), -1);
  EXPECT_EQ(VirtualDevice_SaveFile(d), 0);
  EXPECT_EQ(Point(d, "Out")->changed, 0);
  Release(d);

  // The module comes back with other data: the file's "data" is not read back.
  VirtualDevice* again = Make(Document(kId,
                                       R"j({"points":[{"name":"Output","type":1},{"name":"Out","type":1},)j"
                                       R"j({"name":"o","direction":1,"type":1}],"v":2})j"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Text(Point(again, "Out")->value), "UI8(7)");
  EXPECT_EQ(Text(Point(again, "Output")->value), "UI8(0)");
  EXPECT_STREQ(Point(again, "Output")->connections[0], (other + ".x").c_str());
  EXPECT_EQ(Point(again, "Out")->connected, 0);  // "Output>..." is not "Out"
  EXPECT_STREQ(Point(again, "o")->connections[0], (other + ".y").c_str());
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(again->document, "data"), "v")), 2);
  // Outputs keep no stored value.
  JSONRef file = FileJSON(DocPath(kId));
  EXPECT_EQ(Dump(json_object_get(file.get(), "values")), R"j({"Out":"UI8(7)","Output":"UI8(0)"})j");
}

TEST_F(VirtualDeviceTest, PointLookupByNameOrConnectionEntry) {
  VirtualDevice* d = Make(Document(kId));
  struct Case {
    const char* text;
    const char* found;  // none: not found
  };
  const Case cases[] = {
      {"Out", "Out"},         {"Output", "Output"},  {"Out>x.y", "Out"}, {"Output>x.y>z", "Output"},
      {"Outp", nullptr},      {"", nullptr},         {">x.y", nullptr},  {"o", "o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VirtualPoint* p = nullptr;
    EXPECT_EQ(VirtualDevice_GetPoint(d, c.text, &p), c.found ? 0 : 1);
    if (c.found) {
      EXPECT_STREQ(p->name, c.found);
    }
  }
}

TEST_F(VirtualDeviceTest, CreateAndDestroyPoints) {
  VirtualDevice* d = Make(Document(kId, "{}"));
  // No "name": refused, and the description is released (the leak check sees it).
  EXPECT_EQ(VirtualDevice_CreatePoint(d, json_pack("{s:i}", "type", 1), nullptr), -1);
  VirtualPoint* p = nullptr;
  EXPECT_EQ(VirtualDevice_CreatePoint(d, json_pack("{s:s,s:i}", "name", "n", "type", 1), &p), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(d->points.count, 1);
  EXPECT_EQ(VirtualDevice_DestroyPoint(d, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(d->points.count, 0);
  EXPECT_EQ(VirtualDevice_DestroyPoint(d, &p), -1);
  EXPECT_EQ(VirtualDevice_DestroyPoint(d, nullptr), -1);
}

TEST_F(VirtualDeviceTest, ChangesReachTheFileOncePerTenSeconds) {
  VirtualDevice* d = Make(Document(kId));
  VirtualPoint* in = Point(d, "Out");
  std::set<std::string> versions{ReadTestFile(DocPath(kId))};
  for (int second = 1; second <= 30; second++) {
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_UI8;
    v.payload.UI8 = (uint8_t)second;
    VirtualPoint_ReceivedValue(in, &v);
    for (int i = 0; i < 10; i++) {
      FakeClock::Advance(100);
      VirtualDevice_Work(d, FakeClock::Monotonic());
      versions.insert(ReadTestFile(DocPath(kId)));
    }
  }
  // Written at creation, then once per 10 s: at 10, 20 and 30 s.
  EXPECT_EQ(versions.size(), 4u);
  EXPECT_NE(ReadTestFile(DocPath(kId)).find("UI8(30)"), std::string::npos);
}

TEST_F(VirtualDeviceTest, FailedSaveIsRetriedAfterTheSpacingNotOnEveryTurn) {
  VirtualDevice* d = Make(Document(kId));
  BlockWrites(DocPath(kId));
  ComValue v = Value("UI8(1)");
  VirtualPoint_ReceivedValue(Point(d, "Out"), &v);
  CaptureStdout();
  for (int i = 0; i < 250; i++) {  // 25 s of turns
    FakeClock::Advance(100);
    VirtualDevice_Work(d, FakeClock::Monotonic());
  }
  std::string log = CapturedStdout();
  size_t tries = 0;
  for (size_t at = log.find("jansson_dump_file:"); at != std::string::npos; at = log.find("jansson_dump_file:", at + 1))
    tries++;
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(Point(d, "Out")->changed, 1);
  UnblockWrites(DocPath(kId));
  for (int i = 0; i < 100; i++) {
    FakeClock::Advance(100);
    VirtualDevice_Work(d, FakeClock::Monotonic());
  }
  EXPECT_EQ(Point(d, "Out")->changed, 0);
  EXPECT_NE(ReadTestFile(DocPath(kId)).find("UI8(1)"), std::string::npos);
}

TEST_F(VirtualDeviceTest, CorruptDocumentIsKeptAsBadBeforeItIsReplaced) {
  ASSERT_TRUE(WriteTestFile(DocPath(kId), "{\"values\": {\"Out\": "));
  VirtualDevice* d = Make(Document(kId));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ReadTestFile(DocPath(kId) + ".bad"), "{\"values\": {\"Out\": ");
  EXPECT_TRUE(FileJSON(DocPath(kId)));
}

TEST_F(VirtualDeviceTest, DeviceWhoseCreateFailsLeavesNoFileItWrote) {
  model_.createResult = -9;
  EXPECT_EQ(Make(Document(kId), -2), nullptr);
  EXPECT_FALSE(Exists(DocPath(kId)));
  // A file that was there before stays.
  ASSERT_TRUE(WriteTestFile(DocPath(kId), "{\"values\":{}}"));
  EXPECT_EQ(Make(Document(kId), -2), nullptr);
  EXPECT_TRUE(Exists(DocPath(kId)));
  // A document that cannot be written: -2 without calling the model.
  std::remove(DocPath(kId).c_str());
  BlockWrites(DocPath(kId));
  model_.calls.clear();
  EXPECT_EQ(Make(Document(kId), -2), nullptr);
  EXPECT_TRUE(model_.calls.empty());
}

TEST_F(VirtualDeviceTest, StageGetCommitGet) {
  VirtualDevice* d = Make(Document(kId, R"j({"points":[{"name":"a","type":1}]})j"));
  JSONRef before(VirtualDevice_GetData(d));
  EXPECT_EQ(Dump(before.get()), R"j({"commited":true,"points":[{"name":"a","type":1}]})j");

  JSONRef staged(json_loads(R"j({"points":[{"name":"b","type":1}]})j", 0, nullptr));
  EXPECT_EQ(VirtualDevice_SetData(d, staged.get()), 0);
  EXPECT_EQ(Dump(json_object_get(d->document, "data")), R"j({"points":[{"name":"a","type":1}]})j");
  JSONRef pending(VirtualDevice_GetData(d));
  EXPECT_EQ(Dump(pending.get()), R"j({"commited":false,"points":[{"name":"b","type":1}]})j");

  model_.calls.clear();
  EXPECT_EQ(VirtualDevice_CommitData(d), 0);
  ASSERT_EQ(model_.calls.size(), 2u);
  EXPECT_EQ(model_.calls[0], std::string("destroy ") + kId);
  EXPECT_EQ(model_.calls[1].rfind("create ", 0), 0u);
  EXPECT_FALSE(Exists(SavePath(kId)));
  Point(d, "b");
  EXPECT_EQ(d->points.count, 1);
  JSONRef after(VirtualDevice_GetData(d));
  EXPECT_EQ(Dump(after.get()), R"j({"commited":true,"points":[{"name":"b","type":1}]})j");
  EXPECT_EQ(Dump(json_object_get(FileJSON(DocPath(kId)).get(), "data")), R"j({"points":[{"name":"b","type":1}]})j");
  EXPECT_EQ(VirtualDevice_CommitData(d), -1);  // nothing staged any more
}

TEST_F(VirtualDeviceTest, CommitFailuresKeepTheOldDataAndTheStagedFile) {
  struct Case {
    const char* what;
    int result;
    bool stagedStays;
  };
  const Case cases[] = {
      {"destroy fails", -3, true},
      {"create fails", -4, true},
      {"save fails", -5, true},
      {"staged file unreadable", -2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeModel model;
    JSONRef doc(json_loads(Document(kId, R"j({"points":[{"name":"a","type":1}]})j").c_str(), 0, nullptr));
    VirtualDevice* d = nullptr;
    ASSERT_EQ(VirtualDevice_InitializePtr(&model.model, doc.get(), &d), 0);
    if (std::string(c.what) == "staged file unreadable") {
      ASSERT_TRUE(WriteTestFile(SavePath(kId), "{not json"));
    } else {
      JSONRef staged(json_loads(R"j({"points":[{"name":"b","type":1}]})j", 0, nullptr));
      ASSERT_EQ(VirtualDevice_SetData(d, staged.get()), 0);
    }
    if (c.result == -3) model.destroyResult = -1;
    if (c.result == -4) model.failCreateAt = 2;  // the commit's create; the restore succeeds
    if (c.result == -5) BlockWrites(DocPath(kId));
    model.calls.clear();
    EXPECT_EQ(VirtualDevice_CommitData(d), c.result);
    EXPECT_EQ(Exists(SavePath(kId)), c.stagedStays);
    EXPECT_EQ(Dump(json_object_get(d->document, "data")), R"j({"points":[{"name":"a","type":1}]})j");
    if (c.result == -4 || c.result == -5) {
      // The model object was rebuilt from the old data.
      EXPECT_EQ(d->points.count, 1);
      VirtualPoint* a = nullptr;
      EXPECT_EQ(VirtualDevice_GetPoint(d, "a", &a), 0);
      EXPECT_NE(model.calls.back().find("\"a\""), std::string::npos);
    }
    UnblockWrites(DocPath(kId));
    VirtualDevice_DisposePtr(&d);
    std::remove(SavePath(kId).c_str());
    std::remove(DocPath(kId).c_str());
  }
}

TEST_F(VirtualDeviceTest, UnreadableStagedFileIsDroppedByGet) {
  VirtualDevice* d = Make(Document(kId, R"j({"k":1})j"));
  ASSERT_TRUE(WriteTestFile(SavePath(kId), "[1,"));
  JSONRef data(VirtualDevice_GetData(d));
  EXPECT_EQ(Dump(data.get()), R"j({"commited":true,"k":1})j");
  EXPECT_FALSE(Exists(SavePath(kId)));
  // No "data" at all: nothing to show.
  VirtualDevice* bare = Make(R"j({"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})j");
  EXPECT_EQ(VirtualDevice_GetData(bare), nullptr);
}

TEST_F(VirtualDeviceTest, ControllerNamedDeviceDropsItsStagedFileButKeepsItsDocument) {
  VirtualDevice* io = Make(Document(kControllerId, R"j({"k":1})j"));
  JSONRef staged(json_loads(R"j({"k":2})j", 0, nullptr));
  ASSERT_EQ(VirtualDevice_SetData(io, staged.get()), 0);
  EXPECT_EQ(VirtualDevice_CommitData(io), 0);
  EXPECT_FALSE(Exists(SavePath(kControllerId)));
  JSONRef data(VirtualDevice_GetData(io));
  EXPECT_EQ(Dump(data.get()), R"j({"commited":true,"k":2})j");
  // Every other removal keeps protecting the controller's files.
  EXPECT_EQ(VirtualDevice_Delete(io), -1);
  EXPECT_TRUE(Exists(DocPath(kControllerId)));

  VirtualDevice* other = Make(Document(kId, "{}"));
  EXPECT_EQ(VirtualDevice_Delete(other), 0);
  EXPECT_FALSE(Exists(DocPath(kId)));
  EXPECT_EQ(VirtualDevice_Delete(other), -1);
}

TEST(VirtualFileRemoveTest, ServesSafeNamesInTheVirtualFolderOnly) {
  Folder_Create("virtual");
  File_SetDeviceIdText(kControllerId);
  const std::string own = std::string("virtual/") + kControllerId + ".save";
  ASSERT_TRUE(WriteTestFile(own, "{}"));
  ASSERT_TRUE(WriteTestFile("keep", "x"));
  ASSERT_TRUE(WriteTestFile(std::string(kControllerId) + ".pwd", "x"));
  struct Case {
    std::string path;
    int result;
  };
  const Case cases[] = {
      {"keep", -1},
      {"virtual/../keep", -1},
      {"virtual/sub/x", -1},
      {std::string("virtual/../") + kControllerId + ".pwd", -1},
      {"virtual/", -1},
      {"virtual/missing.save", -1},
      {own, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(File_RemoveVirtual(c.path.c_str()), c.result) << c.path;
  EXPECT_EQ(File_RemoveVirtual(nullptr), -1);
  EXPECT_FALSE(Exists(own));
  EXPECT_TRUE(Exists("keep"));
  File_SetDeviceIdText(nullptr);
}

}  // namespace
