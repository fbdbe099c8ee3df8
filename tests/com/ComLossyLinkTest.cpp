// Two stacks over a link that drops, duplicates and reorders frames: every request still ends
// with exactly one outcome, answers are matched with their own requests, and nothing leaks.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/com/StackTest.h"

namespace {

// Answers {"n": n} to a request {"n": n}.
int Echo(void*, ComMessage*, json_t* request, json_t** reply, uint64_t) {
  *reply = json_pack("{s:O}", "n", json_object_get(request, "n"));
  return 0;
}

class LossyLinkTest : public StackTest {};

TEST_F(LossyLinkTest, ThousandRequestsEachEndWithExactlyOneOutcome) {
  constexpr int kRequests = 1000;
  constexpr int kBatch = 100;  // well below the queue limit, answers and confirmations included
  auto net = std::make_unique<LinkedStacks>(20261227);
  MemoryLink::Faults faults;
  faults.drop = 0.10;
  faults.duplicate = 0.05;
  faults.jitterMs = 30;
  net->link.SetFaults(MemoryLink::A, faults);
  net->link.SetFaults(MemoryLink::B, faults);

  const ComValue idA = RandomUuid(), idB = RandomUuid(), core = Str("Core");
  wComDevice* a = net->a.AddDevice(&idA);
  wComDevice* b = net->b.AddDevice(&idB);
  wComSession* asker = net->a.AddSession(a, nullptr, &core, nullptr, &idB);
  wComSession* answerer = net->b.AddSession(b, nullptr, &core, nullptr, &idA);
  ComMessage_FuncOut_Set(&answerer->funcOut, nullptr, nullptr, nullptr, (void*)Echo);

  std::vector<EventLog> logs(kRequests);
  for (int first = 0; first < kRequests; first += kBatch) {
    for (int i = first; i < first + kBatch; i++) {
      ComMessage* m = nullptr;
      ASSERT_EQ(wComSession_CreateJSONMessage(asker, nullptr, ComMessage_Type_Request, "echo",
                                              json_pack("{s:i}", "n", i), &m),
                0);
      ASSERT_EQ(wComSession_SendMessage(asker, m, 2000, 4, EventLog::Callback, &logs[i]), 0);
    }
    bool done = net->RunUntil(
        [&] {
          for (int i = first; i < first + kBatch; i++)
            if (logs[i].Count(ComMessage_Event_REMOVED) == 0) return false;
          return true;
        },
        5000);
    ASSERT_TRUE(done) << "batch starting at " << first;
  }

  int answered = 0;
  for (int i = 0; i < kRequests; i++) {
    SCOPED_TRACE(i);
    const EventLog& log = logs[i];
    EXPECT_EQ(log.Outcomes(), 1) << log.Names();
    EXPECT_EQ(log.Count(ComMessage_Event_REMOVED), 1);
    EXPECT_EQ(log.Count(ComMessage_Event_RESPONSE) + log.Count(ComMessage_Event_TIMEOUT), 1) << log.Names();
    for (const auto& e : log.entries) {
      if (e.event != ComMessage_Event_RESPONSE) continue;
      answered++;
      json_t* answer = json_loadb((const char*)e.other.data(), e.other.size() - 1, 0, nullptr);
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(json_integer_value(json_object_get(json_object_get(answer, "data"), "n")), i)
          << "an answer is matched with its own request";
      json_decref(answer);
    }
  }
  EXPECT_GT(answered, kRequests * 9 / 10);
  EXPECT_GT(net->link.Stats(MemoryLink::A).dropped, 0u);
  EXPECT_GT(net->link.Stats(MemoryLink::B).duplicated, 0u);

  // Unconfirmed answers on B expire; then only keep-alives come and go.
  net->Run(3000);
  EXPECT_LE(net->a.Queued(), 1);
  EXPECT_LE(net->b.Queued(), 1);
  net.reset();
}

}  // namespace
