// wScheduleV2: weekly schedules. A schedule is a named list of schedule items with eight named
// outputs, stored as the document "wSchedules/<uuid>.json"; once a second it steps every item,
// switches on the outputs its Active items name, drops items that have ended, follows the item
// whose occurrence is current or next, appends each item event to "wSchedules/<uuid>.events"
// and writes its document back when something changed. All schedules live in one collection
// (`g_wSchedulesV2`) that owns the folder and one round-robin task "wSchedulesV2"; the
// collection is created by the first schedule block and kept for the life of the process.
//
// Result codes are listed with each operation; negative values are failures.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"
#include "core/StateMachineWorker.h"

// The json-parser document (json.h) and the items stay opaque here, so that users of the
// schedule can include jansson next to this header.
struct _json_value;
typedef struct _json_value json_value;
struct wScheduleV2Item;

#define WSCHEDULESV2_FOLDER "wSchedules"
#define WSCHEDULEV2_OUTPUTS 8
#define WSCHEDULEV2_OUTPUT_NAME 32

struct wSchedulesV2;

struct wScheduleV2_Output {
  uint8_t on;
  char name[WSCHEDULEV2_OUTPUT_NAME + 1];
};

struct wScheduleV2 {
  wSchedulesV2* collection;  // not owned
  uuid id;
  wString documentPath;
  wString name;
  uint8_t valueEnabled;  // carried in the document, evaluated by nothing
  wString valueUnit;
  double valueMax;
  double valueMin;
  LinkedList items;  // of wScheduleV2Item, document order
  uint8_t needsSaving;
  uint8_t paused;
  // The document exists but could not be read (memory, or the file could not be read): Work
  // reads it again every second, and until then nothing runs and nothing is written over it.
  uint8_t loadPending;
  uint64_t nextWork;  // monotonic ms; 0 until the first Work arms it
  uint8_t hasNext;
  uint8_t active;
  wScheduleV2Item* currentItem;  // not owned
  int64_t secondsToStart;
  int64_t secondsToEnd;
  uint8_t outputBits;
  wScheduleV2_Output outputs[WSCHEDULEV2_OUTPUTS];
};

struct wSchedulesV2 {
  wString folder;
  LinkedList schedules;  // of wScheduleV2, owned
  StateMachineTask* task;
};

extern wSchedulesV2* g_wSchedulesV2;
extern const char* const wScheduleV2_EventStr[7];

// 1 when the collection exists, else wSchedulesV2_Initialize(WSCHEDULESV2_FOLDER, &g_wSchedulesV2).
int wSchedulesV2_InitializeGlobal(void);
// 0; -1 no memory; -2 the task cannot be created; -3 the folder cannot be created. Nothing stays
// allocated after a failure.
int wSchedulesV2_Initialize(const char* folder, wSchedulesV2** out);
void wSchedulesV2_Work(StateMachineTask* task, uint64_t nowMonotonicMs);
// 1 and the open schedule of that uuid; 0 and a new schedule; -1 it cannot be opened.
// outputNames: eight names in slots of 33 characters.
int wSchedulesV2_OpenOrCreate(wSchedulesV2* collection, const char* uuidText, const char* name,
                              const char (*outputNames)[WSCHEDULEV2_OUTPUT_NAME + 1], wScheduleV2** out);
// 0 found; 1 not found.
int wSchedulesV2_GetSchedule(wSchedulesV2* collection, const char* uuidText, wScheduleV2** out);
void wSchedulesV2_RemoveSchedule(wSchedulesV2* collection, wScheduleV2* schedule);
// Deletes the task and disposes every schedule and the record; nothing for none.
void wSchedulesV2_Dispose(wSchedulesV2* collection);
void wSchedulesV2_DisposeGlobal(void);

// 0 (also when the document could not be read now: the schedule waits with loadPending);
// -1 no memory; -2 the document exists but cannot be used (the file is left unchanged).
int wScheduleV2_Initialize(wSchedulesV2* collection, const char* uuidText, const char* name,
                           const char (*outputNames)[WSCHEDULEV2_OUTPUT_NAME + 1], wScheduleV2** out);
// 0 read; 1 read and needs saving; -1 no memory (the items read are dropped again); -2 no
// document (none at the path, or an empty file); -3 the document is unusable (not JSON, or
// refused by wScheduleV2_Read); -4 the document exists but could not be read (not opened, a read
// error, or not read within 20 s). Only -2 lets a new document be written in its place.
int wScheduleV2_Load(wScheduleV2* schedule);
// Tests: the function that reads the document into a text (wString_ReadFromFile's results);
// none restores wString_ReadFromFile.
typedef int (*wScheduleV2_DocumentReader)(wString* text, const char* path, uint32_t timeoutSeconds);
void wScheduleV2_SetDocumentReader(wScheduleV2_DocumentReader reader);
// 0; 1 needs saving; -1 no memory (also for an item); -2 version above 2. A document without
// "version" is read as version 0.
int wScheduleV2_Read(wScheduleV2* schedule, json_value* json, int loading);
// Writes the document whole. 0 (all needs-saving flags cleared); -1 no memory; -3 the file
// cannot be written; -4 the stored document has not been read yet (loadPending; left as it is).
int wScheduleV2_Save(wScheduleV2* schedule);
// Appends the document (without "items" when withItems is not 1). 0, -1 no memory.
int wScheduleV2_GetData(wScheduleV2* schedule, int withItems, wString* out);
// Appends one event line. 0; -1 no memory; -2 cannot open; -3 write error; -4 not written in 2 s.
int wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int event);
void wScheduleV2_Work(wScheduleV2* schedule, uint64_t nowMonotonicMs);
// Sets the on flag of every output named name exactly, or of all eight for none.
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t on);
// 1 and the item that has the document's uuid already; 0 and a new appended item; -1 no memory;
// -2 the item is refused (no parsable "startDate").
int wScheduleV2_CreateItem(wScheduleV2* schedule, json_value* json, wScheduleV2Item** out, int loading);
// 0. With loading 0 the item and the schedule need saving.
int wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, int loading);
// 0. Clears the current item; with silent 0 the schedule needs saving. The item is not disposed.
int wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, int silent);
// The archiving hook for leaving items: keeps nothing; 0 tells the caller to remove the item.
int wScheduleV2_ArchiveItem(wScheduleV2* schedule, wScheduleV2Item* item, int reason);
// 0 found; 1 not.
int wScheduleV2_GetItem(wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out);
// Name and value settings from a version-2 document. 0 changed and saved; 1 nothing changed;
// -2 another version; -3 saving failed.
int wScheduleV2_SetData(wScheduleV2* schedule, json_value* json);
// 0 with the current item's occurrence (epoch seconds) and title (borrowed); 1 without one.
int wScheduleV2_GetCurrent(const wScheduleV2* schedule, int64_t* start, int64_t* end, const char** title);
void wScheduleV2_Dispose(wScheduleV2* schedule);
