// A virtual point: one named, typed value of a virtual device. The module that created a point
// owns it: it writes with VirtualPoint_SetValue and adopts what others wrote with
// VirtualPoint_GetValue on its own next turn. Everyone else (the cloud service, webhooks, other
// points through connections) writes with VirtualPoint_ReceivedValue, which keeps the point's
// type: a value of another numeric type is converted, any other type refused.
//
// A point holds up to 16 connections, each a point address (device UUID text, ".", point
// name). Its work, run by the manager's task through the device, ends pulses, pulls the values
// of the connections into an input, pushes the current value out to them, and reports it to
// the cloud at a pace set by the cloud's heartbeat. Pulses are timed on the monotonic clock, so
// a step of the wall clock cannot hold a pulse. Whatever gives a point new work from outside
// the manager's task (a write, a connection) wakes the task loop, since the manager sleeps
// until the earliest time its points are due.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/ComValue.h"

struct VirtualDevice;
struct VirtualPoint;

// Told when the value waiting for the owner changed (an outside write, a pull, a pulse's end),
// so an owner that sleeps until something changes takes it up on its next turn.
typedef void (*VirtualPoint_OwnerFn)(void* owner, VirtualPoint* point);

#define VIRTUALPOINT_CONNECTIONS 16
#define VIRTUALPOINT_INPUT 0
#define VIRTUALPOINT_OUTPUT 1
#define VIRTUALPOINT_PULSE_MS 250u
#define VIRTUALPOINT_PULL_MS 1000u
#define VIRTUALPOINT_PUSH_MS 50u
// Report pacing: with a live heartbeat at most once a second and at least every 4 s; without
// one the forced interval is the shorter, so each point reports every 10 minutes.
#define VIRTUALPOINT_REPORT_MIN_LIVE_MS 1000u
#define VIRTUALPOINT_REPORT_FORCED_LIVE_MS 4000u
#define VIRTUALPOINT_REPORT_MIN_SLOW_MS 600000u
#define VIRTUALPOINT_REPORT_FORCED_SLOW_MS 240000u

struct VirtualPoint {
  VirtualDevice* device;  // not owned
  int32_t direction;      // VIRTUALPOINT_INPUT or VIRTUALPOINT_OUTPUT
  char* name;             // owned
  char* unit;             // owned, "" when none
  char* connections[VIRTUALPOINT_CONNECTIONS];  // owned addresses; an empty slot is none
  ComValue value;         // the owner's view: reported, pushed and answered
  ComValue received;      // last outside write or pull, waiting for the owner
  ComValue pulse;         // a pulse point's pulse value (NONE: not a pulse point)
  ComValue defaultValue;  // what a pulse point returns to
  uint8_t changed;        // received value or connections changed since the last save
  uint8_t pushPending;
  uint8_t reportPending;
  uint8_t connected;      // some slot is used
  uint8_t fresh;          // cleared by the owner's first VirtualPoint_GetValue
  // Set by an owner whose far end is not known to hold the point's value (a write nobody has
  // confirmed yet): an outside write equal to it is then taken up again (`repeated`) instead of
  // being answered as no change, so a user's first "0" still reaches the device.
  uint8_t unconfirmed;
  uint8_t repeated;       // such a write arrived; cleared by the owner's next VirtualPoint_GetValue
  uint64_t lastPull;      // monotonic ms
  uint64_t lastPush;
  uint64_t lastReport;
  uint64_t pulseEnd;      // monotonic ms at which the running pulse ends; 0 none
  VirtualPoint_OwnerFn onReceived;  // none, or the owner's hook (VirtualPoint_SetOwnerHook)
  void* owner;
  VirtualPoint_OwnerFn onValue;  // none, or the watcher's hook (VirtualPoint_SetWatch)
  void* watcher;
};

// Allocates and initialises a point (VirtualPoint_Initialize). 0; -1 out of memory.
int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* description, const char* valueText, VirtualPoint** out);
// Fills the point from the description ("name", "direction", "type", "value", "default",
// "pulse", "unit"); valueText, when given, is parsed in place of "value". Takes over the
// caller's reference to the description. 0; -1 out of memory for the texts.
int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* description, const char* valueText);
void VirtualPoint_Dispose(VirtualPoint* point);
void VirtualPoint_DisposePtr(VirtualPoint** point);

// The summary for the cloud: {"name", "direction", "type", "isPulse", "value", "unit",
// "connections"}. A new object, or none when out of memory.
json_t* VirtualPoint_GetData(VirtualPoint* point);
// "<device UUID text>.<name>" into out. The characters the address has (it may be cut).
int VirtualPoint_GetAddress(const VirtualPoint* point, char* out, size_t size);

// 0 connected; 1 already connected to address; -1 all slots used, no address or no memory.
int VirtualPoint_Connect(VirtualPoint* point, const char* address);
// 0 removed; 1 not connected to address.
int VirtualPoint_Disconnect(VirtualPoint* point, const char* address);
// True when a slot holds exactly address; with no address, when any slot is used.
bool VirtualPoint_IsConnected(const VirtualPoint* point, const char* address);

// The owner's hook on received values (fn none removes it); the owner removes it before it goes,
// or destroys the point.
void VirtualPoint_SetOwnerHook(VirtualPoint* point, VirtualPoint_OwnerFn fn, void* owner);
// One watcher besides the owner (the block that drives the channel behind an I/O point) is told
// when the owner's value changes (its write, an adopted value) and when the point is disposed;
// fn none removes it. The watcher removes it before it goes.
void VirtualPoint_SetWatch(VirtualPoint* point, VirtualPoint_OwnerFn fn, void* watcher);
// Owner write. 0 set; 1 unchanged; -1 no value or another type.
int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// Owner read. 0 a value was adopted (also one repeated while `unconfirmed`); 1 nothing new. out
// (may be none) gets the current value. Values differ only when they are not the very same.
int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out);
// Whether the owner's next VirtualPoint_GetValue would adopt a value.
bool VirtualPoint_HasNews(const VirtualPoint* point);
// Outside write. 0 accepted; 1 no change (the very same value, and the owner has not asked for
// repeats with `unconfirmed`); 2 refused, the input follows its connections;
// -1 refused (no value on a non-pulse point, a type that does not convert). value may be none
// for a pulse point.
int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
// Periodic work: pulse end, pull, push, report. 0.
int VirtualPoint_Work(VirtualPoint* point, uint64_t nowMs);
// The report step of the work alone. 0 reported or not due; 1 due, but the manager took no
// report now (the point stays pending).
int VirtualPoint_Report(VirtualPoint* point, uint64_t nowMs);
// The earliest monotonic ms at which the point's work has something to do (a pulse to end, a
// pull, a push or a report); UINT64_MAX when nothing will come due by itself.
uint64_t VirtualPoint_Due(const VirtualPoint* point);
