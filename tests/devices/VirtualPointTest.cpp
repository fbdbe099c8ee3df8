#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "devices/VirtualPoint.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/FakeClock.h"
#include "tests/support/VirtualFakes.h"

namespace {

const char kDevA[] = "11111111-2222-4333-8444-555555555555";
const char kDevB[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

class VirtualPointTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    router_.devices = {&a_.device, &b_.device};
  }
  // Runs the work of every point of both devices at the driven clock.
  void Work() {
    for (VirtualDevice* d : router_.devices)
      for (LinkedListNode* n = d->points.first; n; n = n->next) VirtualPoint_Work((VirtualPoint*)n->item, Now());
  }
  void Step(uint64_t ms) {
    FakeClock::Advance(ms);
    Work();
  }
  static uint64_t Now() { return FakeClock::Monotonic(); }
  size_t ReportsOf(const std::string& address) const {
    size_t n = 0;
    for (auto& r : router_.reports) n += r.address == address;
    return n;
  }

  RecordingRouter router_;
  BareDevice a_{kDevA};
  BareDevice b_{kDevB};
};

TEST_F(VirtualPointTest, DescriptionRulesGiveTheDeclaredTypeAndDefaults) {
  struct Case {
    const char* description;
    const char* valueText;  // the stored value handed in, or none
    uint8_t type;
    int32_t direction;
    const char* value;
    const char* unit;
    bool pulse;
  };
  const Case cases[] = {
      {R"j({"name":"a","type":9,"value":"BOOL(True)"})j", nullptr, ComValue_Type_BOOL, 0, "BOOL(True)", "", false},
      {R"j({"name":"a","type":9,"value":"BOOL(True)"})j", "BOOL(False)", ComValue_Type_BOOL, 0, "BOOL(False)", "", false},
      // a value of another type than declared is cleared into the declared type
      {R"j({"name":"a","type":10,"value":"UI8(3)"})j", nullptr, ComValue_Type_FLOAT, 0, "FLOAT(0.00)", "", false},
      // no "type": a NONE point, whatever its value
      {R"j({"name":"a","value":"UI8(3)","direction":1})j", nullptr, ComValue_Type_NONE, 1, "NONE()", "", false},
      {R"j({"name":"a","type":18,"direction":7,"unit":"kW"})j", nullptr, ComValue_Type_NONE, 0, "NONE()", "kW", false},
      {R"j({"name":"a","type":1,"value":"UI8(x)"})j", nullptr, ComValue_Type_UI8, 0, "UI8(0)", "", false},
      {R"j({"name":"a","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"})j", nullptr, ComValue_Type_BOOL, 0,
       "BOOL(False)", "", true},
      {R"j({"name":"a","type":9,"pulse":"nonsense"})j", nullptr, ComValue_Type_BOOL, 0, "BOOL(False)", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    VirtualPoint* p = nullptr;
    ASSERT_EQ(VirtualPoint_InitializePtr(&a_.device, json_loads(c.description, 0, nullptr), c.valueText, &p), 0);
    EXPECT_EQ(p->value.type, c.type);
    EXPECT_EQ(p->received.type, c.type);
    EXPECT_EQ(p->direction, c.direction);
    EXPECT_EQ(Text(p->value), c.value);
    EXPECT_STREQ(p->unit, c.unit);
    EXPECT_EQ(p->pulse.type != ComValue_Type_NONE, c.pulse);
    EXPECT_EQ(p->fresh, 1);
    VirtualPoint_DisposePtr(&p);
    EXPECT_EQ(p, nullptr);
  }
  VirtualPoint* unnamed = nullptr;
  ASSERT_EQ(VirtualPoint_InitializePtr(&a_.device, json_loads("{}", 0, nullptr), nullptr, &unnamed), 0);
  EXPECT_STREQ(unnamed->name, "No name!");
  VirtualPoint_DisposePtr(&unnamed);
  VirtualPoint_DisposePtr(&unnamed);
}

TEST_F(VirtualPointTest, OwnerReadAdoptsOnceThenReportsNothingNew) {
  VirtualPoint* p = a_.Point(R"j({"name":"in","type":1,"value":"UI8(7)"})j");
  ComValue out;
  EXPECT_EQ(VirtualPoint_GetValue(p, &out), 0);
  EXPECT_EQ(Text(out), "UI8(7)");
  EXPECT_TRUE(p->pushPending && p->reportPending);
  EXPECT_EQ(VirtualPoint_GetValue(p, &out), 1);
  EXPECT_EQ(VirtualPoint_GetValue(p, nullptr), 1);
  ComValue nine = Value("UI8(9)");
  EXPECT_EQ(VirtualPoint_ReceivedValue(p, &nine), 0);
  EXPECT_EQ(Text(p->value), "UI8(7)");  // not before the owner's read
  EXPECT_EQ(VirtualPoint_GetValue(p, &out), 0);
  EXPECT_EQ(Text(out), "UI8(9)");
  EXPECT_EQ(VirtualPoint_GetValue(p, &out), 1);
}

TEST_F(VirtualPointTest, OwnerWriteKeepsThePointsType) {
  VirtualPoint* p = a_.Point(R"j({"name":"out","direction":1,"type":10,"value":"FLOAT(1)"})j");
  struct Case {
    const char* value;  // none: a null value
    int result;
    bool flags;
  };
  const Case cases[] = {
      {nullptr, -1, false},
      {"FLOAT(1)", 1, false},       // equal: nothing changes
      {"DOUBLE(1)", 1, false},      // equal by magnitude
      {"UI8(4)", -1, false},        // another type
      {"FLOAT(2.5)", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "null");
    p->pushPending = p->reportPending = 0;
    ComValue v;
    if (c.value) v = Value(c.value);
    EXPECT_EQ(VirtualPoint_SetValue(p, c.value ? &v : nullptr), c.result);
    EXPECT_EQ(p->pushPending && p->reportPending, c.flags);
  }
  EXPECT_EQ(Text(p->value), "FLOAT(2.50)");
  EXPECT_EQ(p->received.type, ComValue_Type_FLOAT);

  // Even when the received value carries the offered type, the owner's write is refused.
  VirtualPoint* q = a_.Point(R"j({"name":"q","direction":1,"type":9})j");
  q->received = Value("UI8(1)");
  ComValue one = Value("UI8(1)");
  EXPECT_EQ(VirtualPoint_SetValue(q, &one), -1);
}

TEST_F(VirtualPointTest, OutsideWriteConvertsNumbersAndRefusesOtherTypes) {
  struct Case {
    const char* description;
    const char* value;  // none: a null value
    int result;
    const char* received;
    bool changed;
  };
  const Case cases[] = {
      {R"j({"name":"p","type":10})j", "UI8(5)", 0, "FLOAT(5.00)", true},
      {R"j({"name":"p","type":10,"value":"FLOAT(5)"})j", "UI8(5)", 1, "FLOAT(5.00)", false},
      {R"j({"name":"p","type":1})j", "DOUBLE(300.7)", 0, "UI8(255)", true},  // saturates
      {R"j({"name":"p","type":9})j", "STRING(a)", -1, "BOOL(False)", false},
      {R"j({"name":"p","type":9})j", "DOUBLE(1)", -1, "BOOL(False)", false},  // BOOL is not a number
      {R"j({"name":"p","type":9})j", "BOOL(True)", 0, "BOOL(True)", true},
      {R"j({"name":"p","type":9})j", "BOOL(False)", 1, "BOOL(False)", false},
      {R"j({"name":"p","type":9})j", nullptr, -1, "BOOL(False)", false},
      {R"j({"name":"p","type":12,"direction":1})j", "STRING(x)", 0, "STRING(x)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " <- " + (c.value ? c.value : "null"));
    BareDevice d(kDevA);
    VirtualPoint* p = d.Point(c.description);
    ComValue v;
    if (c.value) v = Value(c.value);
    EXPECT_EQ(VirtualPoint_ReceivedValue(p, c.value ? &v : nullptr), c.result);
    EXPECT_EQ(Text(p->received), c.received);
    EXPECT_EQ(p->changed != 0, c.changed);
  }
}

TEST_F(VirtualPointTest, InputWithConnectionsFollowsThemAndRefusesOutsideWrites) {
  VirtualPoint* source = b_.Point(R"j({"name":"src","direction":1,"type":7,"value":"I32(42)"})j");
  VirtualPoint* in = a_.Point(R"j({"name":"in","type":7})j");
  VirtualPoint* out = a_.Point(R"j({"name":"out","direction":1,"type":7})j");
  ComValue five = Value("I32(5)");
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, &five), 0);
  ASSERT_EQ(VirtualPoint_Connect(in, b_.Address("src").c_str()), 0);
  ASSERT_EQ(VirtualPoint_Connect(out, b_.Address("src").c_str()), 0);
  ComValue six = Value("I32(6)");
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, &six), 2);
  EXPECT_EQ(VirtualPoint_ReceivedValue(out, &six), 0);  // outputs do not follow

  Work();  // the first call only starts the pull clock
  EXPECT_EQ(Text(in->received), "I32(5)");
  Step(999);
  EXPECT_EQ(Text(in->received), "I32(5)");
  Step(1);
  EXPECT_EQ(Text(in->received), "I32(42)");
  EXPECT_EQ(Text(out->received), "I32(6)");  // outputs never pull
  source->value = Value("I32(43)");
  Step(1000);
  EXPECT_EQ(Text(in->received), "I32(43)");
  EXPECT_EQ(in->changed, 1);  // from the outside write and the connect, not from the pulls
}

