/*
 * Moves frames between two ends in memory, with time given by the caller. A round first pulls what
 * both sides have to send, then delivers what is due, so a frame without delay arrives in the
 * round that sent it, while an answer to it waits for the next round's pull. Each copy sits in the
 * receiving end's queue with its due time and a running number.
 */
#include "tests/support/MemoryLink.h"

#include <algorithm>

#include "Libs/Buffer.h"
#include "com/wComNetwork.h"

MemoryLink::MemoryLink(uint32_t seed) : rng_(seed) {}

uint32_t MemoryLink::GetMaxSize(void*, ComMessage*) { return ComMessage_MAX_SIZE; }

void MemoryLink::Attach(Side side, wComNetwork* network) {
  ComMessage_FuncOut_Set(&Up(side), network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&network->funcIn, this, MemoryLink::GetMaxSize);
}

bool MemoryLink::Chance(double p) {
  // No number is drawn here, so a fault left at 0 does not shift the seeded sequence for the
  // others.
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

void MemoryLink::Send(Side from, Frame&& bytes, uint64_t now) {
  End& end = ends_[from];
  End& peer = ends_[from == A ? B : A];
  end.counters.sent++;
  int copies = tap_ ? tap_(from, bytes) : 1;
  if (copies <= 0 || Chance(end.faults.drop)) {
    end.counters.dropped++;
    return;
  }
  if (Chance(end.faults.duplicate)) copies++;
  if (copies > 1) end.counters.duplicated++;
  for (int i = 0; i < copies; i++) {
    // Sent at 100 with delay 20 and jitter 5, a copy falls due between 120 and 125; each copy
    // draws its own jitter.
    uint64_t jitter = end.faults.jitterMs ? std::uniform_int_distribution<uint64_t>(0, end.faults.jitterMs)(rng_) : 0;
    peer.inbound.push_back(Pending{now + end.faults.delayMs + jitter, order_++, i + 1 < copies ? bytes : std::move(bytes)});
  }
}

void MemoryLink::Pull(Side from, uint64_t now) {
  End& end = ends_[from];
  for (int i = 0; i < framesPerStep_ && end.up.next; i++) {
    ComMessage_Clear(&end.frame);
    end.frame.proto = ComMessage_ProtoType_WCOM;
    Buffer_Set(&end.frame.body, end.area, sizeof(end.area));
    if (end.up.next(end.up.context, &end.frame, now) != 1) break;
    // The bytes are copied out because the next pull fills the same area again.
    Send(from, Frame(end.area, end.area + end.frame.body.length), now);
  }
}

void MemoryLink::Deliver(Side to, uint64_t now) {
  End& end = ends_[to];
  // The due frames are taken out first: what the layers above do with one may not disturb the walk.
  std::vector<Pending> due;
  for (auto it = end.inbound.begin(); it != end.inbound.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = end.inbound.erase(it);
    } else {
      ++it;
    }
  }
  // Frames due at the same time keep the order they were sent in.
  std::sort(due.begin(), due.end(), [](const Pending& x, const Pending& y) {
    return x.due != y.due ? x.due < y.due : x.order < y.order;
  });
  Side from = to == A ? B : A;
  for (Pending& p : due) {
    ends_[from].counters.delivered++;
    if (!end.up.received) continue;
    ComMessage_Clear(&end.frame);
    end.frame.proto = ComMessage_ProtoType_WCOM;
    end.frame.state = ComMessage_State_RECEIVED;
    Buffer_Set(&end.frame.body, end.area, sizeof(end.area));
    Buffer_AddBuffer(&end.frame.body, p.bytes.data(), (uint32_t)p.bytes.size());
    end.up.received(end.up.context, &end.frame, now);
  }
}

void MemoryLink::Work(uint64_t now) {
  Pull(A, now);
  Pull(B, now);
  Deliver(B, now);
  Deliver(A, now);
}
