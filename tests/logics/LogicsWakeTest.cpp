// Applications that turn only when a turn can change something show the same outputs as the
// same application turned on every engine tick: each case runs one document twice under one
// driven clock, once turned on every tick and once only when it is due or woken, feeds both the
// same input changes, and compares what their page output blocks hold after every tick.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/wString.h"
#include "core/StateMachineWorker.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"

namespace {

// Tick length in ms: the step of the driven clock, and the last argument of every LogicsApp_Turn
// call.
constexpr uint64_t kTick = 10;
// With the loop bound inclusive, a run makes 12000 / 10 + 1 = 1201 ticks. The last scripted change
// at 10400 leaves 1600 ms in which its effects can still run out.
constexpr uint64_t kRunMs = 12000;

// Blocks 1 to 3 are the inputs every case may read: a trigger and a reset (BOOL "Out") and a
// number (DEC "Out"), which the script below changes from outside the turns.
struct Change {
  uint64_t at;  // ms after the start; most fall between two ticks
  // Id of the source block to write, 1 to 3.
  int source;
  // For the two BOOL sources any non-zero value counts as on; the DEC source takes it as it is.
  double value;
};
// Entries must stay in ascending time, because the test walks them with one cursor that stops at
// the first entry still ahead of the clock. A change takes effect on the first tick at or after
// its time: 55 is applied at tick 60. The pair 4100 and 4103 lands on ticks 4100 and 4110, so
// block 1 is off for exactly one tick.
const Change kScript[] = {
    {55, 1, 1},    {303, 3, 5},   {1234, 1, 0}, {1502, 1, 1}, {1707, 2, 1}, {1801, 2, 0}, {2003, 1, 0},
    {2505, 3, 0.25}, {4005, 1, 1}, {4100, 1, 0}, {4103, 1, 1}, {6007, 3, -2}, {9001, 1, 0}, {10400, 1, 1},
};

// One input element: the consumer's input `name` reads `output` of the block with id `block`. The
// strings go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string Link(const char* type, const char* name, const char* output, int block) {
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(block) + "}";
}
// A block element; "%A" in the uuid is replaced by the application's number.
std::string Block(int id, int type, const std::string& constants, const std::vector<std::string>& links = {}) {
  std::string inputs;
  for (const std::string& l : links) inputs += (inputs.empty() ? "" : ",") + l;
  char uuid[40];
  snprintf(uuid, sizeof(uuid), "5a6b7c8d-9e0f-4a1b-8c2d-%%A%011d", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid +
         "\",\"constant\":" + constants + ",\"input\":[" + inputs + "]}";
}
// BoolOut, DecOut and StringOut make the block types 3, 5 and 7, the only ones Outputs prints. A
// value that no such block reads takes no part in the comparison.
std::string BoolOut(int id, int from, const char* output) {
  return Block(id, 3, "{}", {Link("BOOL", "Value", output, from)});
}
std::string DecOut(int id, int from, const char* output) {
  return Block(id, 5, "{}", {Link("DEC", "Value", output, from)});
}
std::string StringOut(int id, int from, const char* output) {
  return Block(id, 7, "{}", {Link("STRING", "Value", output, from)});
}
// Block 10 is the timer, enabled by source 1 and reset by source 2, with its state shown by block
// 50. With timeShown, block 51 also reads the remaining time, which changes on every tick while it
// runs, so such a case can't be expected to sleep.
std::string Timer(int type, double time, bool timeShown) {
  std::string blocks = Block(10, 601, "{\"Type\":" + std::to_string(type) + ",\"Time\":" + std::to_string(time) + "}",
                             {Link("BOOL", "Enabled", "Out", 1), Link("BOOL", "Reset", "Out", 2)}) +
                       "," + BoolOut(50, 10, "Active");
  if (timeShown) blocks += "," + DecOut(51, 10, "Time");
  return blocks;
}

// An inline page whose off-delay timer follows the page input "in" into the page output "out".
std::string InlineTimer() {
  // The page has its own id space: its blocks 1 to 3 are unrelated to the sources 1 to 3 of the
  // application around it.
  std::string page = Block(1, 2, "{\"Scope\":0,\"Name\":\"in\"}") + "," +
                     Block(2, 601, "{\"Type\":4,\"Time\":1.5}", {Link("BOOL", "Enabled", "Value", 1)}) + "," +
                     Block(3, 3, "{\"Name\":\"out\"}", {Link("BOOL", "Value", "Active", 2)});
  // Fills in the page's uuids before Make sees them. Make would otherwise put 1 or 2 there, and
  // page block 1 would get the same uuid as source block 1. The search restarts from the front
  // each time and ends because "-9" brings in no new "%A".
  for (size_t at; (at = page.find("-%A")) != std::string::npos;) page.replace(at, 3, "-9");
  std::string element = Block(10, 0, "{}", {Link("BOOL", "in", "Out", 1)});
  // Inserts pageData just before the element's closing brace. The element's own uuid keeps its
  // "%A" for Make to replace.
  element.insert(element.size() - 1, ",\"pageData\":{\"version\":4,\"name\":\"p\",\"block\":[" + page + "]}");
  return element + "," + BoolOut(50, 10, "out");
}

// One document to run in both modes. The outputs are compared for every case; `sleeps` only adds
// the limit on the number of turns.
struct Case {
  // Also becomes the test's name through CaseName, so two names must still differ once their
  // punctuation is turned into underscores.
  const char* name;
  // Block elements joined by commas, with no comma at either end, since Make puts its own in
  // front. Ids 1 to 3 are taken.
  std::string blocks;  // after the three inputs
  bool sleeps;         // it needs far fewer turns than the ticks
};

// Sets up the clock, the worker and the block types, and offers helpers to build an application,
// change a source and read the outputs. Applications are kept in apps_, so they are disposed even
// when an assertion ends a test early.
class LogicsWakeTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    FakeClock::Install();
    StateMachineWorker_Initialize();
    TestTypes::Register();
    Folder_CreateRecursive(LOGICSAPP_STORAGE_FOLDER);  // blocks that keep storage write it
    // The inputs change only from outside, as points and channels do.
    LogicsBlock_RegisterTestType(TestTypes::kBoolSource, "TestBoolSource", TestTypes::Source<uint8_t>::Initialize,
                                 LOGICS_WAKE_STEADY);
    LogicsBlock_RegisterTestType(TestTypes::kDecSource, "TestDecSource", TestTypes::Source<double>::Initialize,
                                 LOGICS_WAKE_STEADY);
  }
  // apps_ still holds entries here only if an ASSERT left the test body, which otherwise disposes
  // and clears them after each phase. The applications go before the worker that SetUp started
  // ahead of them.
  void TearDown() override {
    for (LogicsApp* a : apps_) LogicsApp_Dispose(a);
    // Runs the shared registration again, so that the LOGICS_WAKE_STEADY registrations made in
    // SetUp aren't what a later test starts from.
    TestTypes::Register();
    StateMachineWorker_Dispose();
  }
  // Builds application `n` with the three sources in front of the case's blocks. `n` must be a
  // single digit to keep the uuids at their length, and must differ between applications that live
  // at the same time. The literal types 9001 and 9002 have to agree with kBoolSource and
  // kDecSource, because Set chooses its cast by the block's type. Returns null if loading failed,
  // which the caller must check.
  LogicsApp* Make(int n, const std::string& blocks) {
    std::string all = Block(1, 9001, "{}") + "," + Block(2, 9001, "{}") + "," + Block(3, 9002, "{}") + "," + blocks;
    for (size_t at; (at = all.find("%A")) != std::string::npos;) all.replace(at, 2, std::to_string(n));
    std::string doc = R"j({"version":4,"file":{"uuid":"5a6b7c8d-9e0f-4a1b-8c2d-00000000000)j" + std::to_string(n) +
                      R"j(","block":[)j" + all + "]}}";
    JSONRef json(json_loads(doc.c_str(), 0, nullptr));
    EXPECT_TRUE(json) << doc;
    LogicsApp* app = nullptr;
    EXPECT_EQ(LogicsApp_Initialize(nullptr, nullptr, json.get(), nullptr, nullptr, &app), 0);
    if (app) apps_.push_back(app);
    return app;
  }
  // Writes straight into the source's state, which tells the application nothing: one that isn't
  // turned on every tick needs LogicsApp_Wake afterwards. `source` must be the id of a source
  // block, as the state is cast without a further check.
  static void Set(LogicsApp* app, int source, double value) {
    LogicsBlock* block = LogicsApp_GetBlock(app, (uint32_t)source);
    if (block->type == TestTypes::kDecSource) ((TestTypes::Source<double>*)block->state)->out = value;
    else ((TestTypes::Source<uint8_t>*)block->state)->out = value != 0 ? 1 : 0;
  }
  // What every page output block of the application holds, as one line.
  static std::string Outputs(LogicsApp* app) {
    std::string line;
    for (LinkedListNode* n = app->blocks.first; n; n = n->next) {
      auto* block = (LogicsBlock*)n->item;
      void* value = nullptr;
      // Emptied for each block, so a block of another type, or one without the output, adds
      // nothing to the line.
      char text[64] = "";
      if (block->type == 3 && LogicsBlock_GetOutput(block, "BOOL", "Value", &value))
        snprintf(text, sizeof(text), " %u=%u", block->id, *(uint8_t*)value);
      else if (block->type == 5 && LogicsBlock_GetOutput(block, "DEC", "Value", &value))
        snprintf(text, sizeof(text), " %u=%.6f", block->id, *(double*)value);
      else if (block->type == 7 && LogicsBlock_GetOutput(block, "STRING", "Value", &value))
        snprintf(text, sizeof(text), " %u=%.40s", block->id, ((wString*)value)->str ? ((wString*)value)->str : "");
      line += text;
    }
    return line;
  }
  std::vector<LogicsApp*> apps_;
};

