// A logic block: one function block of a logic application, made from one element of the
// application's block array. The record holds the block's identity, the sections of its
// element, its persistent storage and the state record and operations its type fills in.
//
// Values pass between blocks by address: a consumer's input slot (a pointer inside its state
// record) is given the address of the producer's variable when the application links. A type
// offers an input or output only for the exact io name and type name ("BOOL" a byte 0/1, "DEC"
// a double, "STRING" a wString, "CARRIER_LINE", "NETWORK_LINE"), so an address of one value type
// never lands in a slot of another.
//
// Storage is one JSON file per block ("Logics/storage/<uuid>.json"), loaded on first use and
// written by the block's turn at most once per storage interval unless the type asks for an
// immediate write; a block disposed with unwritten changes writes them once.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/uuid.h"

struct LogicsApp;
struct LogicsBlock;

#define LOGICS_TYPE_BOOL "BOOL"
#define LOGICS_TYPE_DEC "DEC"
#define LOGICS_TYPE_STRING "STRING"
#define LOGICS_TYPE_CARRIER_LINE "CARRIER_LINE"
#define LOGICS_TYPE_NETWORK_LINE "NETWORK_LINE"

// 1 with *address when the type offers that io of that type name; else 0.
typedef uint8_t (*LogicsBlock_GetPtrFn)(void* state, const char* typeName, const char* ioName, void** address);
typedef void (*LogicsBlock_WorkFn)(void* state, int pulse, double now);
typedef void (*LogicsBlock_DisposeFn)(void* state);
// Allocates the state record into *state and fills the block's operations. 0, else a failure
// after which the type has released what it allocated.
typedef int (*LogicsBlock_InitializeFn)(LogicsBlock* block, void** state);

struct LogicsBlock {
  uint8_t storageDirty;   // the storage object holds changes not yet written
  uint8_t saveNow;        // write on the next turn, whatever the interval
  LogicsApp* app;         // not owned
  json_t* element;        // borrowed from the application document
  json_t* inputs;         // "input", borrowed, or none
  json_t* constants;      // "constant", borrowed, or none
  json_t* persistent;     // "persistent", borrowed, or none
  json_t* settings;       // the "settings/block" entry of this block's uuid, borrowed, or none
  json_t* storage;        // owned, or none until first used
  double nextStorageSave; // monotonic seconds
  uuid id_uuid;           // the block's uuid with its text
  uint32_t id;
  uint32_t type;
  int32_t workDivider;
  void* state;
  LogicsBlock_GetPtrFn GetOutputPtr;
  LogicsBlock_GetPtrFn GetInputPtr;
  LogicsBlock_WorkFn Work;
  LogicsBlock_DisposeFn Dispose;
  // The turns the block needs, as its last turn left them (monotonic seconds; a time at or
  // before that turn means the next engine tick, infinity none beyond inputs and pulses).
  double runBy;  // what the type's Work declared with LogicsBlock_RunBy
  double due;    // runBy, its storage's write and its wake kind together
  double lastWork;  // when the type's Work last ran; 0 never
  uint8_t wakes;    // its type's LOGICS_WAKE_* (LogicsBlock_TypeInfo), read once
};

// One row of the type table: the id, the type name, its Initialize (none while the type is not
// built; such an id fails to load like an unknown one) and when its blocks need a turn:
// - LOGICS_WAKE_TICK: on every engine tick, as every block once did;
// - LOGICS_WAKE_STEADY: its outputs follow only from its inputs, its constants and the pulse: it
//   reads no clock, no storage and nothing from outside, so a turn between two pulses with
//   unchanged inputs changes nothing;
// - LOGICS_WAKE_DECLARES: as a steady type, except that its Work declares with
//   LogicsBlock_RunBy each time at which a turn with unchanged inputs would change its outputs
//   (a timer's end, a switch time), and wakes its application with LogicsApp_Wake when something
//   from outside changes what it reads (a point written, a reply arrived).
// A block whose type works only on pulses (a work divider of 1 or more) needs no other turns.
#define LOGICS_WAKE_TICK 0
#define LOGICS_WAKE_STEADY 1
#define LOGICS_WAKE_DECLARES 2
struct LogicsBlock_TypeInfo {
  uint32_t id;
  const char* name;
  LogicsBlock_InitializeFn initialize;
  uint8_t steady;  // LOGICS_WAKE_*
};
// The row of the id, or none for an id outside the table.
const LogicsBlock_TypeInfo* LogicsBlock_GetTypeInfo(uint32_t id);
// Tests add types of their own (ids outside the table); none removes the id again. 0; -1 the
// id is in the table or there is no room. A test type turns on every tick unless registered
// with another wake kind.
int LogicsBlock_RegisterTestType(uint32_t id, const char* name, LogicsBlock_InitializeFn initialize,
                                 uint8_t wakes = LOGICS_WAKE_TICK);

