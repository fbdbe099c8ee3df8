// Sessions of one function and channel that differ only by their remote: a message reaches the
// one whose remote is its source, on the device and among the children of a session; one that
// no session takes is dropped, and the device's owner never sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/ComMessage.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"
#include "tests/support/PeerStack.h"

namespace {

std::vector<std::string> g_received;

int Record(void* context, ComMessage*, uint64_t) {
  g_received.push_back((const char*)context);
  return 1;
}

const char kR1[] = "4b455354-0000-0000-0000-0a0b0c0d0e01";
const char kR2[] = "4b455354-0000-0000-0000-0a0b0c0d0e02";
const char kR3[] = "4b455354-0000-0000-0000-0a0b0c0d0e03";
const char kName[] = "be998d87-ef5d-47d9-a71a-c85b1ea96bd8";

struct Case {
  const char* source;
  std::vector<std::string> expected;
};

class SessionRemoteDispatch : public testing::Test {
 protected:
  void SetUp() override {
    g_received.clear();
    wComTransport_Initialize(&transport_);
    ComValue id = Uuid("50469327-0000-0000-0000-c5d8fd31c66c");
    ASSERT_EQ(wComTransport_CreateDevice(&transport_, &id, nullptr, &device_), 0);
    ComMessage_FuncOut_Set(&device_->funcOut, (void*)"owner", nullptr, Record, nullptr);
  }
  void TearDown() override { wComTransport_Dispose(&transport_); }
  void Deliver(const char* source) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, 8);
    m.function = Str("Field");
    m.channel = U8(1);
    m.src = Uuid(source);
    wComDevice_MessageReceived(device_, &m, 0);
    ComMessage_Dispose(&m);
  }
  void Expect(const Case& c) {
    g_received.clear();
    Deliver(c.source);
    EXPECT_EQ(g_received, c.expected) << c.source;
  }
  wComTransport transport_{};
  wComDevice* device_ = nullptr;
};

TEST_F(SessionRemoteDispatch, TheDeviceHandsAMessageToTheSessionOfItsSource) {
  ComValue function = Str("Field"), channel = U8(1), r1 = Uuid(kR1), r2 = Uuid(kR2);
  wComSession *a = nullptr, *b = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(device_, kName, &function, &channel, &r1, &a), 0);
  ASSERT_EQ(wComDevice_CreateSession(device_, kName, &function, &channel, &r2, &b), 0);
  ComMessage_FuncOut_Set(&a->funcOut, (void*)"first", nullptr, Record, nullptr);
  ComMessage_FuncOut_Set(&b->funcOut, (void*)"second", nullptr, Record, nullptr);
  const Case cases[] = {{kR1, {"first"}}, {kR2, {"second"}}, {kR3, {}}};
  for (const Case& c : cases) Expect(c);
}

TEST_F(SessionRemoteDispatch, ASessionHandsAMessageToTheChildOfItsSource) {
  ComValue none, channel = U8(1), r1 = Uuid(kR1), r2 = Uuid(kR2);
  ComValue_Clear(&none);
  ComValue function = Str("Field");
  wComSession* parent = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(device_, kName, &function, &none, nullptr, &parent), 0);
  ComMessage_FuncOut_Set(&parent->funcOut, (void*)"parent", nullptr, Record, nullptr);
  // Children with another function, so that only the parent's dispatch can reach them.
  ComValue other = Str("Other");
  wComSession *a = nullptr, *b = nullptr;
  ASSERT_EQ(wComSession_Spawn(parent, kName, &other, &channel, &r1, &a), 0);
  ASSERT_EQ(wComSession_Spawn(parent, kName, &other, &channel, &r2, &b), 0);
  ComMessage_FuncOut_Set(&a->funcOut, (void*)"first", nullptr, Record, nullptr);
  ComMessage_FuncOut_Set(&b->funcOut, (void*)"second", nullptr, Record, nullptr);
  ComMessage m;
  for (const Case& c : {Case{kR1, {"first"}}, Case{kR2, {"second"}}, Case{kR3, {}}}) {
    g_received.clear();
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, 8);
    m.function = Str("Field");
    m.channel = U8(1);
    m.src = Uuid(c.source);
    wComSession_MessageReceived(parent, &m, 0);
    ComMessage_Dispose(&m);
    EXPECT_EQ(g_received, c.expected) << c.source;
  }
}

}  // namespace
