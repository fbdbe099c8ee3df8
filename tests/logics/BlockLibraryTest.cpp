#include <gtest/gtest.h>

#include <string>

#include "Libs/JSON/JSON.h"
#include "Libs/wString.h"
#include "core/StateMachineWorker.h"
#include "logics/LogicsApp.h"
#include "tests/support/LogicsFixture.h"

namespace {

// The boolean, timer and stage blocks chained through each other's outputs: every link of the
// document must land, so the vocabularies of producers and consumers agree.
const char* kLibrary = R"j({"version":4,"file":{"uuid":"0c1d2e3f-4a5b-4c6d-8e7f-901234567890","pulseInterval":0.5,"block":[
{"id":1,"type":9001,"uuid":"11111111-2222-4333-8444-000000000001","constant":{"Value":true}},
{"id":2,"type":9002,"uuid":"11111111-2222-4333-8444-000000000002","constant":{"Value":40}},
{"id":3,"type":201,"uuid":"11111111-2222-4333-8444-000000000003","constant":{"InvertInput2":true},"input":[{"type":"BOOL","name":"Input1","output":"Out","block":1}]},
{"id":4,"type":601,"uuid":"11111111-2222-4333-8444-000000000004","constant":{"Type":6,"Time":0.5},"input":[{"type":"BOOL","name":"Enabled","output":"Output","block":3}]},
{"id":5,"type":602,"uuid":"11111111-2222-4333-8444-000000000005","constant":{"OnPeriod":0.3,"OffPeriod":0.2},"input":[{"type":"BOOL","name":"Enabled","output":"Active","block":4}]},
{"id":6,"type":606,"uuid":"11111111-2222-4333-8444-000000000006","constant":{"Interval":1},"input":[{"type":"DEC","name":"Duty","output":"Out","block":2}]},
{"id":7,"type":614,"uuid":"11111111-2222-4333-8444-000000000007","constant":{"MinOn":1},"input":[{"type":"BOOL","name":"Input","output":"State","block":5}]},
{"id":8,"type":307,"uuid":"11111111-2222-4333-8444-000000000008","input":[{"type":"BOOL","name":"Push","output":"Output","block":6},{"type":"DEC","name":"Input","output":"Out","block":2}]},
{"id":9,"type":306,"uuid":"11111111-2222-4333-8444-000000000009","constant":{"StageNumber":3},"input":[{"type":"DEC","name":"Input","output":"Output","block":8}]},
{"id":10,"type":310,"uuid":"11111111-2222-4333-8444-000000000010","constant":{"Stage1_ON":10,"Stage1_OFF":5,"MinOn":0},"input":[{"type":"DEC","name":"Input","output":"Effective","block":9}]},
{"id":11,"type":309,"uuid":"11111111-2222-4333-8444-000000000011","input":[{"type":"BOOL","name":"Bit1","output":"Stage1","block":10},{"type":"BOOL","name":"Bit16","output":"Output","block":7}]},
{"id":12,"type":303,"uuid":"11111111-2222-4333-8444-000000000012","constant":{"Input2":"b"},"input":[{"type":"BOOL","name":"Select","output":"Output","block":7},{"type":"STRING","name":"Input1","output":"Output","block":11}]},
{"id":13,"type":610,"uuid":"11111111-2222-4333-8444-000000000013","constant":{"Delay":0.1,"Stage1Time":0.3},"input":[{"type":"BOOL","name":"NextStage","output":"Output","block":7}]},
{"id":14,"type":607,"uuid":"11111111-2222-4333-8444-000000000014","constant":{"Time":1},"input":[{"type":"DEC","name":"Input","output":"Out","block":2}]},
{"id":15,"type":311,"uuid":"11111111-2222-4333-8444-000000000015","input":[{"type":"DEC","name":"OverrideValue","output":"CurrentStage","block":13}]},
{"id":16,"type":308,"uuid":"11111111-2222-4333-8444-000000000016","input":[{"type":"BOOL","name":"Trigger","output":"Increase","block":14}]},
{"id":17,"type":301,"uuid":"11111111-2222-4333-8444-000000000017","constant":{"MinTime":0},"input":[{"type":"BOOL","name":"Input","output":"Output","block":16}]},
{"id":18,"type":9013,"uuid":"11111111-2222-4333-8444-000000000018","input":[{"type":"STRING","name":"In","output":"Output","block":12}]}]}})j";

TEST(BlockLibrary, EveryBlockLoadsAndEveryLinkLands) {
  StateMachineWorker_Initialize();
  TestTypes::Register();
  JSONRef doc(json_loads(kLibrary, 0, nullptr));
  ASSERT_TRUE(doc);
  LogicsApp* app = nullptr;
  ASSERT_EQ(LogicsApp_Initialize(nullptr, nullptr, doc.get(), nullptr, nullptr, &app), 0);
  json_t* blocks = json_object_get(json_object_get(doc.get(), "file"), "block");
  EXPECT_EQ(app->blocks.count, (int32_t)json_array_size(blocks));
  size_t i;
  json_t* element;
  json_array_foreach(blocks, i, element) {
    LogicsBlock* block = LogicsApp_GetBlock(app, (uint32_t)json_integer_value(json_object_get(element, "id")));
    ASSERT_NE(block, nullptr) << i;
    size_t j;
    json_t* link;
    json_array_foreach(json_object_get(element, "input"), j, link) {
      const char* type = json_string_value(json_object_get(link, "type"));
      const char* name = json_string_value(json_object_get(link, "name"));
      void* slot = nullptr;
      ASSERT_TRUE(LogicsBlock_GetInput(block, type, name, &slot)) << block->type << " " << name;
      EXPECT_NE(*(void**)slot, nullptr) << block->type << " " << name;
    }
  }
  for (int turn = 0; turn < 40; turn++) {
    double now = 10 + turn * 0.25;
    LogicsApp_Work(app, LogicsApp_NextPulse(app, now), now);
  }
  LogicsApp_Dispose(app);
  StateMachineWorker_Dispose();
}

}  // namespace
