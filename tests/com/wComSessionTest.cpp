// Sessions: the JSON answer table, message creation, the "CF" schedule, children, expiry of
// encrypted sessions and disposal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "tests/com/StackTest.h"
#include "tests/support/Capture.h"

namespace {

const char* const kCoreName = "c0c0c0c0-0000-4000-8000-0000000000c0";
const char* const kServicesName = "5e5e5e5e-0000-4000-8000-00000000005e";

// What the JSON handler of the answering session does, and what it saw.
struct HandlerScript {
  int code = 0;
  const char* reply = nullptr;  // JSON text of the reply, or none
  int calls = 0;
  std::string request;          // the request it was given, dumped
  std::string who;              // context of the last call
} g_script;

int ScriptedHandler(void* context, ComMessage*, json_t* request, json_t** reply, uint64_t) {
  g_script.calls++;
  g_script.who = context ? (const char*)context : "";
  char* text = json_dumps(request, JSON_COMPACT);
  g_script.request = text ? text : "";
  json_free_t freeFn = nullptr;
  json_get_alloc_funcs(nullptr, &freeFn);
  freeFn(text);
  if (g_script.reply) *reply = json_loads(g_script.reply, 0, nullptr);
  return g_script.code;
}

std::vector<std::string> g_plain;
int PlainHook(void* context, ComMessage*, uint64_t) {
  g_plain.push_back(context ? (const char*)context : "");
  return 1;
}

std::string BodyText(const std::vector<uint8_t>& body) {
  std::string text(body.begin(), body.end());
  EXPECT_FALSE(text.empty());
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\0') << "JSON bodies end with their NUL";
    text.pop_back();
  }
  return text;
}

std::string StoredText(const ComMessage* m) {
  return std::string((const char*)m->body.data, m->body.length);
}

class SessionTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    g_script = HandlerScript{};
    g_plain.clear();
  }
};

// ---- The JSON answer table over two stacks --------------------------------------------------------

class AnswerTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    a = net.a.AddDevice(&idA);
    b = net.b.AddDevice(&idB);
    asker = net.a.AddSession(a, kCoreName, &core, nullptr, &idB);
    answerer = net.b.AddSession(b, kCoreName, &core, nullptr, nullptr);
    ComMessage_FuncOut_Set(&answerer->funcOut, (void*)"answerer", nullptr, PlainHook, (void*)ScriptedHandler);
  }

  // Sends a JSON message of the type from A's session and runs until it leaves A's queue.
  EventLog Ask(ComMessage_Type type, const char* json) {
    EventLog log;
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateJSONMessage(asker, nullptr, type, "Read", json_loads(json, 0, nullptr), &m), 0);
    if (!m) return log;
    EXPECT_EQ(wComSession_SendMessage(asker, m, 2000, 1, EventLog::Callback, &log), 0);
    EXPECT_TRUE(net.RunUntil([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 3000));
    return log;
  }

  LinkedStacks net;
  const ComValue idA = Uuid("aaaaaaaa-0000-4000-8000-00000000000a");
  const ComValue idB = Uuid("bbbbbbbb-0000-4000-8000-00000000000b");
  const ComValue core = Str("Core");
  wComDevice* a = nullptr;
  wComDevice* b = nullptr;
  wComSession* asker = nullptr;
  wComSession* answerer = nullptr;
};

struct AnswerCase {
  const char* name;
  ComMessage_Type type;
  int code;
  const char* reply;
  const char* answer;  // JSON text of the answer, or none
  const char* events;  // on the asker's message
};

const AnswerCase kAnswers[] = {
    {"a Request whose handler gives 0 and no reply gets no answer", ComMessage_Type_Request, 0, nullptr, nullptr,
     "SENT TIMEOUT REMOVED"},
    {"a Request whose handler gives 5 and no reply is answered with the code", ComMessage_Type_Request, 5, nullptr,
     "{\"code\":5}", "SENT RESPONSE REMOVED"},
    {"a Request whose handler replies is answered with code and data", ComMessage_Type_Request, 0, "{\"x\":1}",
     "{\"code\":0,\"data\":{\"x\":1}}", "SENT RESPONSE REMOVED"},
    {"a negative code travels unchanged", ComMessage_Type_Request, -2, "[1,2]", "{\"code\":-2,\"data\":[1,2]}",
     "SENT RESPONSE REMOVED"},
    {"an UnAck is handled but never answered, its reply released", ComMessage_Type_UnAck, 3, "{\"x\":1}", nullptr,
     "SENT REMOVED"},
};

