/*
 * Floods messages between the interfaces of a bus and keeps the records those interfaces need. A
 * message enters either from the layer below, through BridgeInterface_MessageReceived, or from the
 * layer above, when BridgeInterface_Work pulls it with the next hook; both paths meet in
 * Bridge_MessageReceived. That function offers the message to each interface except the arriving
 * one, and BridgeInterface_QueueMessage then delivers it at once through a received hook or stores
 * a copy. Stored copies wait until the layer below asks for them with BridgeInterface_NextMessage.
 * So the hooks set in funcOut decide how an interface behaves, and they must be set after
 * initialisation, which clears them.
 */
#include "com/Bridge.h"

#include <cstdio>
#include <cstring>

#include "Libs/StringUtils.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/wComTransport.h"
#include "core/StateMachineWorker.h"

// ---- Interface ---------------------------------------------------------------------------------

int BridgeInterface_Initialize(BridgeInterface* iface, Bridge* bus, const char* name, int32_t local) {
  if (!iface) return -1;
  // Zeroing leaves funcOut and funcIn without hooks: until an owner sets them, the interface
  // queues what it is given, BridgeInterface_Work pulls nothing and debug logging is off.
  memset(iface, 0, sizeof(*iface));
  // An empty name counts as no name. The copy belongs to the interface, so the caller may release
  // its own text afterwards.
  iface->name = strdup_(name && *name ? name : BridgeInterface_DEFAULT_NAME);
  if (!iface->name) return -1;
  iface->bus = bus;
  iface->local = local;
  ComValue_Clear(&iface->network);
  iface->queueLimit = BridgeInterface_QUEUE_LIMIT;
  iface->enabled = 1;
  Queue_Init(&iface->queue);
  LinkedList_Initialize(&iface->routes);
  if (ComMessage_Initialize(&iface->work, ComMessage_Type_NONE, -1) != 0) {
    WAllocator_Free(iface->name);
    // The cleared pointer keeps a later BridgeInterface_Dispose from freeing the name a second
    // time.
    iface->name = nullptr;
    return -1;
  }
  // Numbering starts at 0 for each interface: the first message pulled carries 0, the next one 1.
  iface->sequence.type = ComValue_Type_UI64;
  iface->sequence.size = 8;
  iface->sequence.payload.UI64 = 0;
  wrintf("BridgeInterface \"%s\" created on bus\r\n", iface->name);
  return 0;
}

int BridgeInterface_InitializePtr(Bridge* bus, const char* name, int32_t local, BridgeInterface** out) {
  return WAllocator_InitializePtr(out, [&](BridgeInterface* iface) {
    int rc = BridgeInterface_Initialize(iface, bus, name, local);
    // The default name is only filled in inside BridgeInterface_Initialize, so name can still be
    // null here and the log line needs its own fallback.
    if (rc != 0) wrintf("BridgeInterface_Initialize(%s): %i\r\n", name ? name : "", rc);
    return rc;
  });
}

void BridgeInterface_SetEnabled(BridgeInterface* iface, uint8_t enabled) {
  if (!iface || iface->enabled == enabled) return;
  // Disabling does not empty the queue. Copies already waiting stay there and are offered again
  // once the interface is enabled, unless their time-out has passed by then.
  iface->enabled = enabled;
  wrintf(enabled ? "BridgeInterface \"%s\" enabled\r\n" : "BridgeInterface \"%s\" disabled\r\n", iface->name);
}

void BridgeInterface_SetNetworkID(BridgeInterface* iface, const ComValue* network) {
  if (!iface) return;
  if (network)
    iface->network = *network;
  else
    ComValue_Clear(&iface->network);
}

uint32_t BridgeInterface_GetMaxSize(BridgeInterface* iface, ComMessage* message) {
  if (!iface) return ComMessage_FuncIn_DEFAULT_MAX_SIZE;
  return ComMessage_FuncIn_GetMaxSize(&iface->funcIn, message);
}

void BridgeInterface_ClearQueue(BridgeInterface* iface) {
  if (!iface) return;
  while (auto* copy = (ComMessage*)Queue_Pop(&iface->queue)) ComMessage_DisposePtr(&copy);
}

// Drops the oldest copy so that one more fits: a link that is down loses its stalest traffic,
// not everything it holds.
static void _DropOldest(BridgeInterface* iface) {
  // Relies on the queue giving back its entries in the order they were added, so the head is the
  // copy that has waited longest.
  auto* oldest = (ComMessage*)Queue_Pop(&iface->queue);
  ComMessage_DisposePtr(&oldest);
}