TEST_F(VirtualPointTest, PulledValueTakesThePointsTypeOrIsSkipped) {
  b_.Point(R"j({"name":"src","direction":1,"type":11,"value":"DOUBLE(2.5)"})j");
  b_.Point(R"j({"name":"zero","direction":1,"type":7,"value":"I32(0)"})j");
  b_.Point(R"j({"name":"on","direction":1,"type":9,"value":"BOOL(True)"})j");
  b_.Point(R"j({"name":"off","direction":1,"type":9,"value":"BOOL(False)"})j");
  b_.Point(R"j({"name":"text","direction":1,"type":12,"value":"STRING(on)"})j");
  struct Case {
    const char* description;
    const char* source;
    const char* received;
  };
  const Case cases[] = {
      {R"j({"name":"f","type":10})j", "src", "FLOAT(2.50)"},
      {R"j({"name":"d","type":11})j", "src", "DOUBLE(2.5000)"},
      // A number into a switch is on when it is not zero; a switch into a number is 1 or 0.
      {R"j({"name":"b","type":9,"value":"BOOL(False)"})j", "src", "BOOL(True)"},
      {R"j({"name":"b0","type":9,"value":"BOOL(True)"})j", "zero", "BOOL(False)"},
      {R"j({"name":"f1","type":10})j", "on", "FLOAT(1.00)"},
      {R"j({"name":"u1","type":1})j", "on", "UI8(1)"},
      {R"j({"name":"i0","type":7,"value":"I32(5)"})j", "off", "I32(0)"},
      // A point without a type takes the source's value and type.
      {R"j({"name":"n"})j", "src", "DOUBLE(2.5000)"},
      {R"j({"name":"nb"})j", "on", "BOOL(True)"},
      {R"j({"name":"u","type":1,"value":"UI8(1)"})j", "text", "UI8(1)"},  // a text is skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    VirtualPoint* p = a_.Point(c.description);
    ASSERT_EQ(VirtualPoint_Connect(p, b_.Address(c.source).c_str()), 0);
    VirtualPoint_Work(p, Now());
    VirtualPoint_Work(p, Now() + 1000);
    EXPECT_EQ(Text(p->received), c.received);
    // The owner adopts the pulled value and can go on writing in its own type.
    ComValue adopted;
    VirtualPoint_GetValue(p, &adopted);
    EXPECT_EQ(adopted.type, p->value.type);
    ComValue other = p->value;
    if (other.type == ComValue_Type_BOOL)
      other.payload.BOOL ^= 1;
    else
      ComValue_Increment(&other, 1);
    p->direction = VIRTUALPOINT_OUTPUT;
    EXPECT_EQ(VirtualPoint_SetValue(p, &other), 0);
  }
  // A missing source leaves the received value as it was.
  VirtualPoint* lost = a_.Point(R"j({"name":"lost","type":1,"value":"UI8(3)"})j");
  VirtualPoint_Connect(lost, (std::string(kDevB) + ".nothing").c_str());
  VirtualPoint_Work(lost, Now());
  VirtualPoint_Work(lost, Now() + 1000);
  EXPECT_EQ(Text(lost->received), "UI8(3)");
}