TEST_F(AnswerTest, HandlerResultsAndMessageTypesDecideTheAnswer) {
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.name);
    g_script = HandlerScript{};
    g_script.code = c.code;
    g_script.reply = c.reply;
    EventLog log = Ask(c.type, "{\"q\":1.23456}");
    EXPECT_EQ(g_script.calls, 1);
    EXPECT_EQ(g_script.who, "answerer");
    EXPECT_EQ(g_script.request, "{\"q\":1.2}") << "requests are dumped with two significant digits";
    EXPECT_TRUE(g_plain.empty());
    EXPECT_EQ(log.Names(), c.events);
    for (const auto& e : log.entries) {
      if (e.event != ComMessage_Event_RESPONSE) continue;
      EXPECT_EQ(e.otherType, ComMessage_Type_Response);
      EXPECT_EQ(e.otherContent, ComMessage_Content_JSON);
      EXPECT_EQ(BodyText(e.other), c.answer);
    }
  }
  // Every answer was stamped WCOM and confirmed: none is left waiting on B.
  net.Run(100);
  EXPECT_EQ(net.b.Queued(), 0);
}

TEST_F(AnswerTest, ARequestThatCannotBeDecodedIsAnsweredMinusOne) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"not JSON", std::string("{nope", 6)},
      {"invalid UTF-8", std::string("\"\xff\xfe\"", 5)},
      {"empty", std::string()},
      {"not an object", std::string("[1,2]", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = HandlerScript{};
    EventLog log;
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(asker, nullptr, ComMessage_Type_Request, "Read", -1, &m), 0);
    m->content = ComMessage_Content_JSON;
    if (!c.body.empty()) Buffer_AddBuffer(&m->body, c.body.data(), (uint32_t)c.body.size());
    ASSERT_EQ(wComSession_SendMessage(asker, m, 2000, 1, EventLog::Callback, &log), 0);
    ASSERT_TRUE(net.RunUntil([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 3000));
    EXPECT_EQ(g_script.calls, 0);
    EXPECT_EQ(log.Names(), "SENT RESPONSE REMOVED");
    for (const auto& e : log.entries) {
      if (e.event == ComMessage_Event_RESPONSE) {
        EXPECT_EQ(BodyText(e.other), "{\"code\":-1}");
      }
    }
  }
}

TEST_F(AnswerTest, WhatTheHandlerDoesNotTakeGoesToThePlainHook) {
  struct {
    const char* name;
    ComMessage_Content content;
    const char* body;
    bool handler;
    int handlerCalls;
    size_t plainCalls;
  } cases[] = {
      {"a raw body goes to the plain hook", ComMessage_Content_RAW, "{}", true, 0, 1},
      {"JSON that does not parse goes to the plain hook", ComMessage_Content_JSON, "{nope", true, 0, 1},
      {"JSON without a handler goes to the plain hook", ComMessage_Content_JSON, "{}", false, 0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = HandlerScript{};
    g_plain.clear();
    wComSession_SetJSONHandler(answerer, c.handler ? ScriptedHandler : nullptr, answerer->funcOut.context);
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(asker, nullptr, ComMessage_Type_UnAck, "Read", -1, &m), 0);
    Buffer_AddString(&m->body, c.body);
    m->content = c.content;
    ASSERT_EQ(wComSession_SendMessage(asker, m, 1000, 0, nullptr, nullptr), 0);
    net.Run(30);
    EXPECT_EQ(g_script.calls, c.handlerCalls);
    EXPECT_EQ(g_plain.size(), c.plainCalls);
  }
}

TEST_F(AnswerTest, ASessionWithARemoteIgnoresOtherSources) {
  ComValue elsewhere = RandomUuid();
  answerer->remote = elsewhere;
  EventLog log = Ask(ComMessage_Type_Request, "{}");
  EXPECT_EQ(g_script.calls, 0);
  EXPECT_EQ(log.Names(), "SENT TIMEOUT REMOVED");
}

// ---- Creating --------------------------------------------------------------------------------------

