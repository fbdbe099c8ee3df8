#include <gtest/gtest.h>

#include <string>

#include "Libs/JSON/JSON.h"
#include "core/StateMachineWorker.h"
#include "logics/LogicsApp.h"
#include "logics/LogicsBlock.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogicsFixture.h"

namespace {

// The library blocks linked by an application document, as the engine links them: the io names
// the documents use must reach the right variables.
TEST(BlockChain, LibraryBlocksLinkAndRunInAnApplication) {
  FakeClock::Install();
  StateMachineWorker_Initialize();
  TestTypes::Register();
  const char* document = R"j({"version":4,"file":{"uuid":"0c1d2e3f-4a5b-4c6d-8e7f-901234567890","block":[
    {"id":1,"type":9002,"uuid":"11111111-2222-4333-8444-000000000001","constant":{"Value":2}},
    {"id":2,"type":701,"uuid":"11111111-2222-4333-8444-000000000002","constant":{"Type":2,"Input2":30},
     "input":[{"type":"DEC","name":"Input1","output":"Out","block":1}]},
    {"id":3,"type":501,"uuid":"11111111-2222-4333-8444-000000000003",
     "input":[{"type":"DEC","name":"Input","output":"Output","block":2}]},
    {"id":4,"type":506,"uuid":"11111111-2222-4333-8444-000000000004","constant":{"Input2":" left"},
     "input":[{"type":"STRING","name":"Input1","output":"Output","block":3}]},
    {"id":5,"type":503,"uuid":"11111111-2222-4333-8444-000000000005",
     "input":[{"type":"DEC","name":"Decimal","output":"Output","block":2}]},
    {"id":6,"type":710,"uuid":"11111111-2222-4333-8444-000000000006","constant":{"Curve":"0>0;100>10"},
     "input":[{"type":"DEC","name":"Input","output":"Decimal","block":5}]},
    {"id":7,"type":9013,"uuid":"11111111-2222-4333-8444-000000000007",
     "input":[{"type":"STRING","name":"In","output":"Output","block":4}]}]}})j";
  JSONRef doc(json_loads(document, 0, nullptr));
  ASSERT_TRUE(doc);
  LogicsApp* app = nullptr;
  ASSERT_EQ(LogicsApp_Initialize(nullptr, nullptr, doc.get(), nullptr, nullptr, &app), 0);
  for (double now = 10; now < 12; now += 0.25) LogicsApp_Work(app, LogicsApp_NextPulse(app, now), now);
  auto* sink = (TestTypes::Sink<wString>*)LogicsApp_GetBlock(app, 7)->state;
  ASSERT_NE(sink->in, nullptr);
  EXPECT_STREQ(sink->in->str, "1m 0s left");
  void* scaled = nullptr;
  ASSERT_TRUE(LogicsBlock_GetOutput(LogicsApp_GetBlock(app, 6), "DEC", "Output", &scaled));
  EXPECT_DOUBLE_EQ(*(double*)scaled, 6);
  LogicsApp_Dispose(app);
  StateMachineWorker_Dispose();
  FakeClock::Uninstall();
}

}  // namespace