int BridgeInterface_QueueMessage(BridgeInterface* iface, ComMessage* message, uint64_t nowMs) {
  if (!iface || !message || !iface->enabled) return 0;
  if (iface->debug >= 1)
    wrintf("BridgeInterface \"%s\" QueueMessage called. Queue size: %i\r\n", iface->name, (int)iface->queue.count);
  // With a received hook the message itself is passed on, not a copy, and the hook runs inside the
  // flood. It may move the read position of the body, which Bridge_MessageReceived puts back
  // afterwards. The queue and its limit play no part on this path.
  if (iface->funcOut.received) return iface->funcOut.received(iface->funcOut.context, message, nowMs);

  // Room is made before the new copy is built. With a limit of 512 and 512 copies waiting, one is
  // dropped, 511 remain and the new copy makes 512 again.
  if (iface->queue.count >= iface->queueLimit) {
    wrintf_Limited("BridgeInterface queue", "BridgeInterface \"%s\" message lost! Queue buffer full! (%i >= %i). Dropping oldest...\r\n",
                   iface->name, (int)iface->queue.count, (int)iface->queueLimit);
    while (iface->queue.count >= iface->queueLimit) _DropOldest(iface);
  }

  // Only the unread part is carried over. If a layer has already read 40 of 100 bytes, the copy is
  // created for 60 and its body begins with the first unread byte.
  uint32_t unread = message->body.available;
  ComMessage* copy = nullptr;
  if (ComMessage_InitializePtr(message->type, (int32_t)unread, &copy) != 0) {
    wrintf("BridgeInterface message lost! Out of memory!\r\n");
    return 1;
  }
  // Up to this point the copy belongs to this function, which must dispose it on failure. Once
  // enqueued it belongs to the queue, and whoever pops it has to dispose it.
  if (!Queue_Enqueue(&iface->queue, copy)) {
    wrintf("BridgeInput message lost! Failed to queue!\r\n");
    ComMessage_DisposePtr(&copy);
    return 0;
  }
  ComMessage_Set(copy, message);
  if (unread) Buffer_AddBuffer(&copy->body, Buffer_GetReadPtr(&message->body), unread);
  // The copy keeps its message's own life: one that waits longer is dropped when it comes up.
  copy->timeout = message->timeout;
  // The time-out is counted from the moment of queueing, so this must be the same clock that the
  // layer below later passes to BridgeInterface_NextMessage.
  copy->time = nowMs;
  // The layer below drains the queue from a task of its own, which may be asleep.
  StateMachineWorker_MoreWork(nullptr);
  return 1;
}

int BridgeInterface_MessageReceived(void* context, ComMessage* message, uint64_t nowMs) {
  auto* iface = (BridgeInterface*)context;
  if (!iface || !message) return 0;
  if (!iface->enabled) {
    wrintf("BridgeInterface \"%s\" message ignored! Interface disabled.\r\n", iface->name);
    return 0;
  }
  if (iface->debug >= 1)
    wrintf("BridgeInterface \"%s\" MessageReceived called. Hops: %i\r\n", iface->name, (int)message->hops);
  // The limit itself is still accepted: a message with 3 hops passes and one with 4 is refused.
  // The count is only read here, not raised.
  if (message->hops > BridgeInterface_MAX_HOPS) {
    wrintf_Limited("BridgeInterface hops", "BridgeInterface \"%s\" message ignored! Hops: %i\r\n", iface->name,
                   (int)message->hops);
    return 0;
  }
  // Passing the interface as the arriving one keeps the flood from sending the message back over
  // the link it came from.
  return Bridge_MessageReceived(iface->bus, iface, message, nowMs);
}