TEST_F(SessionTest, ASignedMessageWhoseKeyIsUnknownIsDroppedNotHandledAsUnsigned) {
  PeerStack s;
  const ComValue core = Str("Core");
  wComSession* session = s.AddSession(s.AddDevice(), kCoreName, &core, nullptr, nullptr);
  static int handled = 0;
  handled = 0;
  wComSession_SetJSONHandler(
      session, [](void*, ComMessage*, json_t*, json_t**, uint64_t) { return ++handled, 0; }, nullptr);
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1);
  m.function = core;
  m.content = ComMessage_Content_JSON;
  m.cryptography.RSA_Signed = 1;
  const uint8_t keyId[16] = {1, 2, 3};
  Buffer_AddBuffer(&m.body, keyId, sizeof(keyId));
  Buffer_AddUInt8(&m.body, 128);
  uint8_t signature[128] = {0};
  Buffer_AddBuffer(&m.body, signature, sizeof(signature));
  Buffer_AddString(&m.body, "{}");
  CaptureStdout();
  wComSession_MessageReceived(session, &m, Now());
  std::string log = CapturedStdout();
  EXPECT_EQ(handled, 0);
  EXPECT_NE(log.find("No valid public key for id 01020300-0000-0000-0000-000000000000"), std::string::npos) << log;
  ComMessage_Dispose(&m);
}

class CreateTest : public SessionTest {
 protected:
  PeerStack s;
  const ComValue remote = Uuid("bbbbbbbb-0000-4000-8000-00000000000b");
  const ComValue core = Str("Core");
  const ComValue services = Str("Services");
};

TEST_F(CreateTest, MessagesCarryTheSessionsAddressesAndJSONDumps) {
  wComSession* session = s.AddSession(s.AddDevice(), kCoreName, &core, &services, &remote);
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, "Read",
                                          json_pack("{s:f}", "v", 3.14159), &m),
            0);
  EXPECT_EQ(m->proto, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(m->content, ComMessage_Content_JSON);
  EXPECT_EQ(ComValue_Compare(&m->dst, &remote), 0) << "no destination given: the session's remote";
  EXPECT_EQ(ComValue_Compare(&m->function, &core), 0);
  EXPECT_EQ(ComValue_Compare(&m->channel, &services), 0);
  EXPECT_STREQ(m->method.payload.STRING, "Read");
  EXPECT_EQ(StoredText(m), std::string("{\"v\":3.1}", 10));

  ASSERT_EQ(wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, "x", nullptr, &m), 0);
  EXPECT_EQ(StoredText(m), std::string("{}", 3));

  std::string longMethod(129, 'm');
  m = (ComMessage*)session;
  EXPECT_EQ(wComSession_CreateMessage(session, nullptr, ComMessage_Type_UnAck, longMethod.c_str(), 0, &m), -3);
  EXPECT_EQ(m, nullptr);
  s.Work(Now());
  for (LinkedListNode* n = s.transport.queue.first; n; n = n->next) {
    EXPECT_NE(((ComMessage*)n->item)->type, ComMessage_Type_UnAck) << "the refused message was destroyed";
  }

  ComMessage request{};
  request.type = ComMessage_Type_Request;
  request.src = remote;
  json_t* value = json_pack("{s:i}", "a", 1);
  ASSERT_EQ(wComSession_CreateReponseJSONMessage(session, value, &request, &m), 0);
  EXPECT_EQ(m->type, ComMessage_Type_Response);
  EXPECT_EQ(m->proto, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(StoredText(m), std::string("{\"a\":1}", 8));
  json_decref(value);  // not consumed
}

TEST_F(CreateTest, ASessionWithoutDeviceCreatesNothing) {
  wComSession session{};
  wComSession_Initialize(&session, nullptr, nullptr, &core, nullptr, nullptr);
  ComMessage* m = nullptr;
  EXPECT_EQ(wComSession_CreateMessage(&session, nullptr, ComMessage_Type_UnAck, "x", 0, &m), -2);
  EXPECT_EQ(wComSession_CreateJSONMessage(&session, nullptr, ComMessage_Type_UnAck, "x", json_object(), &m), -2);
  ComMessage request{};
  request.type = ComMessage_Type_Request;
  EXPECT_EQ(wComSession_CreateResponseMessage(&session, 0, &request, &m), -4);
  EXPECT_EQ(wComSession_Spawn(&session, nullptr, nullptr, &services, nullptr, nullptr), -2);
  wComSession_Dispose(&session);
}

int g_removedCalls = 0;
int CountingCallback(void*, ComMessage_Event, ComMessage*, ComMessage*, uint64_t) {
  g_removedCalls++;
  return 0;
}

