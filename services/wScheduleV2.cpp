// wScheduleV2: see wScheduleV2.h. The schedule walks its item list with the iterator that holds
// the next node before the body runs, so an item that ends and is removed and disposed during
// its own second does not break the walk. The collection's task walks the schedule list the
// same way; schedules are only added and removed by blocks, which run in their own tasks.
#include "services/wScheduleV2.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <sys/stat.h>

#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "services/wScheduleV2Item.h"

wSchedulesV2* g_wSchedulesV2 = nullptr;

// The index is the event number. wScheduleV2_WriteEvent turns a number outside 0 to 6 into 0
// before it looks here, so the table must keep seven entries and "unknown" must stay first.
const char* const wScheduleV2_EventStr[7] = {"unknown",         "itemAdded", "itemEdited", "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

namespace {

// Gives null for a missing member and also for a null or non-object parent, so lookups can be
// chained without a test: wScheduleV2_SetData looks for "enabled" in a "value" that may be absent.
// With duplicate names the first one counts.
json_value* _Member(json_value* object, const char* name) {
  if (!object || object->type != json_object) return nullptr;
  for (unsigned i = 0; i < object->u.object.length; i++)
    if (strcmp(object->u.object.values[i].name, name) == 0) return object->u.object.values[i].value;
  return nullptr;
}

const char* _String(json_value* v) { return v && v->type == json_string ? v->u.string.ptr : nullptr; }

// The comparison text of a uuid given from outside: the canonical text when it parses, so that
// an upper-case text finds the schedule whose document it names.
const char* _Canonical(const char* text, uuid* scratch) {
  // The result may point into scratch, so scratch must live as long as the result is used;
  // _FindById keeps it on its stack for the whole walk.
  if (text && uuid_tryParse(scratch, text)) return scratch->text;
  return text ? text : "";
}

// 0 and the list's record (schedule or item) whose uuid has that text; 1 when none has.
template <typename T>
int _FindById(const LinkedList& list, const char* uuidText, T** out) {
  uuid scratch;
  const char* text = _Canonical(uuidText, &scratch);
  for (T* record : LinkedList_Items<T>(list)) {
    if (strcmp(record->id.text, text) == 0) {
      *out = record;
      return 0;
    }
  }
  return 1;
}

// Clearing 33 bytes and copying at most 32 keeps a terminator at the end: a name of 40 characters
// is cut to its first 32. Null gives an empty name.
void _CopyName(char (&to)[WSCHEDULEV2_OUTPUT_NAME + 1], const char* from) {
  memset(to, 0, sizeof(to));
  if (from) strncpy(to, from, WSCHEDULEV2_OUTPUT_NAME);
}

// The -1 values mean that there is no occurrence to count towards, as against 0, which
// wScheduleV2_Work stores once a start or an end has been reached.
void _ClearCurrent(wScheduleV2* s) {
  s->hasNext = 0;
  s->active = 0;
  s->currentItem = nullptr;
  s->secondsToStart = -1;
  s->secondsToEnd = -1;
}

void _EventWriter(wScheduleV2* schedule, wScheduleV2Item* item, int event) {
  if (schedule) wScheduleV2_WriteEvent(schedule, item, event);
}

// Takes each item out of the list before it is disposed, so the list ends empty and can be filled
// again, which wScheduleV2_Load needs when it is retried.
void _DisposeItems(wScheduleV2* s) {
  while (wScheduleV2Item* item = (wScheduleV2Item*)LinkedList_RemoveFirst(&s->items)) wScheduleV2Item_Dispose(item);
}

wScheduleV2_DocumentReader s_reader = wString_ReadFromFile;

// Whether the document is absent (or holds nothing): only then may a new one be written in its
// place. A file that cannot be examined counts as present.
bool _Absent(const char* path) {
  const char* mapped = Folder_GetFullPath(path);
  struct stat st;
  if (!mapped) return false;
  // Only these two errors show that no file is there. Another one, such as EACCES, may hide an
  // existing document, so it must not lead to an overwrite.
  if (stat(mapped, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

// The parser's memory, through the allocation layer; a refusal is remembered, so that a
// document that could not be parsed for want of memory is not taken for a broken one.
void* _ParserAlloc(size_t size, int zero, void* user) {
  // The allocator takes 32-bit sizes. Without the test a request of 4294967312 bytes would be cut
  // to 16 and the parser would write past the block.
  void* p = size > UINT32_MAX ? nullptr : zero ? WAllocator_Calloc((uint32_t)size) : WAllocator_Alloc((uint32_t)size);
  if (!p) *(bool*)user = true;
  return p;
}
void _ParserFree(void* p, void*) { WAllocator_Free(p); }

}  // namespace

// ---- the collection ----

int wSchedulesV2_InitializeGlobal(void) {
  if (g_wSchedulesV2) return 1;
  return wSchedulesV2_Initialize(WSCHEDULESV2_FOLDER, &g_wSchedulesV2);
}

int wSchedulesV2_Initialize(const char* folder, wSchedulesV2** out) {
  auto* c = (wSchedulesV2*)WAllocator_Calloc((uint32_t)sizeof(wSchedulesV2));
  if (!c) return -1;
  LinkedList_Initialize(&c->schedules);
  int r = 0;
  // The steps run in order and the first failure sets the code. The task comes last because
  // wSchedulesV2_Work can run on the collection from then on, and it walks the list initialized
  // above.
  if (wString_Initialize(&c->folder, 16) != 0 || wString_Set(&c->folder, folder) != 0)
    r = -1;
  else if (Folder_Create(folder) < 0)
    r = -3;
  else if (!(c->task = StateMachineWorker_CreateTask(c, wSchedulesV2_Work, "wSchedulesV2", "")))
    r = -2;
  if (r != 0) {
    wSchedulesV2_Dispose(c);
    return r;
  }
  *out = c;
  return 0;
}

void wSchedulesV2_Work(StateMachineTask* task, uint64_t nowMonotonicMs) {
  auto* c = (wSchedulesV2*)task->context;
  // The task may run more often than once a second, since wScheduleV2_Work itself returns early
  // until its own next step is due.
  for (wScheduleV2* s : LinkedList_Items<wScheduleV2>(c->schedules)) wScheduleV2_Work(s, nowMonotonicMs);
}

int wSchedulesV2_GetSchedule(wSchedulesV2* collection, const char* uuidText, wScheduleV2** out) {
  return _FindById(collection->schedules, uuidText, out);
}

int wSchedulesV2_OpenOrCreate(wSchedulesV2* collection, const char* uuidText, const char* name,
                              const char (*outputNames)[WSCHEDULEV2_OUTPUT_NAME + 1], wScheduleV2** out) {
  // For a schedule that is already open, the given name and output names are ignored.
  if (wSchedulesV2_GetSchedule(collection, uuidText, out) == 0) return 1;
  wScheduleV2* s = nullptr;
  if (wScheduleV2_Initialize(collection, uuidText, name, outputNames, &s) != 0) return -1;
  if (LinkedList_AddLast(&collection->schedules, s) != 0) {
    wScheduleV2_Dispose(s);
    return -1;
  }
  *out = s;
  return 0;
}

void wSchedulesV2_RemoveSchedule(wSchedulesV2* collection, wScheduleV2* schedule) {
  if (!collection || !schedule) return;
  // The schedule leaves the list before it is freed, so the collection's next walk can't reach it.
  // Disposal doesn't save, so a change to be kept must be saved before this call.
  LinkedList_Remove(&collection->schedules, schedule);
  wScheduleV2_Dispose(schedule);
}

void wSchedulesV2_Dispose(wSchedulesV2* c) {
  if (!c) return;
  // The task goes first so that it doesn't step schedules while they are being freed.
  if (c->task) StateMachineWorker_DeleteTask(c->task);
  while (wScheduleV2* s = (wScheduleV2*)LinkedList_RemoveFirst(&c->schedules)) wScheduleV2_Dispose(s);
  LinkedList_Dispose(&c->schedules);
  wString_Dispose(&c->folder);
  WAllocator_Free(c);
}

void wSchedulesV2_DisposeGlobal(void) {
  wSchedulesV2_Dispose(g_wSchedulesV2);
  g_wSchedulesV2 = nullptr;
}

// ---- one schedule ----

int wScheduleV2_Initialize(wSchedulesV2* collection, const char* uuidText, const char* name,
                           const char (*outputNames)[WSCHEDULEV2_OUTPUT_NAME + 1], wScheduleV2** out) {
  auto* s = (wScheduleV2*)WAllocator_Calloc((uint32_t)sizeof(wScheduleV2));
  if (!s) return -1;
  wScheduleV2Item_SetEventWriter(_EventWriter);
  s->collection = collection;
  LinkedList_Initialize(&s->items);
  _ClearCurrent(s);
  // The id must be settled before documentPath is built from it. wScheduleV2_Read may later take
  // another uuid from the document, and the path then stays as built here.
  if (!uuidText || !uuid_tryParse(&s->id, uuidText)) uuid_Generate(&s->id);
  if (wString_Initialize(&s->name, 32) != 0 || wString_Initialize(&s->valueUnit, 8) != 0 ||
      wString_Initialize(&s->documentPath, 64) != 0 || wString_Set(&s->name, name) != 0 ||
      wString_sprintf(&s->documentPath, "%s/%s.json", collection->folder.str, s->id.text) != 0) {
    wScheduleV2_Dispose(s);
    return -1;
  }
  // The given names are set before the load, so they serve as defaults: a document with an
  // "outputs" array replaces them.
  for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++) {
    _CopyName(s->outputs[i].name, outputNames ? outputNames[i] : nullptr);
    wrintf("OUTPUT%i = \"%s\"\r\n", i, s->outputs[i].name);
  }
  int r = wScheduleV2_Load(s);
  wrintf("wScheduleV2_Load(%s): %i\r\n", s->id.text, r);
  if (r == -2 || r == 1) {
    wScheduleV2_Save(s);  // a failed save is tried again every second
  } else if (r == -1 || r == -4) {
    s->loadPending = 1;  // the document is there but could not be read now: Work reads it again
  } else if (r < 0) {
    wScheduleV2_Dispose(s);
    return -2;
  }
  wrintf("wScheduleV2 initiated(%s): %s\r\n", s->id.text, s->name.str ? s->name.str : "");
  *out = s;
  return 0;
}

void wScheduleV2_SetDocumentReader(wScheduleV2_DocumentReader reader) {
  s_reader = reader ? reader : wString_ReadFromFile;
}

int wScheduleV2_Load(wScheduleV2* schedule) {
  wString text;
  if (wString_Initialize(&text, 1024) != 0) return -1;
  int r = s_reader(&text, schedule->documentPath.str, 20);
  if (r != 0) {
    wString_Dispose(&text);
    // A document that exists is never taken for a missing one: an empty schedule saved in its
    // place would lose it. Growing the text fails (-2) only for want of memory.
    if (_Absent(schedule->documentPath.str)) return -2;
    return r == -2 ? -1 : -4;
  }
  bool noMemory = false;
  json_settings settings = {};
  settings.mem_alloc = _ParserAlloc;
  settings.mem_free = _ParserFree;
  settings.user_data = &noMemory;
  char error[json_error_max] = "";
  json_value* json = json_parse_ex(&settings, text.str, text.length, error);
  wString_Dispose(&text);
  if (!json) {
    // The parser returns null both for bad JSON and for a refused allocation; the flag tells them
    // apart, so that a shortage of memory leads to a retry rather than to a refused schedule.
    if (noMemory) return -1;
    wrintf("JSON error: %s\r\n", error);
    return -3;
  }
  r = wScheduleV2_Read(schedule, json, 1);
  json_value_free_ex(&settings, json);
  if (r == -1) {
    _DisposeItems(schedule);  // read again whole on the next try
    return -1;
  }
  // wScheduleV2_Read reports a newer version as -2, which from here would mean that no document
  // exists and would let an empty schedule overwrite it. It is therefore turned into -3.
  return r < 0 ? -3 : r;
}

int wScheduleV2_Read(wScheduleV2* schedule, json_value* json, int loading) {
  if (!json || json->type != json_object) return -2;
  json_value* version = _Member(json, "version");
  // Refused before any field is changed. 2.5 is refused like 3, while a version that is neither
  // integer nor double passes.
  if (version && ((version->type == json_integer && version->u.integer > 2) ||
                  (version->type == json_double && version->u.dbl > 2)))
    return -2;
  unsigned reason = 0;
  const char* text = _String(_Member(json, "uuid"));
  if (!text || !uuid_tryParse(&schedule->id, text)) {
    uuid_Generate(&schedule->id);
    reason = 1;
  }
  text = _String(_Member(json, "name"));
  if (wString_Set(&schedule->name, text ? text : "") != 0) return -1;
  if (!text) {
    wString_Clear(&schedule->name);
    reason = 2;
  }
  json_value* outputs = _Member(json, "outputs");
  if (outputs && outputs->type == json_array) {
    // An array in the document replaces all eight outputs: with three entries, outputs 3 to 7 end
    // up unnamed, and entries past the eighth are ignored. Without an array the present names
    // stay.
    for (wScheduleV2_Output& o : schedule->outputs) {
      o.on = 0;
      _CopyName(o.name, nullptr);
    }
    for (unsigned i = 0; i < outputs->u.array.length && i < WSCHEDULEV2_OUTPUTS; i++)
      _CopyName(schedule->outputs[i].name, _String(outputs->u.array.values[i]));
  }
  json_value* items = _Member(json, "items");
  if (!items || items->type != json_array) {
    reason = 8;
  } else {
    bool errors = false;
    for (unsigned i = 0; i < items->u.array.length; i++) {
      wScheduleV2Item* item = nullptr;
      const int created = wScheduleV2_CreateItem(schedule, items->u.array.values[i], &item, loading);
      // An item dropped for want of memory would be missing from the document written back.
      if (created == -1) return -1;
      // 1 is a second item with a uuid already in the list, -2 an item without a usable start
      // date. Both are left out, and reason 7 has the document written back without them.
      if (created != 0) {
        errors = true;
        reason = 7;
      } else if (item->needsSaving) {
        reason = 6;
      }
    }
    if (errors) wrintf("Warning! Found errors in wScheduleV2 \"%s\"!\r\n", schedule->id.text);
  }
  if (reason == 0) return 0;
  wrintf("wScheduleV2.needSave = %u\r\n", reason);
  return 1;
}

int wScheduleV2_GetData(wScheduleV2* schedule, int withItems, wString* out) {
  // r carries the first failure and every later write is skipped, so on -1 the text is cut off in
  // the middle and must be thrown away, as wScheduleV2_Save does.
  int r = wString_sprintf(out, "{\"version\":%u,\"uuid\":\"%s\",\"name\":", 2u, schedule->id.text);
  if (r == 0) r = wScheduleV2Item_PutJSONString(out, schedule->name.str ? schedule->name.str : "");
  if (r == 0) r = wString_sprintf(out, ",\"value\":{\"enabled\":%s,\"unit\":", schedule->valueEnabled ? "true" : "false");
  if (r == 0) r = wScheduleV2Item_PutJSONString(out, schedule->valueUnit.str ? schedule->valueUnit.str : "");
  if (r == 0) r = wString_sprintf(out, ",\"max\":%2.4lf,\"min\":%2.4lf}", schedule->valueMax, schedule->valueMin);
  if (r == 0) r = wString_Put(out, ",\"outputs\":[");
  for (int i = 0; r == 0 && i < WSCHEDULEV2_OUTPUTS; i++) {
    if (i > 0) r = wString_Put(out, ",");
    if (r == 0) r = wScheduleV2Item_PutJSONString(out, schedule->outputs[i].name);
  }
  if (r == 0) r = wString_Put(out, "]");
  if (r == 0 && withItems == 1) {
    r = wString_Put(out, ",\"items\":[");
    bool first = true;
    for (wScheduleV2Item* item : LinkedList_Items<wScheduleV2Item>(schedule->items)) {
      if (r == 0 && !first) r = wString_Put(out, ",");
      if (r == 0) r = wScheduleV2Item_Write(item, out);
      first = false;
    }
    if (r == 0) r = wString_Put(out, "]");
  }
  if (r == 0) r = wString_Put(out, "}");
  return r == 0 ? 0 : -1;
}

int wScheduleV2_Save(wScheduleV2* schedule) {
  wrintf("wScheduleV2_Save(%s): \r\n", schedule->id.text);
  if (schedule->loadPending) return -4;
  wString text;
  if (wString_Initialize(&text, 1024) != 0) return -1;
  if (wScheduleV2_GetData(schedule, 1, &text) != 0) {
    wString_Dispose(&text);
    return -1;
  }
  // Whole-file replacement through a temporary file: a failed write keeps the old document.
  int r = wString_SaveToFile(&text, schedule->documentPath.str, 2);
  wString_Dispose(&text);
  if (r != 0) return -3;
  // The flags are cleared after the file is written, so a failed save leaves them as they were and
  // wScheduleV2_Work tries again while needsSaving is set.
  schedule->needsSaving = 0;
  for (wScheduleV2Item* item : LinkedList_Items<wScheduleV2Item>(schedule->items)) item->needsSaving = 0;
  return 0;
}

int wScheduleV2_WriteEvent(wScheduleV2* schedule, wScheduleV2Item* item, int event) {
  if (event < 0 || event > 6) event = 0;
  wString line, path;
  if (wString_Initialize(&line, 96) != 0) return -1;
  if (wString_Initialize(&path, 64) != 0) {
    wString_Dispose(&line);
    return -1;
  }
  int r = -1;
  if (wString_sprintf(&path, "%s/%s.events", schedule->collection ? schedule->collection->folder.str : WSCHEDULESV2_FOLDER,
                      schedule->id.text) == 0 &&
      wString_sprintf(&line, "%i,%u,%s,%s\r\n", 1, (unsigned)SystemTime(), wScheduleV2_EventStr[event],
                      item ? item->id.text : "NULL") == 0)
    r = wString_AppendToFile(&line, path.str, 2);
  wString_Dispose(&line);
  wString_Dispose(&path);
  return r;
}

void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t on) {
  for (wScheduleV2_Output& o : schedule->outputs)
    if (!name || strcmp(o.name, name) == 0) o.on = on;
}

void wScheduleV2_Work(wScheduleV2* s, uint64_t now) {
  // The first call just arms the timer: at 5000 it sets 6000, and the first step runs on the first
  // call from 6000 on.
  if (s->nextWork == 0) {
    s->nextWork = now + 1000;
    return;
  }
  if (now < s->nextWork) return;
  // nextWork is not moved on while paused, so the first call after the pause steps at once.
  if (s->paused) return _ClearCurrent(s);
  // Two clocks are used: monotonic time paces the steps and doesn't jump when the system time is
  // set, while epoch seconds decide which occurrence is due.
  const int64_t nowEpoch = (int64_t)(SystemTimeMS(nullptr) / 1000);
  s->nextWork = now + 1000;
  if (s->loadPending) {
    const int r = wScheduleV2_Load(s);
    // -2 passes: the file has gone in the meantime, so nothing can be lost by writing a new one.
    // needsSaving below then has that done at the end of this step.
    if (r != -2 && r < 0) {
      // Still unreadable: nothing runs and nothing is written until it can be read.
      wScheduleV2_SetOutputName(s, nullptr, 0);
      s->outputBits = 0;
      return _ClearCurrent(s);
    }
    wrintf("wScheduleV2_Load(%s): %i\r\n", s->id.text, r);
    s->loadPending = 0;
    if (r != 0) s->needsSaving = 1;
  }
  // The flags are rebuilt from the Active items in each step, so an output named by two items
  // stays on until neither is Active.
  wScheduleV2_SetOutputName(s, nullptr, 0);
  for (wScheduleV2Item* item : LinkedList_Items<wScheduleV2Item>(s->items)) {
    wScheduleV2Item_Work(item, nowEpoch, now);
    const bool running = item->state == wScheduleV2Item_State_Unactive || item->state == wScheduleV2Item_State_Active;
    // The first item is taken when there is no current one; after that a running item with an
    // earlier start replaces it: with starts at 1000 and 900 the second wins.
    if (!s->currentItem || (running && item->occurrenceStart.epoch < s->currentItem->occurrenceStart.epoch))
      s->currentItem = item;
    if (item->state == wScheduleV2Item_State_Active) {
      for (wScheduleV2Item_Output* o : LinkedList_Items<wScheduleV2Item_Output>(item->outputs))
        wScheduleV2_SetOutputName(s, o->name, 1);
    } else if (item->state == wScheduleV2Item_State_Ended) {
      if (wScheduleV2_ArchiveItem(s, item, 1) == 0) {
        // The item is unlinked, which also clears currentItem, and then freed. The continue is
        // needed because the needsSaving test below would read the freed item.
        wScheduleV2_RemoveItem(s, item, 0);
        wScheduleV2Item_Dispose(item);
        continue;
      }
    }
    if (item->needsSaving) s->needsSaving = 1;
  }
  s->outputBits = 0;
  // Bit i stands for output i, so outputs 0 and 2 give 1 + 4 = 5.
  for (int i = 0; i < WSCHEDULEV2_OUTPUTS; i++)
    if (s->outputs[i].on) s->outputBits |= (uint8_t)(1u << i);
  if (s->currentItem) {
    // With start 1000 and end 1600: at 900 there are 100 seconds to the start and 700 to the end;
    // at 1200 the schedule is active with 400 left; at 1600 both are 0 and the end test switches
    // active off again.
    const int64_t start = s->currentItem->occurrenceStart.epoch, end = s->currentItem->occurrenceEnd.epoch;
    s->hasNext = 1;
    if (nowEpoch < start) {
      s->secondsToStart = start - nowEpoch;
      s->active = 0;
    } else {
      s->secondsToStart = 0;
      s->active = 1;
    }
    if (nowEpoch < end) {
      s->secondsToEnd = end - nowEpoch;
    } else {
      s->secondsToEnd = 0;
      s->active = 0;
    }
  } else {
    _ClearCurrent(s);
  }
  if (s->needsSaving) wScheduleV2_Save(s);
}

int wScheduleV2_GetItem(wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out) {
  return _FindById(schedule->items, uuidText, out);
}

int wScheduleV2_CreateItem(wScheduleV2* schedule, json_value* json, wScheduleV2Item** out, int loading) {
  uuid id;
  const char* text = _String(_Member(json, "uuid"));
  // Searching before creating keeps a uuid from being listed twice; out then gets the item that is
  // already there. An item without a usable uuid skips the search and gets a generated one.
  if (text && uuid_tryParse(&id, text) && wScheduleV2_GetItem(schedule, id.text, out) == 0) return 1;
  wScheduleV2Item* item = nullptr;
  const int r = wScheduleV2Item_Initialize(schedule, json, &item);
  if (r < 0) return r == -1 ? -1 : -2;
  if (wScheduleV2_AppendItem(schedule, item, loading) != 0) {
    wScheduleV2Item_Dispose(item);
    return -1;
  }
  *out = item;
  return 0;
}

int wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, int loading) {
  if (LinkedList_AddLast(&schedule->items, item) != 0) return -1;
  if (!loading) {
    item->needsSaving = 1;
    schedule->needsSaving = 1;
  }
  return 0;
}

int wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, int silent) {
  // currentItem may be the item that is leaving, and the caller may free it right after, so the
  // pointer is dropped here. The next step picks a new one.
  _ClearCurrent(schedule);
  LinkedList_Remove(&schedule->items, item);
  if (!silent) schedule->needsSaving = 1;
  return 0;
}

