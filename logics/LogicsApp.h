// A logic application: one page of function blocks. It reads its document, creates its blocks
// in document order, links their inputs to other blocks' outputs, and runs them on its turns,
// handing them a pulse number once per pulse interval (pulses drift with the turn timing). The
// engine's one task gives every top-level application its turns, one application after the
// other in creation order: an application costs only the blocks it evaluates, never a task or
// a wake-up of its own. A steady application (only steady block types, no link that reads a
// value of the previous turn) changes nothing between pulses, so its turns are its pulses; any
// other application turns once per engine tick, as often as a task ran before. A top-level
// application belongs to one virtual device of the model "LOGIC"; an inline page runs a nested
// application inside its parent's turn, without device. An application whose document has a display page registers it with the displays
// registry.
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
struct LogicsBlock;
struct VirtualDevice;

#define LOGICSAPP_DEFAULT_PULSE_S 1.0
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
  uint8_t steady;          // set by LogicsApp_ConnectBlocks: turns only on pulses
  uint64_t nextTurn;       // monotonic ms of the next turn the engine gives it; 0 at once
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
// One turn of a top-level application when it is due at nowMs (monotonic): the pulse, then
// LogicsApp_Work. Sets and returns nextTurn: the next pulse for a steady application, else
// nowMs + tickMs (never sooner than that).
uint64_t LogicsApp_Turn(LogicsApp* app, uint64_t nowMs, uint64_t tickMs);
void LogicsApp_Work(LogicsApp* app, int pulse, double now);
// The pulse of a turn at now (seconds): the next pulse number when due, else -1.
int LogicsApp_NextPulse(LogicsApp* app, double now);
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
