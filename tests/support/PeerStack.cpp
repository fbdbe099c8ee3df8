/*
 * Builds a network layer and a transport that call each other through hooks, tracks the sessions
 * made on them, and joins two such stacks over a link on a driven clock. In a round the link calls
 * up into both network layers to fetch and hand over frames, then each transport works; what a
 * transport queues then is fetched by the link in the next round. The event log copies what it
 * needs inside the callback, so its entries do not depend on the messages afterwards.
 */
#include "tests/support/PeerStack.h"

#include <algorithm>
#include <jansson.h>

#include "Libs/LeakTracker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "tests/support/FakeClock.h"

ComValue Str(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetString(&v, text, 1);
  ComValue_GetSize(&v);
  return v;
}

ComValue U8(uint8_t value) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetUInt8(&v, value);
  ComValue_GetSize(&v);
  return v;
}

ComValue Uuid(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  uuid id;
  // A text that does not parse gives back the cleared value, with no other sign of failure.
  if (uuid_Parse(&id, text) == 0) {
    v.type = ComValue_Type_UUID;
    std::copy(id.bytes, id.bytes + 16, v.payload.UUID);
    ComValue_GetSize(&v);
  }
  return v;
}

ComValue RandomUuid() {
  uuid id;
  uuid_Generate(&id);
  return Uuid(id.text);
}

int64_t OutstandingBlocks() {
  const LeakTracker_Stack* stacks = LeakTracker_GetStacks();
  for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++) {
    // The total is read from the entry with the empty hash; without such an entry the answer is 0.
    if (stacks[i].hash == LEAKTRACKER_EMPTY_HASH) return stacks[i].outstanding;
  }
  return 0;
}

// The allocator takes a 32-bit size, so a larger request fails with null; cut to 32 bits,
// 4294967296 would become 0.
static void* _JsonAlloc(size_t size) { return size > UINT32_MAX ? nullptr : WAllocator_Alloc((uint32_t)size); }
static void _JsonFree(void* p) { WAllocator_Free(p); }

// The setting holds for the whole process: a value made before the call would be freed by an
// allocator that did not hand it out.
void RouteJsonThroughAllocator() { json_set_alloc_funcs(_JsonAlloc, _JsonFree); }

// ---- EventLog ---------------------------------------------------------------------------------

int EventLog::Watch(ComMessage* message) { return ComMessage_SetCallback(message, EventLog::Callback, this); }

int EventLog::Callback(void* user, ComMessage_Event event, ComMessage*, ComMessage* other, uint64_t now) {
  auto* log = (EventLog*)user;
  Entry entry{event, now, {}, other ? other->type : ComMessage_Type_NONE,
              other ? other->content : ComMessage_Content_RAW};
  if (other && other->body.readPtr) entry.other.assign(other->body.readPtr, other->body.readPtr + other->body.available);
  log->entries.push_back(std::move(entry));
  // Only RESPONSE answers with the test's chosen result; the other events answer 0.
  return event == ComMessage_Event_RESPONSE ? log->responseResult : 0;
}

int EventLog::Count(ComMessage_Event event) const {
  return (int)std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.event == event; });
}

// Sending and removal do not count: a log of "SENT RESENT TIMEOUT REMOVED" gives 1, so a test can
// check that a message ended exactly once.
int EventLog::Outcomes() const {
  return Count(ComMessage_Event_RESPONSE) + Count(ComMessage_Event_CONFIRMED) + Count(ComMessage_Event_DONE) +
         Count(ComMessage_Event_TIMEOUT) + Count(ComMessage_Event_ERROR);
}

std::vector<uint64_t> EventLog::Times(ComMessage_Event event) const {
  std::vector<uint64_t> times;
  for (const Entry& e : entries)
    if (e.event == event) times.push_back(e.at);
  return times;
}

std::string EventLog::Names() const {
  std::string names;
  for (const Entry& e : entries) {
    if (!names.empty()) names += " ";
    names += ComMessage_Event_ToString(e.event);
  }
  return names;
}

