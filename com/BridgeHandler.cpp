/*
 * Keeps the registry of buses behind g_BusHandler and drives it from a worker task. Each run works
 * the buses in turn and then asks to be run again at the earliest deadline their transports
 * report. Buses are looked up by name and created on request. BridgeHandler_Initialize must come
 * first, because without the registry lookups find nothing and creation fails.
 */
#include "com/BridgeHandler.h"

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/wComTransport.h"

BridgeHandler* g_BusHandler = nullptr;

int BridgeHandler_Initialize(void) {
  if (g_BusHandler) return 1;
  auto* handler = (BridgeHandler*)WAllocator_Calloc(sizeof(BridgeHandler));
  if (!handler) return -1;
  ComValue_SetString(&handler->name, Bridge_DEFAULT_NAME, 0);
  LinkedList_Initialize(&handler->buses);
  // Must be set before the main bus is requested, since BridgeHandler_GetOrCreateBus reaches the
  // registry only through this global.
  g_BusHandler = handler;
  handler->task = StateMachineWorker_CreateTask(handler, BridgeHandler_TaskWork, "BridgeHandler", nullptr);
  // A missing task or main bus is logged but does not fail the start: the registry stays and the
  // result is still 0, so users must check mainBus.
  if (!handler->task) wrintf("BridgeHandler_Initialize: no task\r\n");
  int rc = BridgeHandler_GetOrCreateBus(&handler->name, &handler->mainBus);
  if (rc < 0) wrintf("BridgeHandler_GetOrCreateBus: %i\r\n", rc);
  return 0;
}

int BridgeHandler_GetBus(const ComValue* name, Bridge** out) {
  if (out) *out = nullptr;
  if (!g_BusHandler || !name) return 1;
  for (Bridge* bus : LinkedList_Items<Bridge>(g_BusHandler->buses)) {
    if (ComValue_Compare(&bus->name, name) == 0) {
      if (out) *out = bus;
      return 0;
    }
  }
  return 1;
}

int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out) {
  if (out) *out = nullptr;
  if (!g_BusHandler) return -1;
  Bridge* bus = nullptr;
  if (BridgeHandler_GetBus(name, &bus) == 0) {
    if (out) *out = bus;
    return 1;
  }
  if (Bridge_InitializePtr(name, &bus) != 0) return -1;
  if (LinkedList_AddLast(&g_BusHandler->buses, bus) != 0) {
    wrintf("FAILED7!\r\n");
    Bridge_DisposePtr(&bus);
    return -2;
  }
  if (out) *out = bus;
  return 0;
}

void BridgeHandler_DestroyBus(Bridge* bus) {
  if (!bus) return;
  if (g_BusHandler) {
    LinkedList_Remove(&g_BusHandler->buses, bus);
    // Without this, mainBus would point to freed memory.
    if (g_BusHandler->mainBus == bus) g_BusHandler->mainBus = nullptr;
  }
  Bridge_DisposePtr(&bus);
}

LinkedList* BridgeHandler_GetList(void) { return g_BusHandler ? &g_BusHandler->buses : nullptr; }

void BridgeHandler_TaskWork(StateMachineTask* task, uint64_t nowMs) {
  BridgeHandler_Work(nowMs);
  // The deadline is computed after the work, because the work can change it.
  StateMachineWorker_RunBy(task, BridgeHandler_NextDue(nowMs));
}

uint64_t BridgeHandler_NextDue(uint64_t nowMs) {
  // With no buses the task has no deadline at all; with deadlines 900 and 400 the result is 400.
  uint64_t due = STATEMACHINE_RUN_NEVER;
  if (!g_BusHandler) return due;
  for (Bridge* bus : LinkedList_Items<Bridge>(g_BusHandler->buses)) {
    uint64_t t = wComTransport_NextDue(bus->transport, nowMs, 1);
    if (t < due) due = t;
  }
  return due;
}

void BridgeHandler_Work(uint64_t nowMs) {
  if (!g_BusHandler) return;
  // A bus's work never adds or removes buses, so the walk may read next after the call.
  for (Bridge* bus : LinkedList_Items<Bridge>(g_BusHandler->buses)) Bridge_Work(bus, nowMs);
}

int BridgeHandler_Dispose(void) {
  BridgeHandler* handler = g_BusHandler;
  if (!handler) return 0;
  while (auto* bus = (Bridge*)LinkedList_RemoveFirst(&handler->buses)) Bridge_DisposePtr(&bus);
  LinkedList_Dispose(&handler->buses);
  if (handler->task) StateMachineWorker_DeleteTask(handler->task);
  WAllocator_Free(handler);
  g_BusHandler = nullptr;
  return 0;
}
