/*
 * Loads small Logics documents as LOGIC devices and checks how page inputs, page outputs and
 * inline pages connect to device points and to each other. App creates the device and returns the
 * application behind it; the tests then look at it from outside through Point and from inside
 * through State. Nothing moves until Turns advances the time, so a check made before it sees the
 * state right after loading. Every document uses the same device id, so a test that loads several
 * deletes the device between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "Libs/JSON/JSON.h"
#include "devices/VirtualPoint.h"
#include "logics/Logics.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/PageBlocks.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/Capture.h"
#include "tests/support/LogicsFixture.h"

namespace {

// A macro rather than a constant, so that it can be joined to the neighbouring string literals in
// the delete requests.
#define DEV "0c1d2e3f-4a5b-4c6d-8e7f-901234567890"

// The uuid of block `n`, 24 fixed characters and 12 digits. Tests use it to name a block in a
// "link": B(2) ends in 000000000002.
std::string B(int n) {
  char text[40];
  snprintf(text, sizeof(text), "11111111-2222-4333-8444-%012d", n);
  return text;
}

// `rest` holds further JSON members without a leading comma, such as "constant" or "input".
std::string Block(int id, int type, const std::string& rest = "") {
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + B(id) + "\"" +
         (rest.empty() ? "" : "," + rest) + "}";
}

std::string Link(const char* type, const char* name, const char* output, int block) {
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(block) + "}";
}

class PageBlocksTest : public VirtualManagerTest {
 protected:
  // The block types are registered before any document that uses them can be loaded.
  void SetUp() override {
    VirtualManagerTest::SetUp();
    TestTypes::Register();
    ASSERT_EQ(Logics_Initialize("Logics", &root_), 0);
  }
  void TearDown() override {
    Logics_Dispose(root_);
    VirtualManagerTest::TearDown();
  }
  // Returns null if the device wasn't created. The application is the device's handle, so tests
  // never dispose it themselves, and device_ always refers to the latest one.
  LogicsApp* App(const std::string& blocks) {
    std::string doc = std::string(R"j({"id":")j") + DEV + R"j(","name":"app","data":{"version":4,"file":{"uuid":")j" +
                      DEV + R"j(","block":[)j" + blocks + "]}}}";
    device_ = Create("LOGIC", doc);
    return device_ ? (LogicsApp*)device_->handle : nullptr;
  }
  // Null when the device has no point of that name, which tests use to show that none was made.
  VirtualPoint* Point(const char* name) {
    VirtualPoint* p = nullptr;
    return VirtualDevice_GetPoint(device_, name, &p) == 0 ? p : nullptr;
  }
  // Each turn is 0.1 s after the last, so ten make a second. now_ carries on between calls, which
  // keeps time moving forward within a test.
  void Turns(LogicsApp* app, int n) {
    for (int i = 0; i < n; i++) {
      now_ += 0.1;
      LogicsApp_Work(app, LogicsApp_NextPulse(app, now_), now_);
    }
  }
  // The cast is unchecked: S must be the state type of that block. Null if the id is unknown.
  template <typename S>
  S* State(LogicsApp* app, uint32_t id) {
    LogicsBlock* b = LogicsApp_GetBlock(app, id);
    return b ? (S*)b->state : nullptr;
  }
  Logics* root_ = nullptr;
  VirtualDevice* device_ = nullptr;
  double now_ = 100;
};

TEST_F(PageBlocksTest, ScopesThreeToFiveMakePointsOfTheDeclaredType) {
  struct Case {
    int type;
    int scope;
    int pointType;  // -1: no point
    int direction;
  };
  // Block types 2, 4 and 6 are inputs and give direction 0; 3, 5 and 7 are outputs and give 1. The
  // values -1, 0, 1, 2 and 7 stand for the scopes that make no point.
  const Case cases[] = {
      {4, 0, -1, 0}, {4, 1, -1, 0}, {4, 2, -1, 0}, {4, 3, 11, 0}, {4, 4, 11, 0}, {4, 5, 11, 0}, {4, 7, -1, 0},
      {4, -1, -1, 0}, {2, 3, 9, 0}, {6, 4, 12, 0}, {3, 3, 9, 1}, {5, 5, 11, 1}, {7, 3, 12, 1}, {7, 2, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " scope " << c.scope);
    LogicsApp* app = App(Block(1, c.type, "\"constant\":{\"Scope\":" + std::to_string(c.scope) +
                                               ",\"Name\":\"p\",\"Unit\":\"kW\",\"Description\":\"d\"}"));
    ASSERT_NE(app, nullptr);
    VirtualPoint* p = Point("p");
    EXPECT_EQ(p != nullptr, c.pointType >= 0);
    if (p) {
      EXPECT_EQ(p->value.type, c.pointType);
      EXPECT_EQ(p->direction, c.direction);
      if (c.pointType == 11) {
        EXPECT_STREQ(p->unit, "kW");
      }
    }
    // The next case uses the same device id and point name, so this device has to be gone first.
    ASSERT_EQ(Call("delete", R"j({"id":")j" DEV R"j("})j").code, 0);
  }
}

// No turn is run here: the pulse, the default and the start values must be on the points as soon
// as the device exists.
TEST_F(PageBlocksTest, APulseInputAndStartValuesReachThePoint) {
  App(Block(1, 2, R"j("constant":{"Scope":3,"Name":"bell","Pulse":true})j") + "," +
      Block(2, 4, R"j("constant":{"Scope":3,"Name":"dec","Value":2.5})j") + "," +
      Block(3, 6, R"j("constant":{"Scope":3,"Name":"text","Value":"hello"})j"));
  VirtualPoint* bell = Point("bell");
  ASSERT_NE(bell, nullptr);
  EXPECT_EQ(Text(bell->pulse), "BOOL(True)");
  EXPECT_EQ(Text(bell->defaultValue), "BOOL(False)");
  EXPECT_EQ(Text(Point("dec")->value), "DOUBLE(2.5000)");
  EXPECT_EQ(Text(Point("text")->value), "STRING(hello)");
}

TEST_F(PageBlocksTest, AnOutsideWriteReachesAScopeThreeInputOnItsNextTurn) {
  LogicsApp* app = App(Block(1, 4, R"j("constant":{"Scope":3,"Name":"in","Value":1})j") + "," +
                       Block(2, TestTypes::kDecSink, "\"input\":[" + Link("DEC", "In", "Value", 1) + "]"));
  auto* in = State<LogicsPageInput<double>>(app, 1);
  auto* sink = State<TestTypes::Sink<double>>(app, 2);
  ASSERT_NE(sink->in, nullptr);
  Turns(app, 1);
  EXPECT_DOUBLE_EQ(*sink->in, 1);  // the start value is adopted on the first turn
  ComValue v = Value("DOUBLE(7.5)");
  EXPECT_EQ(VirtualPoint_ReceivedValue(Point("in"), &v), 0);
  // The write has reached the point only; the block keeps 1 until its next turn takes over 7.5.
  EXPECT_DOUBLE_EQ(in->value, 1);
  Turns(app, 1);
  EXPECT_DOUBLE_EQ(in->value, 7.5);
  EXPECT_EQ(VirtualPoint_ReceivedValue(Point("in"), &v), 1);  // the same again changes nothing
}

TEST_F(PageBlocksTest, OutputsPublishOnlyWhatTheirInputCarries) {
  LogicsApp* app = App(Block(1, TestTypes::kDecSource, R"j("constant":{"Value":3.25})j") + "," +
                       Block(2, 5, R"j("constant":{"Scope":3,"Name":"out"},"input":[)j" + Link("DEC", "Value", "Out", 1) + "]") + "," +
                       Block(3, 5, R"j("constant":{"Scope":3,"Name":"idle"})j") + "," +
                       Block(4, 7, R"j("constant":{"Scope":3,"Name":"long"},"input":[)j" + Link("STRING", "Value", "Out", 5) + "]") + "," +
                       Block(5, TestTypes::kStringSource, "\"constant\":{\"Value\":\"" + std::string(200, 'x') + "\"}"));
  Turns(app, 2);
  EXPECT_EQ(Text(Point("out")->value), "DOUBLE(3.2500)");
  // With no input linked, the output leaves its point at the initial 0 and queues no report.
  EXPECT_EQ(Point("idle")->reportPending, 0);
  EXPECT_EQ(Text(Point("idle")->value), "DOUBLE(0.0000)");
  // The point's copy is cut to 128 characters, while the block keeps all 200.
  EXPECT_EQ(strlen(Point("long")->value.payload.STRING), 128u);
  EXPECT_EQ(strlen(State<LogicsPageOutput<wString>>(app, 4)->value.str), 200u);
}

TEST_F(PageBlocksTest, AScopeOneInputFollowsItsOutputBlockOrRaisesError) {
  struct Case {
    int outputType;
    const char* linkedTo;  // the "link" uuid
    bool error;
  };
  // Kept in a named string because the cases hold only its c_str() pointer.
  const std::string out = B(2);
  // In order: a BOOL output that matches, a DEC output that the BOOL input can't follow, and a
  // uuid that no block has.
  const Case cases[] = {{3, out.c_str(), false}, {5, out.c_str(), true}, {3, "99999999-2222-4333-8444-555555555555", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outputType);
    LogicsApp* app = App(Block(1, 2, std::string("\"constant\":{\"Scope\":1},\"link\":\"") + c.linkedTo + "\"") + "," +
                         Block(2, c.outputType, "") + "," +
                         Block(3, TestTypes::kBoolSink, "\"input\":[" + Link("BOOL", "In", "Value", 1) + "]") + "," +
                         Block(4, TestTypes::kBoolSink, "\"input\":[" + Link("BOOL", "In", "Error", 1) + "]"));
    auto* in = State<LogicsPageInput<uint8_t>>(app, 1);
    auto* sink = State<TestTypes::Sink<uint8_t>>(app, 3);
    auto* error = State<TestTypes::Sink<uint8_t>>(app, 4);
    // The link is settled while the document loads, so the error is already set without a turn.
    EXPECT_EQ(in->error, c.error);
    ASSERT_NE(sink->in, nullptr);
    ASSERT_NE(error->in, nullptr);
    EXPECT_EQ(*error->in, c.error);
    if (!c.error) {
      auto* output = State<LogicsPageOutput<uint8_t>>(app, 2);
      EXPECT_EQ(sink->in, &output->value);  // the consumer reads the output block directly
    } else {
      // On an error the consumer reads the input's own value, which stays 0, so its pointer is
      // still valid.
      EXPECT_EQ(sink->in, &in->value);
      EXPECT_EQ(*sink->in, 0);
    }
    ASSERT_EQ(Call("delete", R"j({"id":")j" DEV R"j("})j").code, 0);
  }
  // A scope-1 input that no consumer links never searches and raises nothing.
  LogicsApp* lone = App(Block(1, 2, R"j("constant":{"Scope":1},"link":"99999999-2222-4333-8444-555555555555")j"));
  EXPECT_EQ(State<LogicsPageInput<uint8_t>>(lone, 1)->error, 0);
}

TEST_F(PageBlocksTest, ASecondPointOfTheSameNameIsNotMade) {
  App(Block(1, 4, R"j("constant":{"Scope":3,"Name":"twin"})j") + "," + Block(2, 5, R"j("constant":{"Scope":3,"Name":"twin"})j"));
  EXPECT_EQ(device_->points.count, 1);
  // Direction 0 shows that the point belongs to the input, which comes first in the document.
  EXPECT_EQ(Point("twin")->direction, 0);
}

// The page: an input "in" passed straight to an output "out".
std::string Page(const char* version = "4") {
  return std::string(R"j("pageData":{"version":)j") + version + R"j(,"block":[)j" +
         Block(1, 2, R"j("constant":{"Name":"in"})j") + "," +
         Block(2, 3, R"j("constant":{"Name":"out"},"input":[)j" + Link("BOOL", "Value", "Value", 1) + "]") + "," +
         Block(3, 2, R"j("constant":{"Scope":3,"Name":"nested"})j") + "]}";
}

TEST_F(PageBlocksTest, AnInlinePageIsBuiltLinkedDisabledAndBuiltAgain) {
  LogicsApp* app = App(Block(1, TestTypes::kBoolSource, R"j("constant":{"Value":true})j") + "," +
                       Block(4, TestTypes::kBoolSource, R"j("constant":{"Value":true})j") + "," +
                       Block(2, 0, "\"constant\":{\"Name\":\"page\"}," + Page() + ",\"input\":[" +
                                       Link("BOOL", "in", "Out", 1) + "," + Link("BOOL", "PageEnable", "Out", 4) + "]") +
                       "," + Block(3, TestTypes::kBoolSink, "\"input\":[" + Link("BOOL", "In", "out", 2) + "]"));
  auto* page = State<LogicsInlinePage>(app, 2);
  auto* sink = State<TestTypes::Sink<uint8_t>>(app, 3);
  auto* enable = State<TestTypes::Source<uint8_t>>(app, 4);
  EXPECT_EQ(sink->in, nullptr);  // the page does not exist before its first turn
  Turns(app, 2);
  ASSERT_NE(page->page, nullptr);
  EXPECT_EQ(page->pageError, 0);
  ASSERT_NE(sink->in, nullptr);
  EXPECT_EQ(*sink->in, 1);
  // Neither the application's file nor the page data has a name of its own, and the "page" in the
  // block's constant isn't used for it.
  EXPECT_STREQ(LogicsApp_GetFullName(page->page), "NoName!/NoName!");
  EXPECT_EQ(device_->points.count, 0);  // a page has no device: its scope-3 input makes no point

  // Switches the page off through PageEnable. The sink's pointer must be cleared along with the
  // page, since it led into an output that no longer exists.
  enable->out = 0;
  Turns(app, 1);
  EXPECT_EQ(page->page, nullptr);
  EXPECT_EQ(sink->in, nullptr);  // unlinked with the page
  enable->out = 1;
  Turns(app, 2);
  ASSERT_NE(page->page, nullptr);
  ASSERT_NE(sink->in, nullptr);
  EXPECT_EQ(*sink->in, 1);
}

TEST_F(PageBlocksTest, APageThatDoesNotLoadIsRetriedOncePerPulseAndLoggedOnce) {
  LogicsApp* app = App(Block(2, 0, Page("9")));
  auto* page = State<LogicsInlinePage>(app, 2);
  // Capture starts after the document is loaded, so only messages from the turns are counted.
  CaptureStdout();
  for (int i = 0; i < 30; i++) Turns(app, 1);  // 3 s of turns, 3 pulses
  std::string log = CapturedStdout();
  EXPECT_EQ(page->pageError, 1);
  EXPECT_EQ(page->page, nullptr);
  size_t runs = 0;
  for (size_t at = log.find("did not load"); at != std::string::npos; at = log.find("did not load", at + 1)) runs++;
  EXPECT_EQ(runs, 1u);
  // Equal first and last positions mean the text occurs at most once; both are npos if it is
  // absent.
  EXPECT_EQ(log.find("Failed to read Logics application"), log.rfind("Failed to read Logics application"));
}

}  // namespace