// True when the block's type is steady (see LogicsBlock_TypeInfo).
bool LogicsBlock_IsSteady(const LogicsBlock* block);
// 0 and the block; -1 no memory; -2 "id" or "type" missing, no "uuid" outside a template import,
// the type is unknown or not built, or its Initialize failed.
int LogicsBlock_Initialize(LogicsApp* app, json_t* element, LogicsBlock** out);
// Writes pending storage once, then disposes the type's state and frees the record.
void LogicsBlock_Dispose(LogicsBlock* block);
// The storage write when due, then the type's Work by the work divider; sets block->due.
void LogicsBlock_Work(LogicsBlock* block, int pulse, double now);
// Called by a type's Work: the block needs a turn by at (monotonic seconds) even if nothing it
// reads changes; the earliest call of a turn holds and the declaration lapses with the next
// Work. A time at or before now asks for the next engine tick (an output that follows the clock).
void LogicsBlock_RunBy(LogicsBlock* block, double at);
// The time of the turn before the one at now as a turn on every engine tick would have had it:
// the block's last Work, or one tick before now when that was longer ago. Blocks that measure
// from "the last turn on which an input still held" use it, so they measure the same whether
// or not the turns between were needed. Without an engine tick (an application that is driven
// by hand) it is the block's last Work.
double LogicsBlock_PreviousTurn(const LogicsBlock* block, double now);
uint8_t LogicsBlock_GetOutput(LogicsBlock* block, const char* typeName, const char* ioName, void** address);
uint8_t LogicsBlock_GetInput(LogicsBlock* block, const char* typeName, const char* ioName, void** slot);

// 0 not found; 1 from "constant"; 2 from "persistent"; 3 from the settings entry's "data".
int LogicsBlock_GetConstant(LogicsBlock* block, const char* key, json_t** value);
// The GetConstant result when found and convertible, else 0 with *out untouched.
int LogicsBlock_GetConstant_BOOL(LogicsBlock* block, const char* key, uint8_t* out);
int LogicsBlock_GetConstant_WLDEC(LogicsBlock* block, const char* key, double* out);
int LogicsBlock_GetConstant_STRING(LogicsBlock* block, const char* key, const char** out);
int LogicsBlock_GetConstant_ENUM(LogicsBlock* block, const char* key, uint32_t* out);

// 0 (borrowed); -1 no storage file; -2 no such key.
int LogicsBlock_GetStorageValue(LogicsBlock* block, const char* key, json_t** value);
// Takes over value. 0; -1 not set.
int LogicsBlock_SetStorageValue(LogicsBlock* block, const char* key, json_t* value, uint8_t saveNow);
// 0; -1 no value (logged); -2 it does not convert.
int LogicsBlock_GetStorage_Bool(LogicsBlock* block, const char* key, uint8_t* out);
int LogicsBlock_GetStorage_WLDEC(LogicsBlock* block, const char* key, double* out);
int LogicsBlock_SetStorage_Bool(LogicsBlock* block, const char* key, bool value, uint8_t saveNow);
// 1 when the loaded storage holds that number already; else as LogicsBlock_SetStorageValue.
int LogicsBlock_SetStorage_WLDEC(LogicsBlock* block, const char* key, double value, uint8_t saveNow);