// Runs both applications in lockstep: on each tick the due changes go to both, the clocks move,
// the ticked one turns, the woken one turns only if it is due, and then their output lines must
// match. Comparing on every tick also catches a change that arrives late but settles to the right
// value.
TEST_P(LogicsWakeTest, OutputsEqualThoseOfTheTickedEngineAtEveryTick) {
  const Case& c = GetParam();
  // The ticks fall on the pulses' whole seconds, and 7 ms after them.
  for (uint64_t phase : {0u, 7u}) {
    SCOPED_TRACE(phase);
    // Rounds down to a whole second and then moves on by one, so the clock never runs backwards
    // between phases. From 12345 the first phase starts at 13000 and ends at 25000, and the second
    // starts at 26007. There a pulse due at 27000 falls between the ticks 26997 and 27007.
    FakeClock::SetMonotonic(FakeClock::Monotonic() / 1000 * 1000 + 1000 + phase);
    LogicsApp* ticked = Make(1, c.blocks);
    LogicsApp* woken = Make(2, c.blocks);
    ASSERT_TRUE(ticked && woken);
    // Both clocks are later set from these bases plus the same `t`, so monotonic and wall time
    // advance together.
    const uint64_t start = FakeClock::Monotonic(), startWall = FakeClock::Wall();
    size_t next = 0;
    int turns = 0, ticks = 0, changes = 0;
    std::string last;
    for (uint64_t t = 0; t <= kRunMs; t += kTick) {
      // Changes are written before the turns of the tick, so both applications can see them at the
      // same moment. A loop rather than a single test, because several entries may have come due
      // since the last tick.
      for (; next < std::size(kScript) && kScript[next].at <= t; next++) {
        Set(ticked, kScript[next].source, kScript[next].value);
        Set(woken, kScript[next].source, kScript[next].value);
        // Only this application needs waking. Its sources are registered as steady, so without the
        // call it could sleep on until nextTurn and show the change late.
        LogicsApp_Wake(woken);
      }
      // The clocks are set before either turn, so a block that reads the time itself gets the same
      // `now` that is passed in.
      const uint64_t now = start + t;
      FakeClock::SetMonotonic(now);
      FakeClock::SetWall(startWall + t);
      LogicsApp_Turn(ticked, now, kTick);
      ticks++;
      // nextTurn is read after any wake of this tick. When due, the woken application gets the
      // same arguments as the ticked one, however many ticks it has slept through.
      if (now >= woken->nextTurn) {
        LogicsApp_Turn(woken, now, kTick);
        turns++;
      }
      std::string expected = Outputs(ticked);
      // Stops at the first tick that differs, because everything after it would probably differ
      // too; the message gives that tick's time in the script.
      ASSERT_EQ(Outputs(woken), expected) << "at " << t << " ms";
      // `last` starts empty, so the first tick already counts as a change. More than 2 therefore
      // takes at least two real changes later in the run, which keeps a case with dead outputs
      // from passing.
      if (expected != last) changes++;
      last = expected;
    }
    EXPECT_GT(changes, 2);  // the script moves the outputs
    // The limit is 1201 / 8 = 150 in whole numbers, so a sleeping case must stay below 150 turns.
    if (c.sleeps) {
      EXPECT_LT(turns, ticks / 8) << turns << " turns";
    }
    // The next phase makes applications 1 and 2 again with the same uuids, so these have to go
    // first. Clearing the list keeps TearDown from disposing them a second time.
    for (LogicsApp* a : apps_) LogicsApp_Dispose(a);
    apps_.clear();
  }
}