TEST_F(CreateTest, ASendWhoseCallbackFindsNoSlotFails) {
  wComSession* session = s.AddSession(s.AddDevice(), kCoreName, &core, nullptr, &remote);
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, "x", 0, &m), 0);
  int users[4];
  for (int& u : users) ASSERT_EQ(ComMessage_SetCallback(m, CountingCallback, &u), 0);
  EXPECT_EQ(wComSession_SendMessage(session, m, 1000, 0, CountingCallback, session), wComSession_SEND_NO_CALLBACK_SLOT);
  EXPECT_EQ(m->state, ComMessage_State_INIT) << "not sent";
  wComSession_DestroyMessage(session, m);
}

// ---- The "CF" schedule ---------------------------------------------------------------------------------

class KeepAliveTest : public SessionTest {
 protected:
  // Runs the stack's rounds every 10 ms up to `until` ms after t0 and returns the times (after
  // t0) at which a "CF" went out.
  std::vector<uint64_t> Run(uint64_t from, uint64_t until, const std::function<void(uint64_t)>& at = nullptr) {
    std::vector<uint64_t> sent;
    for (uint64_t ms = from; ms <= until; ms += 10) {
      At(ms);
      if (at) at(ms);
      s.Work(Now());
      ComMessage offered{};
      uint8_t area[ComMessage_MAX_SIZE];
      for (;;) {
        ComMessage_Clear(&offered);
        Buffer_Set(&offered.body, area, sizeof(area));
        if (wComTransport_NextMessage(&s.transport, &offered, Now()) != 1) break;
        bool cf = offered.method.type == ComValue_Type_STRING && strcmp(offered.method.payload.STRING, "CF") == 0;
        if (cf && ComValue_Compare(&offered.dst, &remote) == 0) {
          EXPECT_EQ(offered.type, ComMessage_Type_Service);
          EXPECT_EQ(offered.body.length, 0u);
          sent.push_back(ms);
        }
      }
    }
    return sent;
  }
  static std::vector<uint64_t> Every(uint64_t from, uint64_t step, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t t = from; t <= to; t += step) out.push_back(t);
    return out;
  }
  static std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  PeerStack s;
  const ComValue remote = Uuid("bbbbbbbb-0000-4000-8000-00000000000b");
  const ComValue core = Str("Core");
};

TEST_F(KeepAliveTest, EverySecondForTenSecondsThenEveryTenSeconds) {
  At(0);
  s.AddSession(s.AddDevice(), kCoreName, &core, nullptr, &remote);
  EXPECT_EQ(Run(0, 40000), Join(Every(0, 1000, 10000), Every(20000, 10000, 40000)));
}

TEST_F(KeepAliveTest, EveryTwoSecondsAfterTheFirstTenWhileEncrypted) {
  At(0);
  wComSession* session = s.AddSession(s.AddDevice(), kCoreName, &core, nullptr, &remote);
  session->encryptionState = wComSession_EncryptionState_Encrypted;
  EXPECT_EQ(Run(0, 16000), Join(Every(0, 1000, 10000), Every(12000, 2000, 16000)));
}

TEST_F(KeepAliveTest, AFailedCreationIsRetriedAfter100ms) {
  At(0);
  wComDevice* d = s.AddDevice();
  std::vector<ComMessage*> fillers;
  for (int i = 0; i < wComTransport_OWN_LIMIT; i++) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComTransport_CreateMessage(&s.transport, ComMessage_Type_UnAck, 0, &m), 0);
    fillers.push_back(m);
  }
  s.AddSession(d, kCoreName, &core, nullptr, &remote);
  auto at = [&](uint64_t ms) {
    if (ms == 50) wComTransport_DestroyMessage(&s.transport, fillers[0]);
  };
  EXPECT_EQ(Run(0, 1200, at), std::vector<uint64_t>({100, 1100}));
  for (size_t i = 1; i < fillers.size(); i++) wComTransport_DestroyMessage(&s.transport, fillers[i]);
}

TEST_F(KeepAliveTest, ANewNetworkIdMakesTheSessionsSendAtOnce) {
  At(0);
  wComDevice* d = s.AddDevice();
  s.AddSession(d, kCoreName, &core, nullptr, &remote);
  ComValue network = RandomUuid();
  auto at = [&](uint64_t ms) {
    if (ms == 500) wComDevice_SetNetworkID(d, &network);
  };
  EXPECT_EQ(Run(0, 1600, at), std::vector<uint64_t>({0, 500, 1500}));
}

