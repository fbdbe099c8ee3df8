// A peer protocol stack for tests: network layer, transport, devices and sessions, built from the
// system's own layers, so that one test can play the cloud, the I/O board or a field device
// against the stack under test. LinkedStacks joins two of them through a MemoryLink and runs
// them on the driven clock. EventLog records the events of a message. No gtest dependency:
// benchmarks may link it too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "com/ComMessage.h"
#include "com/wComDevice.h"
#include "com/wComNetwork.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"
#include "tests/support/MemoryLink.h"

// Typed values for tests: Str("Core"), U8(0), Uuid("..."), RandomUuid().
ComValue Str(const char* text);
ComValue U8(uint8_t value);
ComValue Uuid(const char* text);
ComValue RandomUuid();

// The blocks the allocation layer has handed out and not taken back (JSON values included once
// RouteJsonThroughAllocator has run).
int64_t OutstandingBlocks();
// Makes the JSON library allocate through the allocation layer, as the controller does, so that
// leaks of JSON values are counted too. Call it while no JSON value is alive.
void RouteJsonThroughAllocator();

// The events one message raised, in order, with their time and the answer's body.
class EventLog {
 public:
  struct Entry {
    ComMessage_Event event;
    uint64_t at;
    std::vector<uint8_t> other;  // the unread body of the answer or confirmation, if any
    ComMessage_Type otherType;
    ComMessage_Content otherContent;
  };
  // Registers on the message (as the last receiver). 0, or -1 when its slots are taken.
  int Watch(ComMessage* message);
  // What the callback answers for RESPONSE (the transport acts on 1, 2 and 3).
  int responseResult = 0;
  std::vector<Entry> entries;

  // Events of one kind, and the outcome events (RESPONSE, CONFIRMED, DONE, TIMEOUT, ERROR).
  int Count(ComMessage_Event event) const;
  int Outcomes() const;
  std::vector<uint64_t> Times(ComMessage_Event event) const;
  std::string Names() const;  // "SENT RESENT TIMEOUT REMOVED"
  static int Callback(void* user, ComMessage_Event event, ComMessage* message, ComMessage* other, uint64_t nowMs);
};

class PeerStack {
 public:
  PeerStack();
  ~PeerStack();
  PeerStack(const PeerStack&) = delete;
  PeerStack& operator=(const PeerStack&) = delete;

  wComNetwork network{};
  wComTransport transport{};

  // A device on the transport; none for id gives a random UUID.
  wComDevice* AddDevice(const ComValue* id = nullptr, const ComValue* networkId = nullptr);
  // A session on a device (nullptr: the first device), disposed with the stack unless the test
  // disposes it first.
  wComSession* AddSession(wComDevice* device, const char* name, const ComValue* function, const ComValue* channel,
                          const ComValue* remote = nullptr);
  // Takes a session the test created otherwise (a spawned child) into the stack's care.
  void Track(wComSession* session);
  wComDevice* FirstDevice() const;

  int Queued() const { return transport.queue.count; }
  void Work(uint64_t nowMs) { wComTransport_Work(&transport, nowMs); }

 private:
  static int OnSessionEvent(EventHooks* hooks, int32_t event, EventHook* hook, void* data);
  std::vector<wComSession*> sessions_;
};

class LinkedStacks {
 public:
  explicit LinkedStacks(uint32_t seed = 1);
  PeerStack a;  // side A: the stack under test
  PeerStack b;  // side B: the peer
  MemoryLink link;

  // One round at the current monotonic clock: the link moves frames, then both transports work.
  void Step();
  // Advances the driven clock by stepMs and runs a round, until ms have passed.
  void Run(uint64_t ms, uint64_t stepMs = 10);
  // Runs such rounds until done() holds or maxMs have passed; whether it held.
  bool RunUntil(const std::function<bool()>& done, uint64_t maxMs, uint64_t stepMs = 10);
};
