// The bus registry: owns every bus of the controller (in this system one, "MainBus") and works
// them in turn as the round-robin task "BridgeHandler". Its one owner is the cloud start-up of
// the controller: CloudStartup_Start creates it before the cloud client, and CloudStartup_Stop
// disposes it after the cloud client (whose bus interface lives on the main bus) has gone.
// Nothing else disposes it.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "com/Bridge.h"
#include "core/StateMachineWorker.h"

struct BridgeHandler {
  ComValue name;            // STRING "MainBus"
  Bridge* mainBus;
  StateMachineTask* task;   // "BridgeHandler"
  LinkedList buses;         // Bridge*, owned
};

extern BridgeHandler* g_BusHandler;

// Results: 0 created (with its task and the main bus); 1 the registry exists; -1 no memory.
int BridgeHandler_Initialize(void);
// 0 and the bus of that name; 1 when there is none (also without a registry).
int BridgeHandler_GetBus(const ComValue* name, Bridge** out);
// 1 and the existing bus; 0 and a new one; -1 not created (also without a registry); -2 not
// appended (logs "FAILED7!", bus released).
int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out);
// Unlinks, disposes and releases the bus.
void BridgeHandler_DestroyBus(Bridge* bus);
// The list of buses; none without a registry.
LinkedList* BridgeHandler_GetList(void);
// The task function: the buses' work, then the declaration of their next deadline.
void BridgeHandler_TaskWork(StateMachineTask* task, uint64_t nowMs);
// The earliest monotonic time at which a bus has work: its transport's next retransmission,
// expiry or device step (nowMs when something is due). Messages that arrive or are queued in
// between are reported to the worker by whoever queues them.
uint64_t BridgeHandler_NextDue(uint64_t nowMs);
// Bridge_Work for every bus in order.
void BridgeHandler_Work(uint64_t nowMs);
// Disposes every bus, deletes the task, frees the registry and clears g_BusHandler. 0.
int BridgeHandler_Dispose(void);