// ---- Encrypted sessions' lifetime --------------------------------------------------------------------

std::vector<std::string> g_events;
int RecordEvent(EventHooks*, int32_t event, EventHook*, void*) {
  g_events.push_back(wComSession_Event_ToString(event));
  return 0;
}

TEST_F(KeepAliveTest, AnEncryptedSessionLivesAsLongAsCFArrives) {
  At(0);
  g_events.clear();
  wComDevice* d = s.AddDevice();
  wComSession* parent = s.AddSession(d, kCoreName, &core, nullptr, nullptr);
  EventHooks_Hook(&parent->hooks, nullptr, RecordEvent);
  ComValue sessionId = RandomUuid();
  wComSession* encrypted = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(d, kCoreName, &sessionId, nullptr, &remote, &encrypted), 0);
  encrypted->expires = Now() + wComSession_EXPIRY_MS;
  LinkedList_AddLast(&parent->encryptedSessions, encrypted);

  ComMessage cf{};
  cf.type = ComMessage_Type_Service;
  cf.method = Str("CF");
  cf.src = remote;
  At(6000);
  EXPECT_EQ(wComSession_MessageReceived(encrypted, &cf, Now()), 0);
  EXPECT_EQ(encrypted->expires, Now() + wComSession_EXPIRY_MS) << "renewed by CF";
  EXPECT_EQ(wComSession_MessageReceived(parent, &cf, Now()), 0);
  EXPECT_EQ(parent->expires, 0u) << "a session without expiry stays without";

  Run(6000, 15990);
  EXPECT_EQ(d->sessions.count, 2);
  Run(16000, 16300);
  EXPECT_EQ(g_events, std::vector<std::string>({"EncryptUnSpawned"}));
  EXPECT_EQ(parent->encryptedSessions.count, 0);
  EXPECT_EQ(d->sessions.count, 1) << "the expired session disposed itself on its next turn";
}

TEST_F(KeepAliveTest, DisposingASessionDestroysItsEncryptedSessions) {
  wComDevice* d = s.AddDevice();
  wComSession* parent = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(d, kCoreName, &core, nullptr, nullptr, &parent), 0);
  for (int i = 0; i < 2; i++) {
    ComValue id = RandomUuid();
    wComSession* e = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(d, kCoreName, &id, nullptr, &remote, &e), 0);
    LinkedList_AddLast(&parent->encryptedSessions, e);
  }
  ComValue id = RandomUuid();
  ASSERT_EQ(wComDevice_CreateSession(d, kCoreName, &id, nullptr, &remote, &parent->encryptedSession), 0);
  EXPECT_EQ(d->sessions.count, 4);
  wComDevice_DestroySession(d, parent);
  EXPECT_EQ(d->sessions.count, 0);
}

// ---- Children ---------------------------------------------------------------------------------------------

class ChildTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    d = s.AddDevice();
    parent = s.AddSession(d, kCoreName, &core, nullptr, nullptr);
    ComMessage_FuncOut_Set(&parent->funcOut, (void*)"parent", nullptr, PlainHook, (void*)ScriptedHandler);
  }
  wComSession* SpawnServices() {
    wComSession* child = nullptr;
    EXPECT_EQ(wComSession_Spawn(parent, kServicesName, nullptr, &services, nullptr, &child), 0);
    s.Track(child);
    ComMessage_FuncOut_Set(&child->funcOut, (void*)"child", nullptr, PlainHook, (void*)ScriptedHandler);
    return child;
  }
  // A JSON UnAck for the Core function on a channel, as it arrives.
  void Deliver(const ComValue* channel, bool toParent) {
    ComMessage m{};
    uint8_t area[16];
    Buffer_Set(&m.body, area, sizeof(area));
    Buffer_AddString(&m.body, "{}");
    m.type = ComMessage_Type_UnAck;
    m.content = ComMessage_Content_JSON;
    m.function = core;
    if (channel) m.channel = *channel;
    m.src = RandomUuid();
    g_script.code = 1;
    if (toParent) {
      wComSession_MessageReceived(parent, &m, Now());
    } else {
      wComTransport_MessageReceived(&s.transport, &m, Now());
    }
  }

  PeerStack s;
  wComDevice* d = nullptr;
  wComSession* parent = nullptr;
  const ComValue core = Str("Core");
  const ComValue services = Str("Services");
};