TEST_F(VirtualPointTest, PulseHoldsForAQuarterSecondOfMonotonicTime) {
  VirtualPoint* p = a_.Point(R"j({"name":"bell","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"})j");
  ComValue f = Value("BOOL(False)");
  for (const ComValue* given : {(const ComValue*)nullptr, (const ComValue*)&f}) {
    EXPECT_EQ(VirtualPoint_ReceivedValue(p, given), 0);
    EXPECT_EQ(Text(p->received), "BOOL(True)");
    EXPECT_EQ(p->changed, 0);
    // A wall clock set back by an hour does not hold the pulse.
    FakeClock::SetWall(FakeClock::Wall() - 3600000);
    Step(249);
    EXPECT_EQ(Text(p->received), "BOOL(True)");
    Step(1);
    EXPECT_EQ(Text(p->received), "BOOL(False)");
    EXPECT_EQ(p->pulseEnd, 0u);
  }
  // A write during the pulse restarts the 250 ms.
  VirtualPoint_ReceivedValue(p, nullptr);
  Step(200);
  VirtualPoint_ReceivedValue(p, nullptr);
  Step(200);
  EXPECT_EQ(Text(p->received), "BOOL(True)");
  Step(50);
  EXPECT_EQ(Text(p->received), "BOOL(False)");
}

