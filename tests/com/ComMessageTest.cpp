// The message record: name tables, body storage, header copies, callbacks, JSON and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com/ComMessage.h"
#include "tests/support/Capture.h"
#include "tests/support/MessageText.h"

namespace {

// A message that is disposed at the end of the test.
struct Message {
  // The size picks the body storage: 0 gives none, a positive number a fixed block of that many
  // bytes, and -1 a body that grows as bytes are added.
  Message(ComMessage_Type type = ComMessage_Type_NONE, int32_t size = 0) {
    EXPECT_EQ(ComMessage_Initialize(&m, type, size), 0);
  }
  // Disposing here releases the body even when an ASSERT leaves the test early.
  ~Message() { ComMessage_Dispose(&m); }
  // A failed ASSERT_EQ returns from Add only, so the failure is recorded but the calling test goes
  // on with a shorter body.
  void Add(const std::string& bytes) {
    ASSERT_EQ(Buffer_AddBuffer(&m.body, (const uint8_t*)bytes.data(), (uint32_t)bytes.size()), 0);
  }
  // Reads from the start of the storage and ignores the read position, so bytes already consumed
  // are still part of the result.
  std::string Body() const { return std::string((const char*)m.body.data, m.body.length); }
  ComMessage m;
};

// The first refused value gives each table's size: 14 types, 9 states, 18 events, 9 protocol types
// and 3 contents. A name added to a table moves its bound, and the number here has to move with
// it.
TEST(ComMessageNamesTest, TablesAndBoundedLookups) {
  EXPECT_STREQ(ComMessage_Type_ToString(ComMessage_Type_ConfirmSegmentResponse), "ConfirmSegmentResponse");
  EXPECT_STREQ(ComMessage_Type_ToString(ComMessage_Type_UnAck), "UnAck");
  EXPECT_STREQ(ComMessage_State_ToString(ComMessage_State_RECEIVED), "RECEIVED");
  EXPECT_STREQ(ComMessage_Event_ToString(ComMessage_Event_TRANSFERING), "TRANSFERING");
  EXPECT_STREQ(ComMessage_Event_ToString(ComMessage_Event_DECRYPTION_ERROR), "DECRYPTION_ERROR");
  EXPECT_STREQ(ComMessage_ProtoType_ToString(ComMessage_ProtoType_NIMBLE), "NIMBLE");
  EXPECT_STREQ(ComMessage_Content_ToString(ComMessage_Content_JSON), "JSON");
  // One past the end and far beyond give the fixed text.
  for (uint32_t v : {14u, 0xFFFFFFFFu}) EXPECT_STREQ(ComMessage_Type_ToString(v), "UNKNOWN");
  EXPECT_STREQ(ComMessage_State_ToString(9), "UNKNOWN");
  EXPECT_STREQ(ComMessage_Event_ToString(18), "UNKNOWN");
  EXPECT_STREQ(ComMessage_ProtoType_ToString(9), "UNKNOWN");
  EXPECT_STREQ(ComMessage_Content_ToString(3), "UNKNOWN");
}

TEST(ComMessageTest, BodyStorageByInitializeSize) {
  {
    Message none(ComMessage_Type_Request, 0);
    EXPECT_EQ(none.m.type, ComMessage_Type_Request);
    EXPECT_EQ(none.m.body.data, nullptr);
    EXPECT_NE(Buffer_AddUInt8(&none.m.body, 1), 0);  // no storage: appending fails
    EXPECT_EQ(ComMessage_Alloc(&none.m, 4), 0);      // until storage is given
    EXPECT_EQ(Buffer_AddUInt32(&none.m.body, 7), 0);
  }
  {
    Message fixed(ComMessage_Type_Ack, 3);
    fixed.Add("abc");
    EXPECT_NE(Buffer_AddUInt8(&fixed.m.body, 1), 0);  // fixed: no growth
    // Reset only sets the length back to 0, so the same three bytes can be filled again without
    // another allocation.
    ComMessage_Reset(&fixed.m);
    EXPECT_EQ(fixed.m.body.length, 0u);
    EXPECT_NE(fixed.m.body.data, nullptr);  // storage retained
  }
  {
    Message growable(ComMessage_Type_Ack, -1);
    growable.Add(std::string(1000, 'g'));
    EXPECT_EQ(growable.m.body.length, 1000u);
    // Unlike Reset, Free gives up the storage as well, and the pointer becomes null.
    ComMessage_Free(&growable.m);
    EXPECT_EQ(growable.m.body.data, nullptr);
  }
}

// Set copies what describes the message and leaves what belongs to the receiving record: state,
// timeout, time, retries, nextRetry, callbacks and body. The two records hold different values in
// these fields, so a stray copy of one of them cannot pass unnoticed.
TEST(ComMessageTest, SetCopiesTheHeaderAndNeverTheLocalFields) {
  Message src(ComMessage_Type_Response, -1);
  src.m.proto = ComMessage_ProtoType_WCOM;
  src.m.content = ComMessage_Content_STRING;
  src.m.id = TestValue("UI16(9)");
  src.m.method = TestValue("STRING(Read)");
  src.m.segment.id = TestValue("UI8(2)");
  src.m.segment.size = 77;
  src.m.segment.address = 5;
  src.m.highSpeed = 1;
  // retry counts as part of the header and is copied, unlike the similarly named retries below,
  // which stays with the local record.
  src.m.retry = 2;
  src.m.hops = 3;
  src.m.cryptography.AES_Decrypted = 1;
  // Setting byte 15 catches a copy that stops after fewer than 16 bytes of the key id.
  src.m.signerKeyId[15] = 0x42;
  src.m.state = ComMessage_State_WAITING;
  src.m.timeout = 1;
  src.m.time = 2;
  src.m.retries = 3;
  src.m.nextRetry = 4;
  src.Add("body");

  Message dst(ComMessage_Type_NONE, -1);
  dst.Add("keep");
  dst.m.state = ComMessage_State_ENQUEUED;
  dst.m.timeout = 10;
  dst.m.time = 20;
  dst.m.retries = 30;
  dst.m.nextRetry = 40;
  // This callback is not fired in the test. Its user pointer marks slot 0, which shows later that
  // Set left the slots alone.
  ComMessage_SetCallback(&dst.m, [](void*, ComMessage_Event, ComMessage*, ComMessage*, uint64_t) { return 0; },
                         &dst);
  ComMessage_Set(&dst.m, &src.m);

  EXPECT_EQ(dst.m.type, ComMessage_Type_Response);
  EXPECT_EQ(dst.m.proto, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(dst.m.content, ComMessage_Content_STRING);
  EXPECT_EQ(TestText(dst.m.id), "UI16(9)");
  EXPECT_EQ(TestText(dst.m.method), "STRING(Read)");
  EXPECT_EQ(TestText(dst.m.segment.id), "UI8(2)");
  EXPECT_EQ(dst.m.segment.size, 77u);
  EXPECT_EQ(dst.m.segment.address, 5u);
  EXPECT_EQ(dst.m.highSpeed, 1);
  EXPECT_EQ(dst.m.retry, 2);
  EXPECT_EQ(dst.m.hops, 3);
  EXPECT_EQ(dst.m.cryptography.AES_Decrypted, 1);
  EXPECT_EQ(dst.m.signerKeyId[15], 0x42);
  EXPECT_EQ(dst.m.state, ComMessage_State_ENQUEUED);
  EXPECT_EQ(dst.m.timeout, 10u);
  EXPECT_EQ(dst.m.time, 20u);
  EXPECT_EQ(dst.m.retries, 30);
  EXPECT_EQ(dst.m.nextRetry, 40u);
  EXPECT_EQ(dst.m.callbacks[0].user, &dst);
  EXPECT_EQ(dst.Body(), "keep");
}

TEST(ComMessageTest, CopyTakesStoredBytesEvenWhenAlreadyRead) {
  Message src(ComMessage_Type_Request, -1);
  src.Add("hello");
  // With three of the five bytes marked as read, a copy of the unread part alone would give "lo".
  Buffer_ForwardRead(&src.m.body, 3);
  Message dst(ComMessage_Type_NONE, -1);
  // The old body is longer than the new one (12 bytes against 5), so appending or keeping the old
  // length would show in the comparison.
  dst.Add("old contents");
  EXPECT_EQ(ComMessage_Copy(&dst.m, &src.m), 0);
  EXPECT_EQ(dst.Body(), "hello");
  EXPECT_EQ(dst.m.type, ComMessage_Type_Request);
  EXPECT_EQ(ComMessage_Clone(&dst.m, &src.m), 0);
  EXPECT_EQ(dst.Body(), "hello");
  // Source and destination share one body here, so emptying the destination before copying would
  // lose the data.
  EXPECT_EQ(ComMessage_Copy(&dst.m, &dst.m), 0);  // onto itself: nothing changes
  EXPECT_EQ(dst.Body(), "hello");
}

TEST(ComMessageTest, CopyReportsABodyThatDoesNotFit) {
  Message src(ComMessage_Type_Request, -1);
  src.Add("twelve bytes");
  Message small(ComMessage_Type_NONE, 4);
  EXPECT_EQ(ComMessage_Copy(&small.m, &src.m), -1);
  EXPECT_EQ(small.m.body.length, 0u);  // nothing truncated is left behind
  Message none(ComMessage_Type_NONE, 0);
  EXPECT_EQ(ComMessage_Copy(&none.m, &src.m), -1);
  Message emptySrc(ComMessage_Type_Ack, 0);
  EXPECT_EQ(ComMessage_Copy(&none.m, &emptySrc.m), 0);  // nothing to carry fits anywhere
}

TEST(ComMessageTest, SetMethodString) {
  Message m;
  EXPECT_EQ(ComMessage_SetMethodString(&m.m, "Read"), 0);
  EXPECT_EQ(TestText(m.m.method), "STRING(Read)");
  // 128 characters is the longest name accepted, and its value measures one byte more than its
  // characters. At 129 the call fails with -1 instead of cutting the name short.
  const std::string longest(128, 'm');
  EXPECT_EQ(ComMessage_SetMethodString(&m.m, longest.c_str()), 0);
  EXPECT_EQ(ComValue_GetSize(&m.m.method), 129u);
  EXPECT_EQ(ComMessage_SetMethodString(&m.m, std::string(129, 'x').c_str()), -1);
  EXPECT_EQ(TestText(m.m.method), "STRING(" + longest + ")");  // unchanged
  EXPECT_EQ(ComMessage_SetMethodString(&m.m, nullptr), -1);
  // Null is an error, but an empty text is a valid way to clear the method: the value becomes
  // NONE, not a STRING without characters.
  EXPECT_EQ(ComMessage_SetMethodString(&m.m, ""), 0);
  EXPECT_EQ(TestText(m.m.method), "NONE()");
}

TEST(ComMessageTest, ValuesRoundTripThroughTheBody) {
  Message m(ComMessage_Type_Request, -1);
  ComValue in = TestValue("STRING(Core)");
  EXPECT_EQ(ComMessage_WriteValue(&m.m, &in), 0);
  // 513 is 0x0201, so a writer and a reader that disagreed on the byte order would give 258.
  ComValue u = TestValue("UI16(513)");
  EXPECT_EQ(ComMessage_WriteValue(&m.m, &u), 0);
  ComValue out;
  EXPECT_EQ(ComMessage_ReadValue(&m.m, &out), 0);
  EXPECT_EQ(TestText(out), "STRING(Core)");
  EXPECT_EQ(ComMessage_ReadValue(&m.m, &out), 0);
  EXPECT_EQ(TestText(out), "UI16(513)");
  // Writing appends at the end while reading moves its own position forward. Both values are
  // consumed by now, so a third read has nothing to decode and must fail.
  EXPECT_NE(ComMessage_ReadValue(&m.m, &out), 0);
}

// ---- Callbacks -------------------------------------------------------------------------------

struct Calls {
  // Shared by all receivers of a test, so the order of calls can be compared across them.
  std::vector<int> order;
};
struct Receiver {
  Calls* calls;
  int id;
  // What Record hands back to the walk: 0 lets it go on to the next slot, a value such as 7 ends
  // it.
  int result;
};
int Record(void* user, ComMessage_Event, ComMessage*, ComMessage*, uint64_t) {
  auto* r = static_cast<Receiver*>(user);
  r->calls->order.push_back(r->id);
  return r->result;
}

TEST(ComMessageCallbackTest, LastRegisteredIsAskedFirstAndCanStopTheOthers) {
  Message m;
  Calls calls;
  Receiver a{&calls, 0, 0}, b{&calls, 1, 0}, c{&calls, 2, 7};
  EXPECT_EQ(ComMessage_EventCallback(&m.m, ComMessage_Event_SENT, nullptr, 0), 0);  // no slots: 0
  ComMessage_SetCallback(&m.m, Record, &a);
  ComMessage_SetCallback(&m.m, Record, &b);
  EXPECT_EQ(ComMessage_EventCallback(&m.m, ComMessage_Event_SENT, nullptr, 0), 0);
  EXPECT_EQ(calls.order, (std::vector<int>{1, 0}));
  calls.order.clear();
  // c takes the newest slot and is asked first. Its 7 ends the walk and becomes the result of
  // EventCallback, so a and b do not see DONE and the order holds only 2.
  ComMessage_SetCallback(&m.m, Record, &c);
  EXPECT_EQ(ComMessage_EventCallback(&m.m, ComMessage_Event_DONE, nullptr, 0), 7);
  EXPECT_EQ(calls.order, (std::vector<int>{2}));
}

TEST(ComMessageCallbackTest, FourSlotsAndReuseAfterRemove) {
  Message m;
  Calls calls;
  Receiver r[5] = {{&calls, 0, 0}, {&calls, 1, 0}, {&calls, 2, 0}, {&calls, 3, 0}, {&calls, 4, 0}};
  for (int i = 0; i < 4; i++) EXPECT_EQ(ComMessage_SetCallback(&m.m, Record, &r[i]), 0);
  // With all four slots taken a further receiver is refused; it does not push out an earlier one.
  EXPECT_EQ(ComMessage_SetCallback(&m.m, Record, &r[4]), -1);
  ComMessage_CallbackSlot slot{};
  // The user pointer is the key for lookup and removal. All five receivers share the function
  // Record, so the function could not tell them apart.
  EXPECT_EQ(ComMessage_GetCallback(&m.m, &r[1], &slot), 0);
  EXPECT_EQ(slot.user, &r[1]);
  EXPECT_EQ(ComMessage_RemoveCallback(&m.m, &r[1]), 0);
  // GetCallback answers 0 for found and 1 for not found, so its result must not be read as a
  // "found" flag.
  EXPECT_EQ(ComMessage_GetCallback(&m.m, &r[1], &slot), 1);
  EXPECT_EQ(ComMessage_SetCallback(&m.m, Record, &r[4]), 0);
  EXPECT_EQ(m.m.callbacks[1].user, &r[4]);  // the freed slot is reused
}

// A receiver that removes itself while the slots are walked: the walk goes on with the others.
int RemoveSelf(void* user, ComMessage_Event, ComMessage* m, ComMessage*, uint64_t) {
  ComMessage_RemoveCallback(m, user);
  return 0;
}

TEST(ComMessageCallbackTest, ReceiverMayRemoveItselfDuringTheWalk) {
  Message m;
  Calls calls;
  Receiver first{&calls, 0, 0};
  // Only the address of this variable matters: it is the key under which RemoveSelf finds its own
  // slot.
  int self = 0;
  ComMessage_SetCallback(&m.m, Record, &first);
  // Registered last and therefore asked first, so its slot is emptied while the walk still has to
  // reach the other receiver.
  ComMessage_SetCallback(&m.m, RemoveSelf, &self);
  EXPECT_EQ(ComMessage_EventCallback(&m.m, ComMessage_Event_SENT, nullptr, 0), 0);
  EXPECT_EQ(calls.order, std::vector<int>{0});
  // The slot pointer may be null when only the presence of a receiver is asked for.
  EXPECT_EQ(ComMessage_GetCallback(&m.m, &self, nullptr), 1);
}

// ---- JSON ------------------------------------------------------------------------------------

TEST(ComMessageJsonTest, ParsesWithTheBodyLength) {
  struct Case {
    const char* name;
    std::string body;
    uint32_t skip;  // bytes already read
    bool parses;
  } cases[] = {
      {"no terminating NUL", R"({"a":1})", 0, true},
      {"terminating NUL", std::string(R"({"a":1})") + '\0', 0, true},
      {"garbage after the NUL is ignored", std::string(R"({"a":1})") + '\0' + "zz", 0, true},
      {"from the read position", std::string("\x01\x02") + R"({"a":1})", 2, true},
      {"not JSON", "{a:", 0, false},
      {"nothing unread", R"({"a":1})", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m(ComMessage_Type_Request, -1);
    m.m.content = ComMessage_Content_JSON;
    m.Add(c.body);
    // Skipping 2 passes the two bytes in front of the object. Skipping 7 consumes all of {"a":1},
    // which leaves nothing to parse.
    Buffer_ForwardRead(&m.m.body, c.skip);
    CaptureStdout();
    json_t* json = ComMessage_ReadJSON(&m.m);
    std::string log = CapturedStdout();
    EXPECT_EQ(json != nullptr, c.parses);
    if (json) {
      EXPECT_EQ(json_integer_value(json_object_get(json, "a")), 1);
      // ReadJSON hands its caller a reference, which has to be released here.
      json_decref(json);
    }
    // A log line is required only where text was tried and refused. For the body without unread
    // bytes the test makes no demand on the log.
    if (!c.parses && c.skip == 0) {
      EXPECT_NE(log.find("ComMessage_ReadJSON"), std::string::npos);
    }
  }
}

TEST(ComMessageJsonTest, ContentOtherThanJsonGivesNone) {
  Message m(ComMessage_Type_Request, -1);
  m.Add(R"({"a":1})");
  // The body is valid JSON, so the content field alone decides: ReadJSON does not look at the
  // bytes to find out what they are.
  for (auto content : {ComMessage_Content_RAW, ComMessage_Content_STRING}) {
    m.m.content = content;
    EXPECT_EQ(ComMessage_ReadJSON(&m.m), nullptr);
  }
  // The opposite case: the content says JSON, but the body has no storage to read from.
  Message empty(ComMessage_Type_Request, 0);
  empty.m.content = ComMessage_Content_JSON;
  EXPECT_EQ(ComMessage_ReadJSON(&empty.m), nullptr);
}

// ---- Dump ------------------------------------------------------------------------------------

TEST(ComMessagePrintTest, PrintsEveryFieldAndStaysBoundedForLargeBodies) {
  Message m(ComMessage_Type_Response, -1);
  m.m.method = TestValue("STRING(Read)");
  m.m.hops = 2;
  m.m.type = (ComMessage_Type)99;  // out of the table: still printed
  m.Add(std::string(100000, '\x5a'));
  // Ten consumed bytes make the two sizes differ: BODY counts the 99990 unread bytes, RAW all
  // 100000.
  Buffer_ForwardRead(&m.m.body, 10);
  CaptureStdout();
  // Dump is called directly because Print may stay silent once a dump has been printed in this
  // run.
  ComMessage_Dump("title", &m.m);
  std::string out = CapturedStdout();
  for (const char* text : {"-----------title-------------", "type(99): UNKNOWN", "state(0): INIT", "proto(0): NONE",
                           "content(0): RAW", "highSpeed: False", "hops: 2", "method: STRING(Read)",
                           "id: NONE()", "segment.size = 0", "cryptography.AES_Decrypted: False",
                           "BODY(99990b): 5a5a", "RAW(100000b): 5a5a", "...", "-------------------------------"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text;
  }
  // Two hex digits for each of 100000 bytes would take 200000 characters, so this bound holds only
  // if the body dumps are cut short.
  EXPECT_LT(out.size(), 8000u);
}

TEST(ComMessagePrintTest, OnlyTheFirstDumpOfARunIsPrintedUnlessEveryDumpIsAskedFor) {
  Message m(ComMessage_Type_Request, -1);
  m.m.method = TestValue("STRING(list)");
  CaptureStdout();
  for (int i = 0; i < 100; i++) ComMessage_Print("flood", &m.m);
  std::string out = CapturedStdout();
  // Earlier tests of this run may have printed the first one already.
  size_t dumps = 0;
  for (size_t at = out.find("-----------flood"); at != std::string::npos; at = out.find("-----------flood", at + 1))
    dumps++;
  EXPECT_LE(dumps, 1u);
  // The switch takes no message and so applies to all of them. It has to go back to 0 below, or
  // later tests would print each of their dumps.
  ComMessage_SetDumpAll(1);
  CaptureStdout();
  ComMessage_Print("asked", &m.m);
  out = CapturedStdout();
  ComMessage_SetDumpAll(0);
  EXPECT_NE(out.find("-----------asked"), std::string::npos);
}

TEST(ComMessagePrintTest, AMethodNameCannotForgeLogLines) {
  Message m(ComMessage_Type_Request, -1);
  // The name carries a line break followed by text shaped like a log entry. Printed raw, that text
  // would begin a line of its own.
  ComMessage_SetMethodString(&m.m, "x\r\n2026-12-27 12:00:00: Updated UTC from server 0");
  CaptureStdout();
  ComMessage_Dump("forged", &m.m);
  std::string out = CapturedStdout();
  // The leading newline in the search matters: the same words do appear in the output, but inside
  // the method line.
  EXPECT_EQ(out.find("\n2026-12-27 12:00:00: Updated UTC"), std::string::npos) << out;
  EXPECT_NE(out.find("method: STRING(x\\r\\n2026-12-27 12:00:00: Updated UTC from server 0)"), std::string::npos)
      << out;
}

TEST(ComMessageTest, HeaderCrcDependsOnValuesAndRetry) {
  Message a, b;
  a.m.id = TestValue("UI16(1)");
  b.m.id = TestValue("UI16(1)");
  EXPECT_EQ(ComMessage_GetHeaderCRC(&a.m), ComMessage_GetHeaderCRC(&b.m));
  b.m.retry = 1;
  EXPECT_NE(ComMessage_GetHeaderCRC(&a.m), ComMessage_GetHeaderCRC(&b.m));
  // retry goes back to 0 first, so the next difference can come only from the method.
  b.m.retry = 0;
  b.m.method = TestValue("STRING(x)");
  EXPECT_NE(ComMessage_GetHeaderCRC(&a.m), ComMessage_GetHeaderCRC(&b.m));
}

}  // namespace
