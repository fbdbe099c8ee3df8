// A logic application: one page of function blocks. It reads its document, creates its blocks
// in document order, links their inputs to other blocks' outputs, and runs them on its turns,
// handing them a pulse number once per pulse interval. Pulses fall on a grid of the monotonic
// clock (the multiples of the interval), so applications with the same interval share their
// pulse times, and a hundred of them cost one wake-up per pulse whenever they were created. The
// engine's one task gives every top-level application its turns, one application after the
// other in creation order: an application costs only the blocks it evaluates, never a task or
// a wake-up of its own.
//
// An application turns only when a turn can change something: on its pulses, at the earliest
// time one of its blocks needs (LogicsBlock.h: a timer's end, a pending storage write, a block
// that follows the clock and so needs every engine tick), when LogicsApp_Wake says something it
// reads from outside changed (a point written, a board channel, a reply), and on the next tick
// after a turn that changed a value which a block placed before its producer reads (that block
// sees it one turn later, as it would on a tick). Between those times a turn on every engine
// tick would compute the same outputs, so what its points and links show is the same at every
// tick. A top-level application belongs to one virtual device of the model "LOGIC"; an inline
// page runs a nested application inside its parent's turn, without device. An application
// whose document has a display page registers it with the displays registry.
//
// A template import gives the application and each block a new uuid; the device document is
// written right after, so the next start does not import again.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

struct Logics;
struct LogicsAppCarry;
struct LogicsBlock;
struct VirtualDevice;

#define LOGICSAPP_DEFAULT_PULSE_S 1.0
// The engine tick until the engine's first turn says otherwise (seconds).
#define LOGICSAPP_DEFAULT_TICK_S 0.01
#define LOGICSAPP_DEFAULT_STORAGE_S 60.0
// The storage folder when the application has no engine (tests).
#define LOGICSAPP_STORAGE_FOLDER "Logics/storage"

struct LogicsApp {
  Logics* engine;          // for the storage folder; may be none
  VirtualDevice* device;   // none for a nested application
  LogicsApp* parent;       // none for a top-level application
  uuid id;
  json_t* document;        // one reference
  int32_t pulseCounter;
  double pulseInterval;    // seconds
  double nextPulse;        // monotonic seconds
  double storageInterval;  // seconds
  uint8_t enabled;
  uint8_t templateImport;
  uint8_t displayRegistered;
  double displayRetryAt;  // the registry held the page's uuid already: the turn time to try again
  int32_t displayLastResult;  // the last refusal, so a run of equal ones logs once
  wString name;
  char* fullName;          // owned cache, or none
  LinkedList blocks;       // LogicsBlock, owned
  uint8_t steady;          // set by LogicsApp_ConnectBlocks: steady types only, no link backwards,
                           // so it turns only on its pulses and when woken
  uint64_t nextTurn;       // monotonic ms of the next turn the engine gives it; 0 at once
  double tick;             // the engine tick in seconds (a nested page takes its parent's)
  double due;              // after a turn: the earliest time a block needs (LogicsBlock.h)
  // The links whose producer comes at or after its consumer, set by LogicsApp_ConnectBlocks:
  // a turn that changes one of these values needs the next tick.
  struct LogicsAppCarry* carries;
  uint32_t carryCount;
  uint8_t carriesOpaque;   // a backward link of a type that is not compared: every tick
  uint8_t relinked;        // LogicsApp_ConnectBlocks ran during the turn
  uint8_t woken;           // LogicsApp_Wake came during the turn
};

// 0; -1 no memory; -3 the document did not read (logged).
int LogicsApp_Initialize(Logics* engine, VirtualDevice* device, json_t* document, LogicsApp* parent, const char* name,
                         LogicsApp** out);
// The same; quiet leaves out the log line of a document that does not read (an inline page
// retrying its page logs a run of failures once).
int LogicsApp_InitializeQuiet(Logics* engine, VirtualDevice* device, json_t* document, LogicsApp* parent,
                              const char* name, LogicsApp** out, bool quiet);
void LogicsApp_Dispose(LogicsApp* app);
// 0, or 2 while a template import is in progress; -1 no document; -2 "version" not 3 or 4;
// -3 no "file" and no parent; -4 enabled without a "block" array.
int LogicsApp_Read(LogicsApp* app);
int LogicsApp_ReadBlocks(LogicsApp* app);
int LogicsApp_ConnectBlocks(LogicsApp* app);
// One turn of a top-level application at nowMs (monotonic): the pulse, then LogicsApp_Work.
// Sets and returns nextTurn: the earliest of the next pulse and what the turn left due, never
// sooner than nowMs + tickMs (the engine tick). Called on every tick regardless, it is the
// engine as it was before turns were declared, which tests compare with.
uint64_t LogicsApp_Turn(LogicsApp* app, uint64_t nowMs, uint64_t tickMs);
// One turn: every block, then the display page; sets app->due.
void LogicsApp_Work(LogicsApp* app, int pulse, double now);
// The pulse of a turn at now (seconds): the next pulse number when due, else -1. The pulse
// after it falls on the next multiple of the interval (every turn with an interval of 0 or less).
int LogicsApp_NextPulse(LogicsApp* app, double now);
// Something the application reads changed outside its turn: its top-level application turns
// on the engine's next pass. Safe with none and inside a turn.
void LogicsApp_Wake(LogicsApp* app);
const char* LogicsApp_GetFullName(LogicsApp* app);
LogicsBlock* LogicsApp_GetBlock(LogicsApp* app, uint32_t id);
LogicsBlock* LogicsApp_GetBlockByUUID(LogicsApp* app, const char* uuidText);
// The state record of the first block of that type whose constant "Name" equals name.
void* LogicsApp_GetBlockByTypeAndName(LogicsApp* app, uint32_t typeId, const char* name);
// The "settings/block" entry whose "uuid" parses to the same UUID, or none.
json_t* LogicsApp_GetBlockSettings(LogicsApp* app, const char* uuidText);
// "<storage folder>/<uuid>.json": the object, or none.
json_t* LogicsApp_GetBlockStorage(LogicsApp* app, const char* uuidText);
// 0, or -1 (logged).
int LogicsApp_SetBlockStorage(LogicsApp* app, const char* uuidText, json_t* object);
// The storage folder of the application's engine.
const char* LogicsApp_StorageFolder(const LogicsApp* app);
// Writes the device document now (after new uuids were given). 0, or the save's code; 1 without
// a device.
int LogicsApp_SaveDevice(LogicsApp* app);