TEST_F(ChildTest, SpawnedChildrenInheritAndRefuseAnEmptyChannel) {
  wComSession* child = SpawnServices();
  EXPECT_EQ(ComValue_Compare(&child->function, &core), 0);
  EXPECT_EQ(ComValue_Compare(&child->channel, &services), 0);
  EXPECT_EQ(child->remote.type, ComValue_Type_NONE);
  EXPECT_EQ(child->parent, parent);
  ComValue none;
  ComValue_Clear(&none);
  wComSession* other = nullptr;
  EXPECT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &none, nullptr, &other), -3);
  ASSERT_EQ(wComSession_Spawn(parent, nullptr, nullptr, nullptr, nullptr, &other), 0);
  s.Track(other);
  EXPECT_EQ(other->channel.type, ComValue_Type_NONE) << "no channel given: none, not the parent's";
  EXPECT_EQ(uuid_Compare(&other->name, &parent->name), 0);
  EXPECT_EQ(parent->children.count, 2);
}

TEST_F(ChildTest, MessagesForAChildsChannelReachTheChild) {
  SpawnServices();
  const ComValue other = Str("Other");
  struct {
    const char* name;
    const ComValue* channel;
    bool toParent;
    const char* who;
  } cases[] = {
      {"the device routes the child's channel to the child", &services, false, "child"},
      {"a message the parent receives for the child's channel is handed on", &services, true, "child"},
      {"another channel stays with the parent", &other, true, "parent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = HandlerScript{};
    Deliver(c.channel, c.toParent);
    EXPECT_EQ(g_script.calls, 1);
    EXPECT_EQ(g_script.who, c.who);
  }
}

TEST_F(ChildTest, NothingCallsIntoADisposedSession) {
  wComSession* child = SpawnServices();
  // A message the child sent, with the child's own callback on it.
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(child, nullptr, ComMessage_Type_Request, "x", 0, &m), 0);
  g_removedCalls = 0;
  ASSERT_EQ(wComSession_SendMessage(child, m, 1000, 0, CountingCallback, child), 0);

  wComDevice_DestroySession(d, child);
  EXPECT_EQ(parent->children.count, 0) << "the child left its parent";
  s.Work(Now());
  At(2000);
  s.Work(Now());
  s.Work(Now());
  EXPECT_EQ(g_removedCalls, 0) << "the child's callbacks left the queued message";
  for (LinkedListNode* n = s.transport.queue.first; n; n = n->next) EXPECT_NE(n->item, (void*)m) << "freed";

  g_script = HandlerScript{};
  Deliver(&services, true);
  EXPECT_EQ(g_script.who, "parent");
}

TEST_F(ChildTest, ChildrenOutliveTheirParent) {
  wComSession* child = SpawnServices();
  wComDevice_DestroySession(d, parent);
  EXPECT_EQ(child->parent, nullptr);
  EXPECT_EQ(d->sessions.count, 1);
  g_script = HandlerScript{};
  Deliver(&services, false);
  EXPECT_EQ(g_script.who, "child");
  // The child's own disposal (by the stack) must not touch the freed parent.
}

TEST_F(ChildTest, UnspawnDestroysTheChild) {
  wComSession* child = SpawnServices();
  wComSession_Unspawn(parent, child);
  EXPECT_EQ(parent->children.count, 0);
  EXPECT_EQ(d->sessions.count, 1);
}

}  // namespace

namespace {

TEST_F(SessionTest, DisposalIsSafeOnZeroedRecordsAndTwice) {
  wComTransport transport{};
  wComTransport_Dispose(&transport);
  wComTransport_Initialize(&transport);
  wComDevice* device = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(&transport, nullptr, nullptr, &device), 0);
  wComSession session{};
  wComSession_Dispose(&session);
  ASSERT_EQ(wComSession_Initialize(&session, device, kCoreName, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(LinkedList_AddLast(&device->sessions, &session), 0);
  wComDevice_Cleanup(device);
  wComDevice_Cleanup(device);
  EXPECT_EQ(session.device, nullptr);
  wComSession_Dispose(&session);
  wComSession_Dispose(&session);
  wComTransport_Dispose(&transport);
  wComTransport_Dispose(&transport);
}

}  // namespace
