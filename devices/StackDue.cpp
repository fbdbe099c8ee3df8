// Reads the stack's records, never changes them. The queue's rule mirrors the transport's turn
// (a message times out at time + timeout and is retransmitted at nextRetry while it waits; a
// message still to be sent waits for the line, which may be missing, so it is not "now" as it
// is for the cloud link); the devices answer for their sessions and segment exchanges. A rule
// that falls out of step only costs wake-ups on the safe side, as long as every unknown state
// answers "now".
#include "devices/StackDue.h"

#include "com/ComMessage.h"
#include "com/wComDevice.h"

static uint64_t _Earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

static uint64_t _MessageDue(const ComMessage* m, uint64_t now) {
  switch (m->state) {
    case ComMessage_State_INIT:
    case ComMessage_State_SEGMENTED:
      return UINT64_MAX;  // not the queue's to time: its sender moves it on
    case ComMessage_State_ENQUEUED:
    case ComMessage_State_WAITING: {
      uint64_t due = m->timeout > UINT64_MAX - m->time ? UINT64_MAX : m->time + m->timeout;
      if (m->state == ComMessage_State_WAITING && m->nextRetry != 0) due = _Earlier(due, m->nextRetry);
      return due;
    }
    default:
      return now;  // to be reported or freed on the next turn
  }
}

uint64_t StackDue_Transport(const wComTransport* transport, uint64_t now) {
  if (!transport) return UINT64_MAX;
  uint64_t due = UINT64_MAX;
  for (const LinkedListNode* n = transport->queue.first; n && due > now; n = n->next)
    due = _Earlier(due, _MessageDue((const ComMessage*)n->item, now));
  // The devices know their sessions' and segment exchanges' own times.
  for (const LinkedListNode* n = transport->devices.first; n && due > now; n = n->next)
    due = _Earlier(due, wComDevice_NextDue((const wComDevice*)n->item, now));
  return due;
}

uint64_t StackDue_DisconnectedLink(const wComLink* link, uint64_t now) {
  if (!link) return UINT64_MAX;
  if (!link->rx.enabled && !link->tx.enabled) return link->connected ? now : UINT64_MAX;
  if (link->connected) return now;
  uint64_t due = link->receiveTimeout;
  if (link->statisticsDue) due = _Earlier(due, link->statisticsDue);
  return due;
}