// ---- PeerStack --------------------------------------------------------------------------------

PeerStack::PeerStack() {
  wComNetwork_Initialize(&network);
  wComTransport_Initialize(&transport);
  // Upwards, the network fetches messages from the transport and hands it received ones;
  // downwards, the transport asks the network for the size limit.
  ComMessage_FuncOut_Set(&network.funcOut, &transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                         nullptr);
  ComMessage_FuncIn_Set(&transport.funcIn, &network, wComNetwork_GetMaxSize);
}

PeerStack::~PeerStack() {
  // Children first (they were tracked after their parents), so no disposal meets a freed parent.
  while (!sessions_.empty()) {
    // Nothing is popped here: disposing the session raises its Disposed event, and OnSessionEvent
    // takes it off the list. The loop ends only because Track hooked that event.
    wComSession* s = sessions_.back();
    if (s->device) {
      wComDevice_DestroySession(s->device, s);
    } else {
      wComSession_Dispose(s);
    }
  }
  wComTransport_Dispose(&transport);
  wComNetwork_Dispose(&network);
}

wComDevice* PeerStack::AddDevice(const ComValue* id, const ComValue* networkId) {
  wComDevice* device = nullptr;
  wComTransport_CreateDevice(&transport, id, networkId, &device);
  return device;
}

wComDevice* PeerStack::FirstDevice() const {
  return transport.devices.first ? (wComDevice*)transport.devices.first->item : nullptr;
}

int PeerStack::OnSessionEvent(EventHooks* hooks, int32_t, EventHook* hook, void*) {
  auto* stack = (PeerStack*)hook->userData;
  auto& list = stack->sessions_;
  // Also runs when a test disposes a session itself, so the destructor does not meet it again. The
  // pointer is only compared, not followed.
  list.erase(std::remove(list.begin(), list.end(), (wComSession*)hooks->owner), list.end());
  return 0;
}

void PeerStack::Track(wComSession* session) {
  if (!session) return;
  // The hook keeps the address of this stack, which therefore has to stay where it is while
  // tracked sessions live.
  EventHooks_HookEvent(&session->hooks, wComSession_Event_Disposed, this, PeerStack::OnSessionEvent);
  sessions_.push_back(session);
}

wComSession* PeerStack::AddSession(wComDevice* device, const char* name, const ComValue* function,
                                   const ComValue* channel, const ComValue* remote) {
  if (!device) device = FirstDevice();
  wComSession* session = nullptr;
  if (wComDevice_CreateSession(device, name, function, channel, remote, &session) != 0) return nullptr;
  Track(session);
  return session;
}

// ---- LinkedStacks -----------------------------------------------------------------------------

LinkedStacks::LinkedStacks(uint32_t seed) : link(seed) {
  link.Attach(MemoryLink::A, &a.network);
  link.Attach(MemoryLink::B, &b.network);
}

void LinkedStacks::Step() {
  // The clock is read once, so the link and both transports see the same time within a round.
  uint64_t now = SystemMonotonicMS(nullptr);
  link.Work(now);
  a.Work(now);
  b.Work(now);
}

void LinkedStacks::Run(uint64_t ms, uint64_t stepMs) {
  // A part step counts as a whole one: 25 ms in steps of 10 makes three rounds and moves the clock
  // 30 ms. stepMs has to be above 0, or the loop does not end.
  for (uint64_t t = 0; t < ms; t += stepMs) {
    FakeClock::Advance(stepMs);
    Step();
  }
}

bool LinkedStacks::RunUntil(const std::function<bool()>& done, uint64_t maxMs, uint64_t stepMs) {
  for (uint64_t t = 0; t <= maxMs; t += stepMs) {
    // Checked before the clock moves, so a condition that already holds costs no time. With maxMs
    // 20 and stepMs 10 up to three rounds run, and the check after the loop sees the result of the
    // last one.
    if (done()) return true;
    FakeClock::Advance(stepMs);
    Step();
  }
  return done();
}