// By convention the blocks under test have ids 9 to 13 and the page outputs 50 and up. Blocks are
// listed in the order that matters to the case: in the backwards link, output 50 stands before
// block 11 that it reads, and block 12 before its source 13. Cases marked false show a running
// time, such as TimeToOn or TimeToNext, that moves from tick to tick. A new case must react to the
// script often enough to pass the count of changes.
const Case kCases[] = {
    {"a steady chain turns on pulses and input changes",
     Block(10, 701, "{\"Type\":2,\"Input2\":3}", {Link("DEC", "Input1", "Out", 3)}) + "," + DecOut(50, 10, "Output"),
     true},
    {"a link backwards carries a change one tick later",
     DecOut(50, 11, "Output") + "," + Block(11, 701, "{\"Type\":0,\"Input2\":1}", {Link("DEC", "Input1", "Out", 3)}) +
         "," + Block(12, 701, "{\"Type\":2,\"Input2\":2}", {Link("DEC", "Input1", "Output", 13)}) + "," +
         Block(13, 701, "{\"Type\":0,\"Input2\":0}", {Link("DEC", "Input1", "Output", 11)}) + "," +
         DecOut(51, 12, "Output"),
     true},
    {"timer: retriggerable pulse", Timer(1, 1.5, false), true},
    {"timer: on-delay", Timer(2, 1.5, false), true},
    {"timer: stored on-delay", Timer(3, 0.75, false), true},
    {"timer: off-delay", Timer(4, 1.5, false), true},
    {"timer: minimum on", Timer(5, 2.5, false), true},
    {"timer: minimum off", Timer(6, 1.5, false), true},
    {"timer: maximum on", Timer(7, 1.5, false), true},
    {"timer: the shown remaining time counts down on every tick", Timer(4, 1.5, true), false},
    {"timer: a duration of 0", Timer(2, 0, false), true},
    {"pulser", Block(10, 602, "{\"OnPeriod\":0.7,\"OffPeriod\":1.3}", {Link("BOOL", "Enabled", "Out", 1)}) + "," +
                   BoolOut(50, 10, "State"),
     true},
    {"pulser with its periods linked and its countdown shown",
     Block(10, 602, "{\"OnPeriod\":0.7}", {Link("DEC", "OffPeriod", "Out", 3)}) + "," + BoolOut(50, 10, "State") + "," +
         DecOut(51, 10, "TimeToOn"),
     false},
    {"a pulser that feeds a timer",
     Block(10, 602, "{\"OnPeriod\":0.25,\"OffPeriod\":2}", {Link("BOOL", "Enabled", "Out", 1)}) + "," +
         Block(11, 601, "{\"Type\":4,\"Time\":0.5}", {Link("BOOL", "Enabled", "State", 10)}) + "," +
         BoolOut(50, 11, "Active"),
     true},
    {"a timer in an inline page", InlineTimer(), true},
    {"pulse-width modulator", Block(10, 606, "{\"Interval\":1.5,\"MinWidth\":0.1}", {Link("DEC", "Duty", "Output", 9)}) +
                                  "," + Block(9, 701, "{\"Type\":2,\"Input2\":10}", {Link("DEC", "Input1", "Out", 3)}) +
                                  "," + BoolOut(50, 10, "Output"),
     true},
    {"pulse-width modulator with its countdown shown",
     Block(10, 606, "{\"Interval\":1.5,\"StartMode\":true}", {Link("DEC", "Duty", "Out", 3)}) + "," +
         BoolOut(50, 10, "Output") + "," + DecOut(51, 10, "TimeToNext"),
     false},
    {"toggle switch", Block(10, 301, "{\"MinTime\":0.6}", {Link("BOOL", "Input", "Out", 1)}) + "," +
                          BoolOut(50, 10, "Output"),
     true},
    {"toggle switch without a minimum time", Block(10, 301, "{\"MinTime\":0}", {Link("BOOL", "Input", "Out", 1)}) +
                                                 "," + BoolOut(50, 10, "Output"),
     true},
    {"on/off", Block(10, 308, "{}", {Link("BOOL", "On", "Out", 2), Link("BOOL", "Trigger", "Out", 1)}) + "," +
                   BoolOut(50, 10, "Output"),
     true},
    {"pulse counter", Block(10, 706, "{\"Factor\":0.5}", {Link("BOOL", "Input", "Out", 1), Link("BOOL", "Reset", "Out", 2)}) +
                          "," + DecOut(50, 10, "Output"),
     true},
    {"hand/off/auto", Block(10, 311, "{}", {Link("BOOL", "HandInput", "Out", 1), Link("BOOL", "OffInput", "Out", 2)}) +
                          "," + BoolOut(50, 10, "Hand") + "," + DecOut(51, 10, "Value"),
     true},
    {"16 bit state", Block(10, 309, "{}", {Link("BOOL", "Bit1", "Out", 1), Link("BOOL", "Bit3", "Out", 2)}) + "," +
                         StringOut(50, 10, "Output"),
     true},
    {"binary sequencer",
     Block(9, 701, "{\"Type\":2,\"Input2\":9}", {Link("DEC", "Input1", "Out", 3)}) + "," +
         Block(10, 306, "{\"StageNumber\":3}", {Link("DEC", "Input", "Output", 9)}) + "," +
         BoolOut(50, 10, "Stage1") + "," + DecOut(51, 10, "Effective"),
     true},
    {"binary alarm",
     Block(10, 305, "{\"LatchTime\":2.5,\"LatchCount\":2}", {Link("BOOL", "Input", "Out", 1), Link("BOOL", "Reset", "Out", 2)}) +
         "," + BoolOut(50, 10, "Status") + "," + BoolOut(51, 10, "Latch") + "," + DecOut(52, 10, "LatchTimer") + "," +
         DecOut(53, 10, "LatchCounter"),
     true},
    {"time counter, counting while its input holds",
     Block(10, 611, "{}", {Link("BOOL", "Active", "Out", 1), Link("BOOL", "Reset", "Out", 2)}) + "," +
         DecOut(50, 10, "Time"),
     false},
    {"sequencer",
     Block(9, 701, "{\"Type\":2,\"Input2\":10}", {Link("DEC", "Input1", "Out", 3)}) + "," +
         Block(10, 310,
               "{\"Stage1_ON\":10,\"Stage1_OFF\":5,\"Stage2_ON\":40,\"Stage2_OFF\":30,\"Stage3_ON\":-10,"
               "\"Stage3_OFF\":-5,\"MinOn\":1.2,\"MinOff\":0.7,\"StageDelayOn\":0.9,\"StageDelayOff\":0}",
               {Link("DEC", "Input", "Output", 9)}) +
         "," + BoolOut(50, 10, "Stage1") + "," + BoolOut(51, 10, "Stage2") + "," + BoolOut(52, 10, "Stage3") + "," +
         DecOut(53, 10, "StageCount"),
     true},
    {"minimum on and off times", Block(10, 614, "{\"MinOn\":1.7,\"MinOff\":0.9}", {Link("BOOL", "Input", "Out", 1)}) +
                                     "," + BoolOut(50, 10, "Output") + "," + BoolOut(51, 10, "Blocked"),
     true},
    {"minimum on and off times with the remaining time shown",
     Block(10, 614, "{\"MinOn\":1.7,\"MinOff\":0.9}", {Link("BOOL", "Input", "Out", 1)}) + "," +
         BoolOut(50, 10, "Output") + "," + DecOut(51, 10, "Time"),
     false},
    {"increase/decrease actuator",
     Block(9, 701, "{\"Type\":2,\"Input2\":10}", {Link("DEC", "Input1", "Out", 3)}) + "," +
         Block(10, 607, "{\"Time\":0.5,\"Max\":100,\"Min\":-50}", {Link("DEC", "Input", "Output", 9), Link("BOOL", "Disable", "Out", 2)}) +
         "," + BoolOut(50, 10, "Increase") + "," + BoolOut(51, 10, "Decrease") + "," + DecOut(52, 10, "Position"),
     true},
    {"increase/decrease actuator with its first stroke shown",
     Block(10, 607, "{\"Time\":1.5}", {Link("DEC", "Input", "Out", 3)}) + "," + DecOut(50, 10, "Startup") + "," +
         DecOut(51, 10, "Position"),
     false},
    {"multistage rotation",
     Block(10, 610,
           "{\"Delay\":0.3,\"Stage1Time\":1.1,\"Stage2Time\":0,\"Stage3Time\":0.7,\"Stage4Time\":0,"
           "\"Stage5Time\":0,\"Stage6Time\":0,\"Stage7Time\":0,\"Stage8Time\":0}",
           {Link("BOOL", "Pause", "Out", 1), Link("BOOL", "NextStage", "Out", 2)}) +
         "," + BoolOut(50, 10, "Stage1") + "," + BoolOut(51, 10, "Stage3") + "," + DecOut(52, 10, "CurrentStage") +
         "," + BoolOut(53, 10, "Active"),
     true},
    {"multistage rotation with its time to the next stage shown",
     Block(10, 610, "{\"Delay\":0,\"Stage1Time\":0.9,\"Stage2Time\":0.4}", {Link("BOOL", "Inhibit", "Out", 2)}) +
         "," + DecOut(50, 10, "CurrentStage") + "," + DecOut(51, 10, "TimeToNext"),
     false},
    {"thermostat and analog scaler",
     Block(9, 701, "{\"Type\":2,\"Input2\":10}", {Link("DEC", "Input1", "Out", 3)}) + "," +
         Block(10, 1001, "{\"SetPoint\":20,\"Hysteresis\":5}", {Link("DEC", "Temperature", "Output", 9)}) + "," +
         Block(11, 710, "{\"Curve\":\"0>0;50>100\"}", {Link("DEC", "Input", "Output", 9)}) + "," +
         BoolOut(50, 10, "Active") + "," + DecOut(51, 11, "Output") + "," + BoolOut(52, 11, "SaturatedLow"),
     true},
    {"alarm", Block(10, 502, "{\"Delay\":4}", {Link("BOOL", "State", "Out", 1)}) + "," + DecOut(50, 10, "Delay") +
                  "," + DecOut(51, 3, "Out"),
     true},
    {"converter and memory",
     Block(10, 503, "{}", {Link("DEC", "Decimal", "Out", 3)}) + "," + StringOut(50, 10, "String") + "," +
         Block(11, 505, "{}", {Link("DEC", "Value", "Out", 3), Link("BOOL", "Store", "Out", 1)}) + "," +
         DecOut(51, 11, "Value"),
     true},
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, so "timer:
// on-delay" becomes "timer__on_delay".
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  // The cast matters because isalnum is undefined for a negative char.
  for (const char* p = info.param.name; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(BlockKinds, LogicsWakeTest, testing::ValuesIn(kCases), CaseName);

}  // namespace
