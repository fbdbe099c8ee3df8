// The message bus: protocol interfaces joined so that a message arriving on one of them is
// copied to every other interface of the same bus. Each bus owns its local interface "BUS",
// which feeds the bus transport where the cloud devices and their sessions live; other modules
// add interfaces over their own links (the cloud client adds "Cloud" over its network layer).
// A message from the cloud enters on "Cloud", is flooded to "BUS" and reaches the bus
// transport within the same call; answers leave the bus transport through "BUS" on the bus's
// next turn and wait in the queue of "Cloud" until the cloud link pulls them. A turn moves every
// message an interface has ready, up to BridgeInterface_WORK_BUDGET, so that one interface's
// flood cannot starve the others; what is left over is reported to the task worker as more
// work, and so is every copy queued for a layer below, whose own task drains it.
//
// Interfaces are walked in list order while flooding and working. A walk reads the next node
// before it acts on the current one, and nothing reached from a flood adds or removes
// interfaces of that bus, so each walk sees every interface exactly once.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/Queue.h"
#include "Libs/wrintf.h"
#include "com/ComMessage.h"
#include "com/ComMessage_Func.h"

struct wComTransport;
struct Bridge;

// Copies an interface keeps before the oldest is dropped.
#define BridgeInterface_QUEUE_LIMIT 512
// Network hops a message may have made and still be taken.
#define BridgeInterface_MAX_HOPS 3u
#define Bridge_DEFAULT_NAME "MainBus"
#define BridgeInterface_LOCAL_NAME "BUS"
#define BridgeInterface_DEFAULT_NAME "interface"
// Messages one interface pulls from the layer above it in one turn of the bus.
#define BridgeInterface_WORK_BUDGET 64u

// What an interface learnt about a peer: a message from (network, source) arrived over it after
// hops network hops, with the given sequence value.
struct BridgeRoute {
  ComValue network;
  ComValue source;
  uint8_t hops;
  ComValue sequence;  // UI64
};

struct BridgeInterface {
  Bridge* bus;                 // the bus the interface belongs to
  int32_t local;               // 1 for the bus's own "BUS"
  ComValue network;            // NONE unless set
  char* name;                  // owned copy
  int32_t queueLimit;          // 512
  uint8_t enabled;             // 1 after creation
  int32_t debug;               // 1: queue and receive paths log; 3: every next call too
  ComMessage_FuncOut funcOut;  // the layer the interface feeds ("BUS": the bus transport)
  ComMessage_FuncIn funcIn;    // the layer below the interface ("Cloud": the network layer)
  Queue queue;                 // ComMessage* copies waiting for the layer below; owned
  ComMessage work;             // growable; what the interface pulls from its funcOut into
  LinkedList routes;           // BridgeRoute*, owned; flooding never consults them
  ComValue sequence;           // UI64; stamped into every message pulled from funcOut
  wrintf_Repeat droppedLog;    // messages that waited past their time-out: logged once per run of them
};

struct Bridge {
  ComValue name;               // STRING "MainBus" when none is given
  LinkedList interfaces;       // BridgeInterface*, "BUS" first
  ComMessage_FuncOut funcOut;  // cleared: a bus has no layer above it
  BridgeInterface* localInterface;  // "BUS", owned
  wComTransport* transport;    // the bus transport, owned
};