TEST_F(VirtualPointTest, ConnectionSlotsAreBoundedAndUnique) {
  VirtualPoint* p = a_.Point(R"j({"name":"in","type":1})j");
  EXPECT_FALSE(VirtualPoint_IsConnected(p, nullptr));
  std::vector<std::string> addresses;
  for (int i = 0; i < 17; i++) addresses.push_back(std::string(kDevB) + ".p" + std::to_string(i));
  for (int i = 0; i < 16; i++) EXPECT_EQ(VirtualPoint_Connect(p, addresses[i].c_str()), 0) << i;
  EXPECT_EQ(VirtualPoint_Connect(p, addresses[16].c_str()), -1);
  EXPECT_EQ(VirtualPoint_Connect(p, addresses[3].c_str()), 1);
  EXPECT_TRUE(VirtualPoint_IsConnected(p, addresses[3].c_str()));
  EXPECT_FALSE(VirtualPoint_IsConnected(p, addresses[16].c_str()));
  EXPECT_EQ(VirtualPoint_Disconnect(p, addresses[16].c_str()), 1);
  p->changed = 0;
  EXPECT_EQ(VirtualPoint_Disconnect(p, addresses[3].c_str()), 0);
  EXPECT_EQ(p->changed, 1);
  EXPECT_EQ(VirtualPoint_Connect(p, addresses[16].c_str()), 0);  // takes the freed slot
  EXPECT_STREQ(p->connections[3], addresses[16].c_str());
  for (auto& a : addresses) VirtualPoint_Disconnect(p, a.c_str());
  EXPECT_EQ(p->connected, 0);
  EXPECT_FALSE(VirtualPoint_IsConnected(p, nullptr));
}

TEST_F(VirtualPointTest, PushWritesConnectionsAtMostEvery50ms) {
  VirtualPoint* target = b_.Point(R"j({"name":"t","type":10})j");
  VirtualPoint* out = a_.Point(R"j({"name":"o","direction":1,"type":10})j");
  VirtualPoint_Connect(out, b_.Address("t").c_str());
  ComValue v = Value("FLOAT(1)");
  VirtualPoint_SetValue(out, &v);
  Work();
  EXPECT_EQ(Text(target->received), "FLOAT(1.00)");
  ASSERT_EQ(router_.transmits.size(), 1u);
  v = Value("FLOAT(2)");
  VirtualPoint_SetValue(out, &v);
  Step(49);
  EXPECT_EQ(router_.transmits.size(), 1u);
  Step(1);
  EXPECT_EQ(router_.transmits.size(), 2u);
  EXPECT_EQ(Text(target->received), "FLOAT(2.00)");
  Step(1000);  // nothing pending, nothing pushed
  EXPECT_EQ(router_.transmits.size(), 2u);
}

TEST_F(VirtualPointTest, ReportPaceFollowsTheHeartbeat) {
  struct Case {
    bool live;
    bool changing;     // the owner writes a new value every 100 ms
    uint64_t span;     // ms of work after the first report
    size_t reports;    // reports within the span, the first one excluded
  };
  const Case cases[] = {
      {true, true, 10000, 10},    // once a second
      {true, false, 12000, 3},    // every 4 s
      {false, true, 1200000, 2},  // every 10 minutes, changed or not
      {false, false, 1200000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "live " << c.live << " changing " << c.changing);
    FakeClock::Install();
    router_.reports.clear();
    router_.live = c.live;
    BareDevice d(kDevA);
    router_.devices = {&d.device};
    VirtualPoint* p = d.Point(R"j({"name":"o","direction":1,"type":3})j");
    VirtualPoint_Work(p, Now());
    ASSERT_EQ(router_.reports.size(), 1u);  // the clock is far past the minimum interval
    uint32_t n = 0;
    for (uint64_t t = 100; t <= c.span; t += 100) {
      FakeClock::Advance(100);
      if (c.changing) {
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_UI32;
        v.payload.UI32 = ++n;
        VirtualPoint_SetValue(p, &v);
      }
      VirtualPoint_Work(p, Now());
    }
    EXPECT_EQ(router_.reports.size() - 1, c.reports);
  }
}