// Hands out at most one message per call; the loop goes round again only to skip copies that have
// expired. Each popped copy is owned here and is disposed on every way out.
int BridgeInterface_NextMessage(void* context, ComMessage* offered, uint64_t nowMs) {
  auto* iface = (BridgeInterface*)context;
  if (!iface || !offered || !iface->enabled) return 0;
  if (iface->debug >= 3)
    wrintf("BridgeInterface \"%s\" NextMessage called. Queue size: %i\r\n", iface->name, (int)iface->queue.count);
  while (auto* copy = (ComMessage*)Queue_Pop(&iface->queue)) {
    if (iface->debug >= 1)
      wrintf("BridgeInterface \"%s\" NextMessage: Message dequeued. Queue size: %i\r\n", iface->name,
             (int)iface->queue.count);
    // A timeout of 0 means the copy may wait without end. The test nowMs > copy->time comes before
    // the subtraction because the values are unsigned: a copy stamped later than nowMs would
    // otherwise seem to have waited an enormous time. With time 1000 and timeout 5000, the copy
    // still passes at 6000 and is dropped at 6001.
    if (copy->timeout > 0 && nowMs > copy->time && nowMs - copy->time > copy->timeout) {
      // While the link below is down every queued message goes this way: the first is logged, the
      // rest counted until a message passes again.
      char outcome[160];
      // The compared text leaves out the waiting time. That number differs from message to message
      // and would make each drop look like a new outcome, defeating the log limit.
      snprintf(outcome, sizeof(outcome), "BridgeInterface \"%s\" message dropped after its time-out", iface->name);
      if (wrintf_Changed(&iface->droppedLog, outcome))
        wrintf("BridgeInterface \"%s\" message dropped! Waited %llu ms, timeout %llu ms\r\n", iface->name,
               (unsigned long long)(nowMs - copy->time), (unsigned long long)copy->timeout);
      ComMessage_DisposePtr(&copy);
      continue;
    }
    int rc = ComMessage_Copy(offered, copy);
    // The size is read now because the log line below needs it after the copy is gone.
    uint32_t size = copy->body.length;
    ComMessage_DisposePtr(&copy);
    if (rc != 0) {
      // A cut body would reach the peer as a different message; the copy is lost instead.
      wrintf("BridgeInterface \"%s\" message dropped! %u bytes do not fit (%i)\r\n", iface->name, size, rc);
      // The reset removes whatever a failed copy left in the caller's message. Returning 0 ends
      // this call; copies still queued wait for the next one.
      ComMessage_Reset(offered);
      return 0;
    }
    // A delivered message ends the run of drops, so the next time-out is logged again.
    wrintf_Settled(&iface->droppedLog);
    return 1;
  }
  return 0;
}

uint32_t BridgeInterface_Work(BridgeInterface* iface, uint64_t nowMs) {
  // An interface without a next hook has no layer above to pull from, so its turn ends here.
  if (!iface || !iface->enabled || !iface->funcOut.next) return 0;
  uint32_t moved = 0;
  while (moved < BridgeInterface_WORK_BUDGET) {
    // The one work message is reused for each pull, so anything left from the previous message has
    // to be cleared first.
    ComMessage_Reset(&iface->work);
    if (iface->funcOut.next(iface->funcOut.context, &iface->work, nowMs) < 1) return moved;
    // The stamp replaces any sequence the layer above had set. The counter advances for each
    // message pulled, even when the flood then drops it for having neither network nor
    // destination.
    iface->work.sequence = iface->sequence;
    iface->sequence.payload.UI64++;
    Bridge_MessageReceived(iface->bus, iface, &iface->work, nowMs);
    moved++;
    // A flood may have disabled the interface (a layer reacting to what it received).
    if (!iface->enabled || !iface->funcOut.next) return moved;
  }
  // Reached only when the whole budget was used. With 64 messages ready the worker is woken once
  // more although nothing is left; with 63 the loop returns earlier and no wake-up is needed.
  StateMachineWorker_MoreWork(nullptr);
  return moved;
}

// The layer below must have stopped using this interface as its hook context, because the queue
// and the work message are gone afterwards. Queued copies are freed before the queue itself, since
// disposing the queue afterwards would leave no way to reach them.
void BridgeInterface_Dispose(BridgeInterface* iface) {
  if (!iface) return;
  while (void* route = LinkedList_RemoveFirst(&iface->routes)) WAllocator_Free(route);
  LinkedList_Dispose(&iface->routes);
  ComMessage_Dispose(&iface->work);
  BridgeInterface_ClearQueue(iface);
  Queue_Dispose(&iface->queue);
  WAllocator_Free(iface->name);
  iface->name = nullptr;
  ComMessage_FuncOut_Clear(&iface->funcOut);
  ComMessage_FuncIn_Clear(&iface->funcIn);
  iface->bus = nullptr;
}

void BridgeInterface_DisposePtr(BridgeInterface** iface) { WAllocator_DisposePtr(iface, BridgeInterface_Dispose); }