// ---- Bus ---------------------------------------------------------------------------------------
// Name (given, else "MainBus"), creates "BUS" and the bus transport and joins them.
// Results: 0; -1 "BUS" not created; -2 the transport not created ("BUS" destroyed again).
int Bridge_Initialize(Bridge* bus, const ComValue* name);
// Results: 0; -1 no memory or no out pointer; -2 initialisation failed (logged, storage freed).
int Bridge_InitializePtr(const ComValue* name, Bridge** out);
// getMaxSize hook of the bus transport: the smallest answer of the interfaces, at most 500.
uint32_t Bridge_GetMaxSize(void* bus, ComMessage* message);
// Creates an interface and appends it. Results: 0; -1 not created; -2 not appended (released).
int Bridge_CreateInterface(Bridge* bus, const char* name, int32_t local, BridgeInterface** out);
// Unlinks, disposes and frees the interface and sets the pointer to none.
void Bridge_DestroyInterface(Bridge* bus, BridgeInterface** iface);
// Floods a message that arrived on one interface to every other one. 1 flooded; 0 dropped
// (neither network nor destination).
int Bridge_MessageReceived(Bridge* bus, BridgeInterface* arriving, ComMessage* message, uint64_t nowMs);
// A bus sends nothing of its own: 0.
int Bridge_NextMessage(void);
// The bus transport's work, then every interface's.
void Bridge_Work(Bridge* bus, uint64_t nowMs);
// Destroys "BUS" and the bus transport and empties the interface list; the other interfaces stay
// with the modules that created them. Safe on a zeroed record and twice.
void Bridge_Dispose(Bridge* bus);
void Bridge_DisposePtr(Bridge** bus);

// ---- Interface ---------------------------------------------------------------------------------
// Fills the record (name "interface" when none). Results: 0; -1 no record or no memory for the
// name.
int BridgeInterface_Initialize(BridgeInterface* iface, Bridge* bus, const char* name, int32_t local);
// Results: 0; -1 no memory or no out pointer; -2 initialisation failed (logged).
int BridgeInterface_InitializePtr(Bridge* bus, const char* name, int32_t local, BridgeInterface** out);
void BridgeInterface_SetEnabled(BridgeInterface* iface, uint8_t enabled);
// Stores the network id; none clears it.
void BridgeInterface_SetNetworkID(BridgeInterface* iface, const ComValue* network);
// The funcIn hook's answer, 500 without one.
uint32_t BridgeInterface_GetMaxSize(BridgeInterface* iface, ComMessage* message);
// Hands a flooded message to the interface: straight to the received hook of its funcOut when it
// has one ("BUS"), else a copy is queued. 1 taken (also a copy lost for want of memory); 0
// disabled or not queued; otherwise the received hook's result.
int BridgeInterface_QueueMessage(BridgeInterface* iface, ComMessage* message, uint64_t nowMs);
// received hook for the layer below: 0 disabled or too many hops; else the flood's result.
int BridgeInterface_MessageReceived(void* iface, ComMessage* message, uint64_t nowMs);
// next hook for the layer below: 1 when the oldest live copy that fits was copied into offered.
// Copies older than their message's timeout, and copies that do not fit, are dropped (logged).
int BridgeInterface_NextMessage(void* iface, ComMessage* offered, uint64_t nowMs);
// Pulls messages from the funcOut's next hook, numbers and floods each, until the hook has none
// or BridgeInterface_WORK_BUDGET were moved (then the worker is told there is more work).
// Results: the number of messages moved.
uint32_t BridgeInterface_Work(BridgeInterface* iface, uint64_t nowMs);
// Frees every queued copy.
void BridgeInterface_ClearQueue(BridgeInterface* iface);
// Records or refreshes the route to the message's network and source (hops and sequence).
// Results: 0 added; 1 updated; -1 no memory (logged "BridgeInterface_SetRoute: Out of memory!").
int BridgeInterface_SetRoute(BridgeInterface* iface, ComMessage* message);
// 0 and the route to (network, source); 1 when there is none.
int BridgeInterface_GetRoute(BridgeInterface* iface, const ComValue* network, const ComValue* source,
                             BridgeRoute** out);
// Forgets the route to (network, source). 0 removed; 1 there was none.
int BridgeInterface_RemoveRoute(BridgeInterface* iface, const ComValue* network, const ComValue* source);
// Among the interfaces other than "BUS": the one whose route to the message's network and
// destination has the fewest hops. 0 and the interface; 1 when no interface has such a route.
int Bridge_GetBestInterface(Bridge* bus, ComMessage* message, BridgeInterface** out);
// Safe on a zeroed record and twice.
void BridgeInterface_Dispose(BridgeInterface* iface);
void BridgeInterface_DisposePtr(BridgeInterface** iface);