TEST_F(VirtualPointTest, RefusedReportStaysPendingForALaterTurn) {
  router_.live = true;
  VirtualPoint* p = a_.Point(R"j({"name":"o","direction":1,"type":1})j");
  Work();
  ASSERT_EQ(router_.reports.size(), 1u);
  ComValue v = Value("UI8(9)");
  Step(1000);
  VirtualPoint_SetValue(p, &v);
  router_.refuseReports = 1;
  Work();
  EXPECT_EQ(router_.reports.size(), 1u);
  EXPECT_EQ(p->reportPending, 1);
  Step(10);
  ASSERT_EQ(router_.reports.size(), 2u);
  EXPECT_EQ(router_.reports[1].value, "UI8(9)");
  EXPECT_EQ(ReportsOf(a_.Address("o")), 2u);
}

TEST_F(VirtualPointTest, SummaryListsTheUsedSlotsInOrder) {
  VirtualPoint* p = a_.Point(R"j({"name":"in","type":9,"unit":"on","pulse":"BOOL(True)","description":"x"})j");
  VirtualPoint_Connect(p, "x.one");
  VirtualPoint_Connect(p, "x.two");
  VirtualPoint_Disconnect(p, "x.one");
  VirtualPoint_Connect(p, "x.three");
  JSONRef data(VirtualPoint_GetData(p));
  JSONText text(data.get(), JSON_COMPACT | JSON_SORT_KEYS);
  EXPECT_STREQ(text.get(),
               R"j({"connections":["x.three","x.two"],"direction":0,"isPulse":true,"name":"in","type":9,)j"
               R"j("unit":"on","value":"BOOL(False)"})j");
}

}  // namespace

namespace {

// The owner's hook hears every change of the value waiting for it, and nothing else.
TEST_F(VirtualPointTest, TheOwnersHookHearsEveryNewValueWaitingForIt) {
  b_.Point(R"j({"name":"src","direction":1,"type":11,"value":"DOUBLE(2.5)"})j");
  VirtualPoint* bell = a_.Point(R"j({"name":"bell","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"})j");
  VirtualPoint* level = a_.Point(R"j({"name":"level","type":11,"value":"DOUBLE(1)"})j");
  VirtualPoint* pulled = a_.Point(R"j({"name":"pulled","type":11,"value":"DOUBLE(0)"})j");
  ASSERT_EQ(VirtualPoint_Connect(pulled, b_.Address("src").c_str()), 0);
  std::vector<std::string> heard;
  auto hook = [](void* owner, VirtualPoint* p) { ((std::vector<std::string>*)owner)->push_back(p->name); };
  for (VirtualPoint* p : {bell, level, pulled}) VirtualPoint_SetOwnerHook(p, hook, &heard);
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> heard;
  };
  ComValue two = Value("DOUBLE(2)"), three = Value("DOUBLE(3)");
  const Case cases[] = {
      {"an outside write", [&] { VirtualPoint_ReceivedValue(level, &two); }, {"level"}},
      {"the same value again", [&] { VirtualPoint_ReceivedValue(level, &two); }, {}},
      {"the owner's own write and read",
       [&] {
         VirtualPoint_SetValue(level, &three);
         VirtualPoint_GetValue(level, nullptr);
       },
       {}},
      {"a pulse and its end",
       [&] {
         VirtualPoint_ReceivedValue(bell, nullptr);
         Step(250);
       },
       {"bell", "bell"}},
      {"a pull that brings a new value", [&] { Step(1000); }, {"pulled"}},
      {"a pull of the same value", [&] { Step(1000); }, {}},
      {"after the hook is removed",
       [&] {
         VirtualPoint_SetOwnerHook(level, nullptr, nullptr);
         VirtualPoint_ReceivedValue(level, &three);
       },
       {}},
  };
  Work();  // the pull's clock starts
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    c.act();
    EXPECT_EQ(heard, c.heard);
  }
}

}  // namespace