// ---- Routes ------------------------------------------------------------------------------------

int BridgeInterface_GetRoute(BridgeInterface* iface, const ComValue* network, const ComValue* source,
                             BridgeRoute** out) {
  if (out) *out = nullptr;
  if (!iface || !network || !source) return 1;
  for (BridgeRoute* route : LinkedList_Items<BridgeRoute>(iface->routes)) {
    // Network and source together form the key, so the same source seen on two networks has two
    // routes.
    if (ComValue_Compare(&route->network, network) == 0 && ComValue_Compare(&route->source, source) == 0) {
      if (out) *out = route;
      return 0;
    }
  }
  return 1;
}

// The latest message wins: a route learnt with 1 hop becomes 3 hops when the next message from
// that peer needed 3. No shorter path is remembered.
int BridgeInterface_SetRoute(BridgeInterface* iface, ComMessage* message) {
  if (!iface || !message) return -1;
  BridgeRoute* route = nullptr;
  int rc = 1;
  if (BridgeInterface_GetRoute(iface, &message->network, &message->src, &route) != 0) {
    route = (BridgeRoute*)WAllocator_Calloc(sizeof(BridgeRoute));
    if (!route || LinkedList_AddLast(&iface->routes, route) != 0) {
      WAllocator_Free(route);
      wrintf("BridgeInterface_SetRoute: Out of memory!\r\n");
      return -1;
    }
    route->network = message->network;
    route->source = message->src;
    rc = 0;
  }
  route->hops = message->hops;
  route->sequence = message->sequence;
  ComMessage_Print(rc == 0 ? "Adding route" : "Updated route", message);
  return rc;
}

int BridgeInterface_RemoveRoute(BridgeInterface* iface, const ComValue* network, const ComValue* source) {
  BridgeRoute* route = nullptr;
  if (BridgeInterface_GetRoute(iface, network, source, &route) != 0) return 1;
  // The record leaves the list before it is freed, so that no later search reads released memory.
  LinkedList_Remove(&iface->routes, route);
  WAllocator_Free(route);
  return 0;
}

int Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out) {
  if (out) *out = nullptr;
  if (!bus || !message) return 1;
  BridgeInterface* best = nullptr;
  uint8_t fewest = 0;
  for (BridgeInterface* iface : LinkedList_Items<BridgeInterface>(bus->interfaces)) {
    BridgeRoute* route = nullptr;
    // A route is learnt from a message's source, so looking it up with the destination asks which
    // interface has already heard from that peer.
    if (iface->local || BridgeInterface_GetRoute(iface, &message->network, &message->dst, &route) != 0) continue;
    // The test for no best yet is needed because fewest starts at 0, which no route could beat.
    // With hops 3, 1 and 1 the second interface is chosen: the comparison is strict, so the
    // earlier one keeps a tie.
    if (!best || route->hops < fewest) {
      best = iface;
      fewest = route->hops;
    }
  }
  if (!best) return 1;
  if (out) *out = best;
  return 0;
}

// ---- Bus ---------------------------------------------------------------------------------------

int Bridge_Initialize(Bridge* bus, const ComValue* name) {
  if (!bus) return -1;
  memset(bus, 0, sizeof(*bus));
  if (name && name->type != ComValue_Type_NONE)
    bus->name = *name;
  else
    ComValue_SetString(&bus->name, Bridge_DEFAULT_NAME, 0);
  LinkedList_Initialize(&bus->interfaces);
  ComMessage_FuncOut_Clear(&bus->funcOut);

  // Created before any other interface can be added, which puts it first in the list. The 1 marks
  // it as local, and Bridge_GetBestInterface skips it for that.
  if (Bridge_CreateInterface(bus, BridgeInterface_LOCAL_NAME, 1, &bus->localInterface) != 0) return -1;
  if (wComTransport_InitializePtr(&bus->transport) != 0) {
    Bridge_DestroyInterface(bus, &bus->localInterface);
    return -2;
  }
  // From here the local interface delivers floods straight into the transport and pulls the
  // transport's messages on each turn, while the transport asks the bus how large a message may
  // be.
  ComMessage_FuncOut_Set(&bus->localInterface->funcOut, bus->transport, wComTransport_NextMessage,
                         wComTransport_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&bus->transport->funcIn, bus, Bridge_GetMaxSize);
  return 0;
}

