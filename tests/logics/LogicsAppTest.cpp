/*
 * Builds applications from JSON documents written as text and checks what comes out: the result
 * code, the settings, the links between blocks, the pulses of the turns, the uuids a template
 * import writes and the display page. Most documents go through the fixture's Make, which parses
 * the text, calls LogicsApp_Initialize and keeps the application in apps_ until TearDown disposes
 * it. Times are passed in as plain numbers or come from FakeClock, so the tests do not wait. The
 * block types used as sources and sinks come from TestTypes and have to be registered before a
 * document names them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "core/StateMachineWorker.h"
#include "devices/Displays.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"
#include "tests/support/VirtualCloud.h"

namespace {

#define U1 "11111111-2222-4333-8444-555555555551"
#define U2 "11111111-2222-4333-8444-555555555552"
#define U3 "11111111-2222-4333-8444-555555555553"

// Owns the applications the tests create. A test that disposes one itself must also take its
// pointer out of apps_, or TearDown would dispose it a second time.
class LogicsAppTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    TestTypes::Register();
  }
  void TearDown() override {
    // The applications go before the worker, in the reverse of the order in which they were set
    // up.
    for (LogicsApp* a : apps_) LogicsApp_Dispose(a);
    StateMachineWorker_Dispose();
  }
  // LogicsApp_Initialize on a document text; the application is disposed at the end.
  int Make(const std::string& document, LogicsApp** out = nullptr) {
    JSONRef doc(json_loads(document.c_str(), 0, nullptr));
    // EXPECT is used because ASSERT works only in functions that return void. The message carries
    // the document, so a typing error in a test is not mistaken for a document that
    // LogicsApp_Initialize refused.
    EXPECT_TRUE(doc) << document;
    LogicsApp* app = nullptr;
    int r = LogicsApp_Initialize(nullptr, nullptr, doc.get(), nullptr, nullptr, &app);
    // When no application was made, nothing is kept for TearDown and the caller's pointer is set
    // to null.
    if (app) apps_.push_back(app);
    if (out) *out = app;
    return r;
  }
  static std::string Doc(const std::string& blocks, const std::string& file = "") {
    // The file text is put between "name" and "block", so unless it is empty it must end with a
    // comma, as "display":{"list":[1]}, does. The uuid is U1 each time, so two applications built
    // from Doc share one id, which the display test depends on.
    return R"j({"version":4,"file":{"uuid":")j" U1 R"j(","name":"main",)j" + file + R"j("block":[)j" + blocks + "]}}";
  }
  static std::string Block(int id, uint32_t type, const char* uuid, const std::string& rest = "") {
    // Further members are given without a leading comma, unlike the file text of Doc; the comma is
    // added here when there is something to add.
    return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid + "\"" +
           (rest.empty() ? "" : "," + rest) + "}";
  }
  // One entry for the "input" array of the block that reads: name is the input of that block,
  // while output and block say where the value comes from.
  static std::string Link(const char* type, const char* name, const char* output, int block) {
    return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
           "\",\"block\":" + std::to_string(block) + "}";
  }
  std::vector<LogicsApp*> apps_;
};

TEST_F(LogicsAppTest, DocumentsReadOrAreRefused) {
  struct Case {
    std::string document;
    int result;
  };
  // The version may be a number, a real such as 3.0 or a string such as "4". A version of 5 and a
  // missing one are refused with the same -3 as a missing "file", so the code alone does not tell
  // which member was at fault.
  const Case cases[] = {
      {Doc(""), 0},
      {R"j({"version":5,"file":{"block":[]}})j", -3},
      {R"j({"version":"4","file":{"block":[]}})j", 0},
      {R"j({"version":3.0,"file":{"block":[]}})j", 0},
      {R"j({"file":{"block":[]}})j", -3},
      {R"j({"version":4})j", -3},                             // no "file" at the top level
      {R"j({"version":4,"file":{}})j", -3},                   // enabled without blocks
      {R"j({"version":4,"file":{"enabled":false}})j", 0},     // disabled: blocks not needed
  };
  for (const Case& c : cases) EXPECT_EQ(Make(c.document), c.result) << c.document;
}

TEST_F(LogicsAppTest, SettingsOfTheFileObject) {
  LogicsApp* app = nullptr;
  ASSERT_EQ(Make(R"j({"version":4,"file":{"name":"n","pulseInterval":0.5,"storageInterval":10,"block":[]}})j", &app), 0);
  EXPECT_STREQ(app->name.str, "n");
  EXPECT_DOUBLE_EQ(app->pulseInterval, 0.5);
  EXPECT_DOUBLE_EQ(app->storageInterval, 10);
  EXPECT_TRUE(uuid_Validate(app->id.text));  // no "uuid": a random one
  // The second document leaves the settings out and so shows the defaults: a pulse interval of 1
  // and a storage interval of 60.
  LogicsApp* other = nullptr;
  ASSERT_EQ(Make(R"j({"version":4,"file":{"block":[]}})j", &other), 0);
  EXPECT_STRNE(app->id.text, other->id.text);
  EXPECT_STREQ(other->name.str, "NoName!");
  EXPECT_DOUBLE_EQ(other->pulseInterval, 1);
  EXPECT_DOUBLE_EQ(other->storageInterval, 60);
  EXPECT_STREQ(LogicsApp_GetFullName(app), "n");
}

TEST_F(LogicsAppTest, PulsesFallOnTheHalfSecondsWhateverTheTurnsTiming) {
  LogicsApp* app = nullptr;
  ASSERT_EQ(Make(R"j({"version":4,"file":{"pulseInterval":0.5,"block":[]}})j", &app), 0);
  struct Turn {
    double now;
    int pulse;
  };
  // A late turn (10.55) does not move the next pulse off 11.0; a first turn inside an interval
  // has its second pulse at the end of that interval.
  const Turn turns[] = {{10.0, 1},  {10.2, -1}, {10.49, -1}, {10.55, 2}, {10.9, -1},
                        {11.02, 3}, {13.0, 4},  {13.1, -1},  {13.49, -1}, {13.5, 5}};
  // The result is the number of the pulse, or -1 for a turn without one. Missed pulses are not
  // made up: between 11.02 and 13.0 the times 11.5, 12.0 and 12.5 pass without a turn, yet the
  // turn at 13.0 gives 4 and not a higher number. The pulse after it is due at 13.5, so 13.49
  // still gives -1.
  for (const Turn& t : turns) EXPECT_EQ(LogicsApp_NextPulse(app, t.now), t.pulse) << t.now;
  LogicsApp* late = nullptr;
  ASSERT_EQ(Make(R"j({"version":4,"file":{"pulseInterval":0.5,"block":[]}})j", &late), 0);
  // The first turn gives pulse 1 wherever it falls. The next one is due at 20.5, the end of the
  // half second that holds 20.3, and not half a second later at 20.8.
  EXPECT_EQ(LogicsApp_NextPulse(late, 20.3), 1);
  EXPECT_EQ(LogicsApp_NextPulse(late, 20.49), -1);
  EXPECT_EQ(LogicsApp_NextPulse(late, 20.5), 2);
}

// Goes through 54 combinations of source, sink and link type. A connection needs all three to
// agree, so just three of them connect.
TEST_F(LogicsAppTest, LinksConnectMatchingTypesOnly) {
  const struct {
    uint32_t source;
    const char* type;
  } sources[] = {{TestTypes::kBoolSource, "BOOL"}, {TestTypes::kDecSource, "DEC"}, {TestTypes::kStringSource, "STRING"}};
  const struct {
    uint32_t sink;
    const char* type;
  } sinks[] = {{TestTypes::kBoolSink, "BOOL"}, {TestTypes::kDecSink, "DEC"}, {TestTypes::kStringSink, "STRING"}};
  const char* linkTypes[] = {"BOOL", "DEC", "STRING", "CARRIER_LINE", "NETWORK_LINE", "bool"};
  for (auto& src : sources) {
    for (auto& dst : sinks) {
      for (const char* linkType : linkTypes) {
        SCOPED_TRACE(std::string(src.type) + " -> " + dst.type + " as " + linkType);
        LogicsApp* app = nullptr;
        // The document loads with result 0 even when the link does not fit: a mismatch costs the
        // connection and not the application.
        ASSERT_EQ(Make(Doc(Block(1, src.source, U1) + "," + Block(2, dst.sink, U2, "\"input\":[" + Link(linkType, "In", "Out", 1) + "]")), &app), 0);
        auto* sink = (TestTypes::Sink<uint8_t>*)LogicsApp_GetBlock(app, 2)->state;
        void* out = LogicsApp_GetBlock(app, 1)->state;  // the source's first field is its value
        // The comparison is exact, so the lower-case "bool" fits nothing, not even a BOOL source
        // with a BOOL sink.
        bool expect = strcmp(src.type, dst.type) == 0 && strcmp(linkType, src.type) == 0;
        // Comparing addresses shows that a connected input points straight at the source's value.
        // The sink therefore sees a new value without a copying step between the two blocks.
        EXPECT_EQ((void*)sink->in, expect ? out : nullptr);
      }
    }
  }
}

TEST_F(LogicsAppTest, LinkEdgeCases) {
  LogicsApp* app = nullptr;
  // Two blocks carry the id 1 and differ in their constant, so the value read through the link
  // tells which of them was chosen.
  std::string blocks = Block(1, TestTypes::kDecSource, U1, "\"constant\":{\"Value\":1}") + "," +
                       Block(1, TestTypes::kDecSource, U2, "\"constant\":{\"Value\":2}") + "," +
                       Block(3, TestTypes::kDecSink, U3,
                             "\"input\":[" + Link("DEC", "In", "Out", 1) + "]");
  ASSERT_EQ(Make(Doc(blocks), &app), 0);
  auto* sink = (TestTypes::Sink<double>*)LogicsApp_GetBlock(app, 3)->state;
  // ASSERT, because the next check reads through this pointer.
  ASSERT_NE(sink->in, nullptr);
  EXPECT_DOUBLE_EQ(*sink->in, 1);  // the first block with the id

  // Links are taken in the order of the array, and two may name the same input. A link to a
  // missing output sets the input to null, so it undoes a good link before it, while a good link
  // after it repairs the input.
  struct Case {
    std::string links;
    bool connected;
  };
  const Case cases[] = {
      {Link("DEC", "In", "Out", 9), false},                           // no such block: skipped
      {Link("DEC", "In", "Missing", 1), false},                       // no such output: logged, NULL
      {Link("DEC", "In", "Out", 1) + "," + Link("DEC", "In", "Missing", 1), false},  // the last decides
      {Link("DEC", "In", "Missing", 1) + "," + Link("DEC", "In", "Out", 1), true},
      {R"j({"type":"DEC","name":"In","output":"Out","block":"1"})j", false},  // "block" not a number
      {R"j({"type":"DEC","name":"In","output":"Out","block":1.7})j", true},   // truncated
  };
  // Each case gets an application of its own, so a connection made by one case cannot show up in
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.links);
    LogicsApp* a = nullptr;
    ASSERT_EQ(Make(Doc(Block(1, TestTypes::kDecSource, U1) + "," + Block(3, TestTypes::kDecSink, U3, "\"input\":[" + c.links + "]")), &a), 0);
    EXPECT_EQ(((TestTypes::Sink<double>*)LogicsApp_GetBlock(a, 3)->state)->in != nullptr, c.connected);
  }
}

TEST_F(LogicsAppTest, TheTurnWorksBlocksInOrderWithThePulse) {
  LogicsApp* app = nullptr;
  // Block 2 has a type that is not registered. It is dropped while the rest of the document loads,
  // and the result is still 0.
  ASSERT_EQ(Make(Doc(Block(1, TestTypes::kBoolSink, U1) + "," + Block(2, 9999, U2) + "," +
                     Block(3, TestTypes::kBoolSink, U3, "\"constant\":{\"Divider\":1}")),
                 &app),
            0);
  EXPECT_EQ(app->blocks.count, 2);  // the unknown type is left out
  // The turns come 0, 400, 800 and 1200 ms after the start. With the default interval of one
  // second, the first gives pulse 1 and the fourth pulse 2.
  for (int i = 0; i < 4; i++) {
    LogicsApp_Turn(app, FakeClock::Monotonic(), 10);
    FakeClock::Advance(400);
  }
  EXPECT_EQ(((TestTypes::Sink<uint8_t>*)LogicsApp_GetBlock(app, 1)->state)->pulses, (std::vector<int>{1, -1, -1, 2}));
  // With a Divider of 1 the block works on pulse turns alone, so the two turns with -1 do not
  // reach it, while block 1 without a Divider sees all four.
  EXPECT_EQ(((TestTypes::Sink<uint8_t>*)LogicsApp_GetBlock(app, 3)->state)->pulses, (std::vector<int>{1, 2}));
}

TEST_F(LogicsAppTest, ATemplateImportGivesNewUuidsAndEndsItself) {
  LogicsApp* app = nullptr;
  // The document is parsed here and not in Make, because the import changes the document itself
  // and the test has to look at it afterwards.
  JSONRef doc(json_loads((R"j({"version":4,"template":{"active":true,"uuid":"origin"},"file":{"uuid":")j" U1
                          R"j(","block":[)j" + Block(1, TestTypes::kBoolSink, U2) + "]}}")
                             .c_str(),
                         0, nullptr));
  ASSERT_EQ(LogicsApp_Initialize(nullptr, nullptr, doc.get(), nullptr, nullptr, &app), 0);
  // Make was not used, so the application is handed to TearDown by hand.
  apps_.push_back(app);
  EXPECT_STRNE(app->id.text, U1);
  json_t* file = json_object_get(doc.get(), "file");
  // The new uuid stands both in the application and in the document. If they differed, a document
  // saved after the import would bring the application back under another id.
  EXPECT_STREQ(json_string_value(json_object_get(file, "uuid")), app->id.text);
  const char* blockUuid = json_string_value(json_object_get(json_array_get(json_object_get(file, "block"), 0), "uuid"));
  EXPECT_STRNE(blockUuid, U2);
  EXPECT_STREQ(blockUuid, LogicsApp_GetBlock(app, 1)->id_uuid.text);
  // The import is marked as done in the document and in the application, so the flag no longer
  // asks for new uuids.
  EXPECT_TRUE(json_is_false(json_object_get(json_object_get(doc.get(), "template"), "active")));
  EXPECT_EQ(app->templateImport, 0);
}

TEST_F(LogicsAppTest, TheDisplayPageRegistersOnceAndARefusedOneWhenTheOtherPageIsGone) {
  VirtualCloud cloud;
  ASSERT_TRUE(cloud.Open());
  ASSERT_EQ(Displays_Initialize(&g_Displays, "Displays"), 0);
  struct Case {
    const char* display;
    bool registered;
  };
  // A page is registered when "list" has at least one entry. An empty list or a "display" object
  // without a list is no error: the application loads and simply has no page.
  const Case cases[] = {
      {R"j("display":{"list":[1]},)j", true},
      {R"j("display":{"list":[]},)j", false},
      {R"j("display":{},)j", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    LogicsApp* app = nullptr;
    ASSERT_EQ(Make(Doc("", c.display), &app), 0);
    // Registration happens while the application works, not in LogicsApp_Initialize, so the page
    // is looked for after two turns, one with a pulse and one without.
    LogicsApp_Work(app, 1, 1.0);
    LogicsApp_Work(app, -1, 1.1);
    EXPECT_EQ(app->displayRegistered, c.registered);
    EXPECT_EQ(Displays_GetDisplay(&g_Displays, U1) != nullptr, c.registered);
    if (c.registered) {
      json_t* d = Displays_GetDisplay(&g_Displays, U1);
      EXPECT_STREQ(json_string_value(json_object_get(d, "path")), "main");
      EXPECT_TRUE(json_is_false(json_object_get(d, "editable")));
      // A second application with the same uuid is refused while the first holds it, logged once.
      LogicsApp* twin = nullptr;
      // The twin loads with result 0 although its id is taken; the refusal shows when its turns
      // try to register the page.
      ASSERT_EQ(Make(Doc("", c.display), &twin), 0);
      CaptureStdout();
      for (int i = 0; i < 5; i++) LogicsApp_Work(twin, -1, 2.0 + i);
      std::string log = CapturedStdout();
      EXPECT_EQ(twin->displayRegistered, 0);
      EXPECT_NE(log.find("Displays_RegisterDisplay: 1"), std::string::npos) << log;
      // The first and the last place of the text are the same, so it was logged once although five
      // turns ran without success.
      EXPECT_EQ(log.find("Displays_RegisterDisplay: 1"), log.rfind("Displays_RegisterDisplay: 1"));
      LogicsApp_Dispose(app);
      // TearDown must not find the pointer again after the application is disposed.
      apps_.erase(std::find(apps_.begin(), apps_.end(), app));
      EXPECT_EQ(Displays_GetDisplay(&g_Displays, U1), nullptr);
      // Once the first page is gone, the twin's page takes its place on a later turn.
      LogicsApp_Work(twin, -1, 8.0);
      EXPECT_EQ(twin->displayRegistered, 1);
      EXPECT_NE(Displays_GetDisplay(&g_Displays, U1), nullptr);
      LogicsApp_Dispose(twin);
      apps_.erase(std::find(apps_.begin(), apps_.end(), twin));
      EXPECT_EQ(Displays_GetDisplay(&g_Displays, U1), nullptr);
    }
  }
  // These applications have to go while the displays and the cloud still exist. TearDown runs
  // after the local cloud is destroyed and would be too late; clearing the list keeps it from
  // disposing them twice.
  for (LogicsApp* a : apps_) LogicsApp_Dispose(a);
  apps_.clear();
  Displays_Dispose(&g_Displays);
  cloud.Close();
}

}  // namespace