// With 0, wScheduleV2_Work removes the ended item; any other result would keep it in the list and
// have this asked again in the next step.
int wScheduleV2_ArchiveItem(wScheduleV2*, wScheduleV2Item*, int) { return 0; }

int wScheduleV2_SetData(wScheduleV2* schedule, json_value* json) {
  json_value* version = _Member(json, "version");
  if (!version || version->type != json_integer || version->u.integer != 2) return -2;
  bool changed = false;
  auto setText = [&changed](wString* field, const char* text) {
    if (!text || strcmp(field->str ? field->str : "", text) == 0) return;
    wString_Set(field, text);
    changed = true;
  };
  setText(&schedule->name, _String(_Member(json, "name")));
  json_value* value = _Member(json, "value");
  if (json_value* enabled = _Member(value, "enabled"); enabled && enabled->type == json_boolean &&
                                                       (enabled->u.boolean != 0) != (schedule->valueEnabled != 0)) {
    schedule->valueEnabled = enabled->u.boolean ? 1 : 0;
    changed = true;
  }
  setText(&schedule->valueUnit, _String(_Member(value, "unit")));
  auto setNumber = [&changed](double* field, json_value* v) {
    if (!v || (v->type != json_integer && v->type != json_double)) return;
    const double d = v->type == json_integer ? (double)v->u.integer : v->u.dbl;
    if (d == *field) return;
    *field = d;
    changed = true;
  };
  setNumber(&schedule->valueMax, _Member(value, "max"));
  setNumber(&schedule->valueMin, _Member(value, "min"));
  if (!changed) return 1;
  return wScheduleV2_Save(schedule) == 0 ? 0 : -3;
}

int wScheduleV2_GetCurrent(const wScheduleV2* schedule, int64_t* start, int64_t* end, const char** title) {
  if (!schedule->hasNext || !schedule->currentItem) return 1;
  *start = schedule->currentItem->occurrenceStart.epoch;
  *end = schedule->currentItem->occurrenceEnd.epoch;
  *title = schedule->currentItem->title.str ? schedule->currentItem->title.str : "";
  return 0;
}

void wScheduleV2_Dispose(wScheduleV2* schedule) {
  if (!schedule) return;
  wrintf("wScheduleV2_Dispose();\r\n");
  _DisposeItems(schedule);
  LinkedList_Dispose(&schedule->items);
  wString_Dispose(&schedule->documentPath);
  wString_Dispose(&schedule->name);
  wString_Dispose(&schedule->valueUnit);
  WAllocator_Free(schedule);
}