// The interfaces list outlives Bridge_Dispose, so the allocated record releases it last.
static void _Bridge_ReleaseList(Bridge* bus) { LinkedList_Dispose(&bus->interfaces); }

int Bridge_InitializePtr(const ComValue* name, Bridge** out) {
  return WAllocator_InitializePtr(
      out,
      [&](Bridge* bus) {
        int rc = Bridge_Initialize(bus, name);
        if (rc != 0) wrintf("Bridge_Initialize(): %i\r\n", rc);
        return rc;
      },
      _Bridge_ReleaseList);
}

uint32_t Bridge_GetMaxSize(void* context, ComMessage* message) {
  auto* bus = (Bridge*)context;
  uint32_t size = ComMessage_FuncIn_DEFAULT_MAX_SIZE;
  if (!bus) return size;
  for (BridgeInterface* iface : LinkedList_Items<BridgeInterface>(bus->interfaces)) {
    uint32_t s = BridgeInterface_GetMaxSize(iface, message);
    // The smallest answer wins because a flooded message has to fit each interface. With answers
    // of 500 and 468 the result is 468.
    if (s < size) size = s;
  }
  return size;
}

int Bridge_CreateInterface(Bridge* bus, const char* name, int32_t local, BridgeInterface** out) {
  if (out) *out = nullptr;
  if (!bus) return -1;
  BridgeInterface* iface = nullptr;
  if (BridgeInterface_InitializePtr(bus, name, local, &iface) != 0) return -1;
  if (LinkedList_AddLast(&bus->interfaces, iface) != 0) {
    BridgeInterface_DisposePtr(&iface);
    return -2;
  }
  if (out) *out = iface;
  return 0;
}

void Bridge_DestroyInterface(Bridge* bus, BridgeInterface** iface) {
  if (!iface || !*iface) return;
  // Unlinking comes first, since the list would otherwise keep a pointer to freed memory and the
  // next flood would follow it.
  if (bus) LinkedList_Remove(&bus->interfaces, *iface);
  BridgeInterface_DisposePtr(iface);
}

int Bridge_MessageReceived(Bridge* bus, BridgeInterface* arriving, ComMessage* message, uint64_t nowMs) {
  if (!bus || !message) return 0;
  // Both must be missing for a drop; a message with only a network or only a destination is still
  // flooded.
  if (message->network.type == ComValue_Type_NONE && message->dst.type == ComValue_Type_NONE) return 0;
  // Every interface reads the same unread part: a layer that consumes some of it (the bus
  // transport delivering synchronously) must not shorten what the next interface sees.
  uint32_t readAt = Buffer_GetReadAddress(&message->body);
  for (LinkedListNode* n = bus->interfaces.first; n;) {
    auto* iface = (BridgeInterface*)n->item;
    n = n->next;
    if (iface == arriving) continue;
    // The result is ignored on purpose of the flood: a disabled or failing interface does not stop
    // the others, and 1 is returned even if none of them took the message.
    BridgeInterface_QueueMessage(iface, message, nowMs);
    Buffer_SetReadAddress(&message->body, readAt);
  }
  return 1;
}

int Bridge_NextMessage(void) { return 0; }

void Bridge_Work(Bridge* bus, uint64_t nowMs) {
  if (!bus) return;
  // The transport works first, so messages it makes ready can be pulled by the local interface in
  // the same turn.
  if (bus->transport) wComTransport_Work(bus->transport, nowMs);
  for (LinkedListNode* n = bus->interfaces.first; n;) {
    auto* iface = (BridgeInterface*)n->item;
    n = n->next;
    BridgeInterface_Work(iface, nowMs);
  }
}

void Bridge_Dispose(Bridge* bus) {
  if (!bus) return;
  if (bus->localInterface || bus->transport) wrintf("Bridge_Dispose: %p\r\n", (void*)bus);
  // The local interface goes before the transport because its hooks point into the transport.
  Bridge_DestroyInterface(bus, &bus->localInterface);
  wComTransport_DisposePtr(&bus->transport);
  // Only the entries are dropped here; the remaining interfaces are not disposed.
  // Bridge_DisposePtr releases the list itself afterwards.
  LinkedList_Clear(&bus->interfaces);
}

void Bridge_DisposePtr(Bridge** bus) {
  WAllocator_DisposePtr(bus, [](Bridge* b) {
    Bridge_Dispose(b);
    _Bridge_ReleaseList(b);
  });
}
