/*
 * Builds single blocks from JSON elements with BlockBench and checks how they load, where their
 * constants come from, how typed readers convert values, when storage reaches its file and on
 * which turns a block works. A bench holds one block with optional settings and a storage
 * interval; Make loads the element, Step runs turns given as pairs of pulse and time, and
 * StorageFile returns the text written so far. Storage belongs to the block's uuid and outlives
 * the bench, so a later block with the same uuid reads what an earlier one left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/stat.h>

#include "Libs/JSON/JSON.h"
#include "logics/LogicsBlock.h"
#include "tests/support/LogicsFixture.h"

namespace {

#define U1 "11111111-2222-4333-8444-555555555555"

// Registers the test types before each test, because the elements name type 9011, which has to be
// known when Make runs.
class LogicsBlockTest : public testing::Test {
 protected:
  void SetUp() override { TestTypes::Register(); }
};

TEST_F(LogicsBlockTest, ElementsLoadOrFailByTheirMembersAndType) {
  struct Case {
    const char* element;
    int result;
  };
  // Registered with a name but without an initializer: the type is found, yet no block can be
  // built from it. Loading gives the same -2 as an unknown type.
  LogicsBlock_RegisterTestType(9099, "TestNotBuilt", nullptr);
  const Case cases[] = {
      {R"j({"id":1,"type":9011,"uuid":")j" U1 R"j("})j", 0},
      {R"j({"id":1.9,"type":9011.2,"uuid":")j" U1 R"j("})j", 0},  // reals are truncated
      {R"j({"type":9011,"uuid":")j" U1 R"j("})j", -2},
      {R"j({"id":1,"uuid":")j" U1 R"j("})j", -2},
      {R"j({"id":1,"type":9011})j", -2},
      {R"j({"id":1,"type":1,"uuid":")j" U1 R"j("})j", -2},     // not in the table
      {R"j({"id":1,"type":605,"uuid":")j" U1 R"j("})j", -2},   // not in the table
      {R"j({"id":1,"type":9099,"uuid":")j" U1 R"j("})j", -2},  // known, not built
      {R"j({"id":1,"type":"9011","uuid":")j" U1 R"j("})j", -2},
  };
  for (const Case& c : cases) {
    // A fresh bench for each element keeps a block that loaded from affecting the next case.
    BlockBench bench;
    EXPECT_EQ(bench.Make(c.element), c.result) << c.element;
  }
  ASSERT_NE(LogicsBlock_GetTypeInfo(201), nullptr);
  EXPECT_STREQ(LogicsBlock_GetTypeInfo(201)->name, "AND");
  EXPECT_EQ(LogicsBlock_GetTypeInfo(605), nullptr);
  // A test type cannot take over an id that the table already has, so type 201 stays AND for the
  // tests that follow.
  EXPECT_EQ(LogicsBlock_RegisterTestType(201, "Mine", nullptr), -1);  // ids of the table stay
}

TEST_F(LogicsBlockTest, AUuidThatDoesNotParseIsReplacedAndWrittenBack) {
  BlockBench a, b;
  ASSERT_EQ(a.Make(R"j({"id":1,"type":9011,"uuid":"nonsense"})j"), 0);
  // Both elements carry the same unusable text on purpose: the replacements must differ from each
  // other and not be derived from that text.
  ASSERT_EQ(b.Make(R"j({"id":2,"type":9011,"uuid":"nonsense"})j"), 0);
  EXPECT_TRUE(uuid_Validate(a.block()->id_uuid.text));
  EXPECT_STRNE(a.block()->id_uuid.text, b.block()->id_uuid.text);  // no shared storage file
  // The element holds the new uuid too. Without this a saved document would keep the bad text, and
  // the block would get another uuid and lose its storage at the next load.
  EXPECT_STREQ(json_string_value(json_object_get(a.element(), "uuid")), a.block()->id_uuid.text);
}

// The result names the source: 1 for "constant", 2 for the value inside "persistent", 3 for the
// settings entry with the block's uuid, 0 for none.
TEST_F(LogicsBlockTest, ConstantsComeFromConstantPersistentOrTheSettingsEntry) {
  const char* settings = R"j([{"uuid":"11111111-2222-4333-8444-555555555555","data":{"p":"from settings"}},)j"
                         R"j({"uuid":"21111111-2222-4333-8444-555555555555","data":7},)j"
                         R"j({"uuid":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","data":{"p":"from lower"}}])j";
  struct Case {
    const char* uuid;
    const char* key;
    int source;
    const char* value;  // compact JSON
  };
  // A key that stands in "persistent" is looked up in the settings entry first, and "constant" is
  // no longer asked. For "both" the entry's data object exists but lacks the key, so the result is
  // 0 although the element holds the values 1 and 2. The value in "persistent" counts when there
  // is no entry or its data is not an object.
  const Case cases[] = {
      {"11111111-2222-4333-8444-555555555555", "c", 1, "\"constant\""},
      {"11111111-2222-4333-8444-555555555555", "p", 3, "\"from settings\""},
      {"11111111-2222-4333-8444-555555555555", "q", 0, ""},  // the data object lacks it: no fallback
      {"11111111-2222-4333-8444-555555555555", "none", 0, ""},
      {"11111111-2222-4333-8444-555555555555", "both", 0, ""},  // persistent wins over constant
      {"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", "p", 3, "\"from lower\""},  // letter case
      {"21111111-2222-4333-8444-555555555555", "q", 2, "\"fallback q\""},    // "data" not an object
      {"31111111-2222-4333-8444-555555555555", "p", 2, "\"fallback p\""},    // no entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uuid) + " " + c.key);
    BlockBench bench(settings);
    std::string element = std::string(R"j({"id":1,"type":9011,"uuid":")j") + c.uuid +
                          R"j(","constant":{"c":"constant","both":1},"persistent":{"p":"fallback p","q":"fallback q","both":2}})j";
    ASSERT_EQ(bench.Make(element.c_str()), 0);
    json_t* value = nullptr;
    EXPECT_EQ(LogicsBlock_GetConstant(bench.block(), c.key, &value), c.source);
    // With result 0 there is no value to compare.
    if (c.source) {
      // JSON_ENCODE_ANY is needed because the values are bare strings, and the JSON library by
      // default writes only arrays and objects.
      EXPECT_EQ(JSONText(value, JSON_COMPACT | JSON_ENCODE_ANY).c_str(), std::string(c.value));
    }
  }
}

TEST_F(LogicsBlockTest, TypedReadersConvertOrLeaveTheDefault) {
  BlockBench bench;
  ASSERT_EQ(bench.Make(R"j({"id":1,"type":9011,"uuid":")j" U1 R"j(","constant":{)j"
                       R"j("t":true,"f":false,"i":3,"z":0,"neg":-1,"r":2.7,"s":"2.5","junk":"2.5x","n":null,)j"
                       R"j("big":1e20,"obj":{}}})j"),
            0);
  LogicsBlock* b = bench.block();
  struct Bool {
    const char* key;
    int result;
    uint8_t value;
  };
  // Numbers count as true when they are above zero, so 2.7 gives 1 while -1 gives 0. Strings and
  // null are not converted.
  for (const Bool& c : {Bool{"t", 1, 1}, Bool{"f", 1, 0}, Bool{"i", 1, 1}, Bool{"z", 1, 0}, Bool{"neg", 1, 0},
                        Bool{"r", 1, 1}, Bool{"s", 0, 9}, Bool{"n", 0, 9}, Bool{"missing", 0, 9}}) {
    // 9 is neither of the two values a successful read can give, so it shows that a failed read
    // left the variable alone.
    uint8_t v = 9;
    EXPECT_EQ(LogicsBlock_GetConstant_BOOL(b, c.key, &v), c.result) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  struct Dec {
    const char* key;
    int result;
    double value;
  };
  // A string is accepted when the whole of it is a number: "2.5" is read, "2.5x" is refused and
  // does not yield 2.5. A boolean is not taken as 0 or 1.
  for (const Dec& c : {Dec{"i", 1, 3}, Dec{"r", 1, 2.7}, Dec{"s", 1, 2.5}, Dec{"junk", 0, -1}, Dec{"t", 0, -1},
                       Dec{"obj", 0, -1}}) {
    double v = -1;
    EXPECT_EQ(LogicsBlock_GetConstant_WLDEC(b, c.key, &v), c.result) << c.key;
    EXPECT_DOUBLE_EQ(v, c.value) << c.key;
  }
  struct Enum {
    const char* key;
    int result;
    uint32_t value;
  };
  // The number passes through a signed 64-bit integer and then keeps its low 32 bits. So -1
  // becomes 4294967295, and 1e20 is first limited to INT64_MAX, whose low 32 bits are 4294967295
  // as well.
  for (const Enum& c : {Enum{"i", 1, 3}, Enum{"neg", 1, 4294967295u}, Enum{"r", 1, 2},
                        Enum{"big", 1, (uint32_t)(uint64_t)INT64_MAX}, Enum{"s", 0, 77}, Enum{"t", 0, 77}}) {
    uint32_t v = 77;
    EXPECT_EQ(LogicsBlock_GetConstant_ENUM(b, c.key, &v), c.result) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  const char* text = "default";
  EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, "s", &text), 1);
  EXPECT_STREQ(text, "2.5");
  text = "default";
  // The number 3 is not turned into the text "3"; the caller's default stays.
  EXPECT_EQ(LogicsBlock_GetConstant_STRING(b, "i", &text), 0);
  EXPECT_STREQ(text, "default");
}

TEST_F(LogicsBlockTest, StorageIsWrittenOncePerIntervalOrAtOnceWhenAsked) {
  // A storage interval of 60 seconds, against which the turn times below are chosen.
  BlockBench bench(nullptr, 60);
  ASSERT_EQ(bench.Make(R"j({"id":1,"type":9011,"uuid":")j" U1 R"j("})j"), 0);
  LogicsBlock* b = bench.block();
  json_t* v = nullptr;
  EXPECT_EQ(LogicsBlock_GetStorageValue(b, "k", &v), -1);  // no file yet
  uint8_t flag = 0;
  EXPECT_EQ(LogicsBlock_GetStorage_Bool(b, "k", &flag), -1);
  // The setters change the value in memory and mark the storage as dirty; the file is written by a
  // turn. Of the two values set here before a turn, just 2.5 gets there.
  EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "k", 1.5, 0), 0);
  EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "k", 2.5, 0), 0);
  EXPECT_EQ(LogicsBlock_SetStorage_Bool(b, "b", true, 0), 0);
  EXPECT_EQ(bench.StorageFile(), "");
  bench.Step({{-1, 100.0}});  // the first change is written on the next turn
  EXPECT_NE(bench.StorageFile().find("2.5"), std::string::npos);
  EXPECT_EQ(b->storageDirty, 0);
  // Setting the value it already has gives 1 and leaves the storage undirtied, so a block may
  // store its state on each turn without causing writes.
  EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "k", 2.5, 0), 1);  // unchanged
  EXPECT_EQ(b->storageDirty, 0);
  EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "k", 3.5, 0), 0);
  // The last write was at 100, so the next is due at 160. The turns at 130 and 159 leave the
  // change waiting.
  bench.Step({{-1, 130.0}, {-1, 159.0}});
  EXPECT_EQ(bench.StorageFile().find("3.5"), std::string::npos);
  bench.Step({{-1, 160.0}});
  EXPECT_NE(bench.StorageFile().find("3.5"), std::string::npos);
  // The last argument asks for a save without waiting for the interval. It still needs a turn: the
  // one at 161 writes, one second after the previous write.
  EXPECT_EQ(LogicsBlock_SetStorage_WLDEC(b, "k", 4.5, 1), 0);  // save now, within the interval
  bench.Step({{-1, 161.0}});
  EXPECT_NE(bench.StorageFile().find("4.5"), std::string::npos);
  double d = 0;
  EXPECT_EQ(LogicsBlock_GetStorage_WLDEC(b, "k", &d), 0);
  EXPECT_DOUBLE_EQ(d, 4.5);
  // Storage has no conversion between these types: the number under "k" is not read as a boolean
  // and gives -2, the same code as a missing key.
  EXPECT_EQ(LogicsBlock_GetStorage_Bool(b, "k", &flag), -2);
  EXPECT_EQ(LogicsBlock_GetStorage_Bool(b, "b", &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(LogicsBlock_GetStorageValue(b, "missing", &v), -2);
}

TEST_F(LogicsBlockTest, StorageSurvivesTheBlockAndPendingChangesAreWrittenOnDispose) {
  {
    BlockBench bench;
    ASSERT_EQ(bench.Make(R"j({"id":1,"type":9011,"uuid":")j" U1 R"j("})j"), 0);
    LogicsBlock_SetStorage_WLDEC(bench.block(), "count", 41, 0);
    // The turn writes 41, which starts the interval. The 42 set next is still in memory when the
    // scope ends, and the bench's destruction has to write it.
    bench.Step({{-1, 1.0}});
    LogicsBlock_SetStorage_WLDEC(bench.block(), "count", 42, 0);  // not yet due when disposed
  }
  BlockBench again;
  ASSERT_EQ(again.Make(R"j({"id":1,"type":9011,"uuid":")j" U1 R"j("})j"), 0);
  double d = 0;
  EXPECT_EQ(LogicsBlock_GetStorage_WLDEC(again.block(), "count", &d), 0);
  EXPECT_DOUBLE_EQ(d, 42);
}

// A divider of 0 lets the block work on each turn, also on those with pulse -1. A divider N above
// 0 picks the pulse turns whose number N divides, so 2 leaves pulses 2 and 4.
TEST_F(LogicsBlockTest, TheWorkDividerPicksThePulseTurns) {
  struct Case {
    int divider;
    std::vector<int> worked;
  };
  const std::vector<int> turns = {1, -1, -1, 2, -1, 3, 4, -1};
  const Case cases[] = {
      {0, {1, -1, -1, 2, -1, 3, 4, -1}},
      {1, {1, 2, 3, 4}},
      {2, {2, 4}},
  };
  for (const Case& c : cases) {
    BlockBench bench;
    std::string element = std::string(R"j({"id":1,"type":9011,"uuid":")j") + U1 +
                          R"j(","constant":{"Divider":)j" + std::to_string(c.divider) + "}}";
    ASSERT_EQ(bench.Make(element.c_str()), 0);
    double now = 0;
    // The time moves on by 0.1 with each turn, while the pulse numbers are dictated by the test
    // and do not follow from the time.
    for (int pulse : turns) bench.Step({{pulse, now += 0.1}});
    auto* sink = (TestTypes::Sink<uint8_t>*)bench.block()->state;
    EXPECT_EQ(sink->pulses, c.worked) << c.divider;
  }
}

}  // namespace
