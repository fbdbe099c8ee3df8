// wScheduleV2Item: see wScheduleV2Item.h.
//
// Reading takes a default for every missing or malformed member and remembers a reason code
// (the last default taken wins); any code marks the item for saving, so the schedule writes
// back a repaired document. The occurrence computation is bounded: the weekly scan walks at
// most 365 days (and at most 1460 days ahead without an end date) and the listing makes at
// most 365 computations. Consumed event exclusions are taken out of their list outside any
// walk of it, so no walk sees a freed node.
#include "services/wScheduleV2Item.h"

#include <cstdio>
#include <cstring>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "Libs/JSON/json_extend.h"

const char* const wScheduleV2Item_StateStr[4] = {"Calculating", "Unactive", "Active", "Ended"};
const char* const wScheduleV2Item_EventStr[7] = {"unknown", "added", "edited", "activated",
                                                 "unactivated", "ended", "deleted"};
const char* const wScheduleV2Item_RepeatTypeStr[3] = {"unknown", "once", "week"};
const char* const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
// The index is the bit number in week->days and, for 0 to 6, also tm_wday, where Sunday is 0.
// "all" has bit 7, the 0x80 that wScheduleV2Item_ProcessWeekDay tests, so the order must not
// change.
const char* const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
// Names must keep exactly three letters, because wScheduleV2Item_ParseMonthDay reads three
// characters. These spellings are used for both reading and writing, so changing one would make
// stored ranges with it unreadable.
const char* const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};
const char* const wScheduleV2Item_ArchiveReasonStr[2] = {"deleted", "ended"};

static wScheduleV2Item_EventWriter s_eventWriter = nullptr;

void wScheduleV2Item_SetEventWriter(wScheduleV2Item_EventWriter writer) { s_eventWriter = writer; }

namespace {

// Matches whole names with their case, so "Mon" is not found in the days table. -1 means no match
// or no name.
template <size_t N>
int _Lookup(const char* const (&table)[N], const char* name) {
  if (!name) return -1;
  for (size_t i = 0; i < N; i++)
    if (strcmp(table[i], name) == 0) return (int)i;
  return -1;
}

// The memory comes zeroed, and callers rely on that for fields they don't set, such as the
// pointers once and week and the nextWork of a new item.
template <typename T>
T* _NewRecord() {
  return (T*)WAllocator_Calloc((uint32_t)sizeof(T));
}

void _FreeAll(LinkedList* list) {
  while (void* p = LinkedList_RemoveFirst(list)) WAllocator_Free(p);
}

// Adds a record to a list; frees it and reports false when the node cannot be allocated.
bool _Append(LinkedList* list, void* record) {
  if (LinkedList_AddLast(list, record) == 0) return true;
  WAllocator_Free(record);
  return false;
}

const char* _String(json_value* json, const char* key) {
  const char* s = nullptr;
  return json_extend_getStringValueByName(json, key, &s) == 0 ? s : nullptr;
}

// A member that must be an object, or none.
json_value* _Object(json_value* json, const char* key) {
  json_value* v = nullptr;
  if (json_extend_getNodeByName(json, key, &v) != 0 || !v || v->type != json_object) return nullptr;
  return v;
}

json_value* _Array(json_value* json, const char* key) {
  json_value* v = nullptr;
  if (json_extend_getArrayByName(json, key, &v) != 0 || !v || v->type != json_array) return nullptr;
  return v;
}

void _SetMidnight(DateTime* dt) { DateTime_Set(dt, -1, -1, -1, 0, 0, 0, 0); }

// Epoch 0 stands for no end date; wScheduleV2Item_Read stores it for a missing, unreadable or
// non-positive date.
bool _HasEndDate(const wScheduleV2Item* item) { return item->endDate.epoch > 0; }

void _NoOccurrence(wScheduleV2Item_ProcessResult* r, int32_t state) {
  r->state = state;
  DateTime_SetEpoch(&r->start, wScheduleV2Item_NoOccurrence);
  DateTime_SetEpoch(&r->end, wScheduleV2Item_NoOccurrence);
}

// dt's local date at the local time of day of `time`.
void _OnDate(DateTime* out, const DateTime* date, const DateTime* time) {
  // struct tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024
  // and 1.
  DateTime_New(out, date->localTm.tm_year + 1900, date->localTm.tm_mon + 1, date->localTm.tm_mday,
               time->localTm.tm_hour, time->localTm.tm_min, time->localTm.tm_sec, 0);
}

}  // namespace

int wScheduleV2Item_PutJSONString(wString* out, const char* text) {
  if (wString_Put(out, "\"") != 0) return -1;
  // The bytes are read as unsigned, because a signed byte of a UTF-8 character would be negative
  // and fall into the control-character branch below.
  for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
    int r;
    switch (*p) {
      case '"': r = wString_Put(out, "\\\""); break;
      case '\\': r = wString_Put(out, "\\\\"); break;
      case '\n': r = wString_Put(out, "\\n"); break;
      case '\r': r = wString_Put(out, "\\r"); break;
      case '\t': r = wString_Put(out, "\\t"); break;
      default:
        r = *p < 0x20 ? wString_sprintf(out, "\\u%04x", *p) : wString_Append(out, p, 1);
    }
    if (r != 0) return -1;
  }
  return wString_Put(out, "\"");
}

namespace {

// Calls f on every item of the list (as a T), and between two items.
template <typename T, typename Between, typename F>
void _Joined(const LinkedList& list, Between&& between, F&& f) {
  bool first = true;
  for (T* item : LinkedList_Items<T>(list)) {
    if (!first) between();
    first = false;
    f(item);
  }
}

// Reads {"start", "end"} into two DateTimes. 0; 1 a member is missing; 2 one does not parse.
int _ReadPair(json_value* element, DateTime* start, DateTime* end) {
  const char* s = _String(element, "start");
  const char* e = _String(element, "end");
  // The two failures get different results so that callers can record different codes. start may
  // already be filled on 2, which is why callers pass locals and copy them later.
  if (!s || !e) return 1;
  if (DateTime_Parse(start, s, 0) != 0 || DateTime_Parse(end, e, 0) != 0) return 2;
  return 0;
}

struct Reader {
  wScheduleV2Item* item;
  uint32_t code = 0;
  void Default(uint32_t c) { code = c; }
};

// A bad entry is skipped with a code and the others are kept; -1 is returned for lack of memory
// alone. Since a code leads to saving, a skipped entry also disappears from the document at the
// next write.
int _ReadExcludes(Reader& rd, json_value* json) {
  wScheduleV2Item* item = rd.item;
  json_value* excludes = _Object(json, "excludes");
  if (!excludes) {
    rd.Default(20);
    return 0;
  }
  if (json_value* ranges = _Array(excludes, "range")) {
    for (unsigned i = 0; i < ranges->u.array.length; i++) {
      DateTime start, end;
      int r = _ReadPair(ranges->u.array.values[i], &start, &end);
      if (r == 1) {
        rd.Default(16);
        continue;
      }
      if (r == 2) {
        rd.Default(15);
        continue;
      }
      auto* range = _NewRecord<wScheduleV2Item_ExcludeRange>();
      // _Append frees the record itself when it fails, so freeing it here again would be a double
      // free.
      if (!range || !_Append(&item->excludeRanges, range)) {
        item->readError = 1;
        rd.Default(14);
        return -1;
      }
      range->start = start;
      range->end = end;
    }
  }
  if (json_value* events = _Array(excludes, "event")) {
    for (unsigned i = 0; i < events->u.array.length; i++) {
      json_value* element = events->u.array.values[i];
      const char* s = _String(element, "start");
      if (!s) {
        rd.Default(19);
        continue;
      }
      wScheduleV2Item_ExcludeEvent ev;
      memset(&ev, 0, sizeof(ev));
      if (DateTime_Parse(&ev.start, s, 0) != 0) {
        item->readError = 1;
        rd.Default(18);
        continue;
      }
      const char* m = _String(element, "move");
      const char* e = _String(element, "end");
      const bool moved = m && e && *m && *e;
      if (moved) {
        // If one time doesn't parse, the whole entry is dropped instead of being kept as a plain
        // exclusion, so the regular occurrence still takes place.
        if (DateTime_Parse(&ev.move, m, 0) != 0 || DateTime_Parse(&ev.end, e, 0) != 0) {
          item->readError = 1;
          rd.Default(17);
          continue;
        }
      } else {
        // Zero in move and end marks a plain exclusion; _IsMoved and wScheduleV2Item_Write tell
        // the two kinds apart by it.
        DateTime_SetEpoch(&ev.move, 0);
        DateTime_SetEpoch(&ev.end, 0);
      }
      auto* record = _NewRecord<wScheduleV2Item_ExcludeEvent>();
      if (!record || !_Append(&item->excludeEvents, record)) {
        item->readError = 1;
        return -1;
      }
      *record = ev;
      if (moved)
        wrintf("A move is append to list: %s > %s - %s\r\n", ev.start.localText, ev.move.localText,
               ev.end.localText);
      else
        wrintf("A exclude is append to list: %s\r\n", ev.start.localText);
    }
  }
  return 0;
}

int _ReadWeek(Reader& rd, json_value* repeat) {
  wScheduleV2Item* item = rd.item;
  auto* week = _NewRecord<wScheduleV2Item_Week>();
  if (!week) return -1;
  // Attached to the item at once, so that _ClearContents frees it with its lists when a later step
  // here returns -1.
  item->week = week;
  LinkedList_Initialize(&week->times);
  LinkedList_Initialize(&week->ranges);
  int32_t every = 1;
  // The number is stored in one byte: 0 or 300 is read as 1 instead of being cut to fit.
  if (json_extend_getIntValueByName(repeat, "every", &every) != 0 || every < 1 || every > 255) every = 1;
  week->every = (uint8_t)every;
  if (json_value* days = _Array(repeat, "days")) {
    for (unsigned i = 0; i < days->u.array.length; i++) {
      json_value* v = days->u.array.values[i];
      if (!v || v->type != json_string || v->u.string.length == 0) continue;
      // The days are gathered as bits: "mon" and "wed" give 0x02 | 0x08 = 0x0A, "all" gives 0x80.
      // An unknown name sets no bit.
      int bit = wScheduleV2Item_DaysGetIntFromStr(v->u.string.ptr);
      if (bit < 0)
        rd.Default(21);
      else
        week->days |= (uint8_t)(1u << bit);
    }
  } else {
    rd.Default(22);
  }
  if (json_value* times = _Array(repeat, "time")) {
    for (unsigned i = 0; i < times->u.array.length; i++) {
      wScheduleV2Item_TimeWindow w;
      int r = _ReadPair(times->u.array.values[i], &w.start, &w.end);
      if (r != 0) {
        rd.Default(r == 1 ? 24 : 23);
        continue;
      }
      auto* record = _NewRecord<wScheduleV2Item_TimeWindow>();
      if (!record || !_Append(&week->times, record)) return -1;
      *record = w;
    }
  } else {
    rd.Default(25);
  }
  if (json_value* ranges = _Array(repeat, "range")) {
    for (unsigned i = 0; i < ranges->u.array.length; i++) {
      json_value* element = ranges->u.array.values[i];
      const char* s = _String(element, "start");
      const char* e = _String(element, "end");
      if (!s || !e) {
        rd.Default(27);
        continue;
      }
      wScheduleV2Item_DateRange range;
      if (wScheduleV2Item_ParseMonthDay(s, &range.startMonth, &range.startDay) != 0 ||
          wScheduleV2Item_ParseMonthDay(e, &range.endMonth, &range.endDay) != 0) {
        rd.Default(26);
        continue;
      }
      auto* record = _NewRecord<wScheduleV2Item_DateRange>();
      if (!record || !_Append(&week->ranges, record)) return -1;
      *record = range;
    }
  } else {
    rd.Default(28);
  }
  return 0;
}

int _ReadRepeat(Reader& rd, json_value* json) {
  wScheduleV2Item* item = rd.item;
  json_value* repeat = _Object(json, "repeat");
  // Without a repeat both once and week stay null, so wScheduleV2Item_Process finds no occurrence
  // and leaves its result Calculating.
  if (!repeat) {
    rd.Default(31);
    return 0;
  }
  const char* type = _String(repeat, "type");
  if (!type) {
    rd.Default(30);
    return 0;
  }
  if (strcmp(type, "once") == 0) {
    item->repeatType = wScheduleV2Item_RepeatType_Once;
    json_value* time = _Object(repeat, "time");
    wScheduleV2Item_Once once;
    // Both times are read into a local first, so item->once is set just when both are good; the
    // processing code takes null as having no period.
    if (time && _ReadPair(time, &once.start, &once.end) == 0) {
      item->once = _NewRecord<wScheduleV2Item_Once>();
      if (!item->once) return -1;
      *item->once = once;
      wrintf("Once time read OK > %s > %s\r\n", once.start.localTime, once.end.localTime);
    } else {
      item->readError = 1;
    }
    return 0;
  }
  if (strcmp(type, "week") == 0) {
    item->repeatType = wScheduleV2Item_RepeatType_Week;
    return _ReadWeek(rd, repeat);
  }
  item->repeatType = wScheduleV2Item_RepeatType_None;
  item->readError = 1;
  rd.Default(29);
  return 0;
}

// Frees everything the item's read filled in, leaving empty lists and texts.
void _ClearContents(wScheduleV2Item* item) {
  // wScheduleV2Item_Read calls this on an item that may already be filled, and
  // wScheduleV2Item_Dispose on one that may be half read, so the pointers are tested and then set
  // to null.
  _FreeAll(&item->outputs);
  _FreeAll(&item->excludeRanges);
  _FreeAll(&item->excludeEvents);
  if (item->once) WAllocator_Free(item->once);
  item->once = nullptr;
  if (item->week) {
    _FreeAll(&item->week->times);
    _FreeAll(&item->week->ranges);
    WAllocator_Free(item->week);
  }
  item->week = nullptr;
}

}  // namespace

int wScheduleV2Item_DaysGetIntFromStr(const char* name) { return _Lookup(wScheduleV2Item_DaysStr, name); }

int wScheduleV2Item_MonthGetIntFromStr(const char* name) {
  int i = _Lookup(wScheduleV2Item_MonthStr, name);
  // Months count from 1: "jan" gives 1 and "okt" 10, while the table index starts at 0.
  return i < 0 ? -1 : i + 1;
}

int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day) {
  if (!text) return -1;
  // %3c stores three characters without a terminator, so the fourth byte must be zero beforehand.
  char name[4] = {0};
  unsigned d = 0;
  // "dec,24" gives the name "dec" and 24. The outputs are written after every test has passed, so
  // a failure leaves them as they were.
  if (sscanf(text, "%3c,%u", name, &d) != 2) return -1;
  int m = wScheduleV2Item_MonthGetIntFromStr(name);
  if (m < 0) return -1;
  *month = (uint8_t)m;
  *day = (uint8_t)d;
  return 0;
}

int wScheduleV2Item_Read(wScheduleV2Item* item, json_value* json) {
  Reader rd{item};
  // Clearing first keeps a second read from adding to the lists of the first one.
  _ClearContents(item);
  item->readError = 0;

  const char* text = _String(json, "uuid");
  if (!text || !uuid_tryParse(&item->id, text)) {
    uuid_Generate(&item->id);
    json_value* any = nullptr;
    rd.Default(json_extend_getNodeByName(json, "uuid", &any) == 0 ? 1 : 2);
  }
  text = _String(json, "title");
  if (wString_Set(&item->title, text ? text : "No title") != 0) return -1;
  if (!text) rd.Default(3);
  text = _String(json, "description");
  if (wString_Set(&item->description, text ? text : "") != 0) return -1;
  if (!text) rd.Default(4);
  uint8_t external = 0;
  item->external = json_extend_getBoolValueByName(json, "external", &external) == 0 ? external : 0;

  text = _String(json, "startDate");
  // The start date is the one member without a default: when it is missing or unreadable the item
  // is refused.
  if (!text || DateTime_Parse(&item->startDate, text, 0) != 0) return -2;
  _SetMidnight(&item->startDate);

  DateTime_SetEpoch(&item->endDate, 0);
  text = _String(json, "endDate");
  if (text && DateTime_Parse(&item->endDate, text, 0) == 0) {
    _SetMidnight(&item->endDate);
    // An item without an end date is written with the local date of epoch 0. At UTC+2 that is 1
    // January 1970, whose midnight is -7200, so the test has to be <= 0 for it to read back as no
    // end date.
    if (item->endDate.epoch <= 0) DateTime_SetEpoch(&item->endDate, 0);
  } else {
    DateTime_SetEpoch(&item->endDate, 0);
  }

  item->holidays = 0;
  text = _String(json, "holidays");
  if (text) {
    int h = _Lookup(wScheduleV2Item_HolidaysStr, text);
    if (h < 0) rd.Default(5);
    item->holidays = h < 0 ? 0 : h;
  } else {
    json_value* any = nullptr;
    rd.Default(json_extend_getNodeByName(json, "holidays", &any) == 0 ? 5 : 6);
  }

  if (json_value* outputs = _Array(json, "outputs")) {
    for (unsigned i = 0; i < outputs->u.array.length; i++) {
      json_value* v = outputs->u.array.values[i];
      // An empty name is skipped, because it would match the unnamed outputs of the schedule and
      // switch them on.
      if (!v || v->type != json_string || v->u.string.length == 0) continue;
      auto* output = _NewRecord<wScheduleV2Item_Output>();
      if (!output || !_Append(&item->outputs, output)) return -1;
      snprintf(output->name, sizeof(output->name), "%s", v->u.string.ptr);
    }
  } else {
    rd.Default(9);
  }

  int32_t priority = 0;
  if (json_extend_getIntValueByName(json, "priority", &priority) != 0) {
    priority = 0;
    rd.Default(10);
  }
  item->priority = priority;

  item->valueEnabled = 0;
  item->value = 0;
  if (json_value* value = _Object(json, "value")) {
    uint8_t enabled = 0;
    double number = 0;
    bool ok = true;
    if (json_extend_getBoolValueByName(value, "enabled", &enabled) != 0) {
      rd.Default(12);
      ok = false;
    }
    if (json_extend_getDblValueByName(value, "value", &number) != 0) {
      rd.Default(11);
      ok = false;
    }
    if (ok) {
      item->valueEnabled = enabled;
      item->value = number;
    }
  } else {
    rd.Default(13);
  }

  if (_ReadExcludes(rd, json) != 0) return -1;
  if (_ReadRepeat(rd, json) != 0) return -1;

  wrintf("wScheduleV2Item.needSave: %u\r\n", rd.code);
  // Any code asks for saving, so that a generated uuid, for one, is the same after the next start.
  return rd.code != 0 ? 1 : 0;
}

int wScheduleV2Item_Initialize(wScheduleV2* schedule, json_value* json, wScheduleV2Item** out) {
  *out = nullptr;
  auto* item = _NewRecord<wScheduleV2Item>();
  if (!item) return -1;
  item->schedule = schedule;
  // A new item begins in this state so that its first wScheduleV2Item_Work looks up an occurrence.
  item->state = wScheduleV2Item_State_Calculating;
  LinkedList_Initialize(&item->outputs);
  LinkedList_Initialize(&item->excludeRanges);
  LinkedList_Initialize(&item->excludeEvents);
  if (wString_Initialize(&item->title, 32) != 0 || wString_Initialize(&item->description, 32) != 0) {
    wScheduleV2Item_Dispose(item);
    return -1;
  }
  int r = wScheduleV2Item_Read(item, json);
  if (r < 0) {
    wScheduleV2Item_Dispose(item);
    return r == -1 ? -1 : -2;
  }
  wrintf("wScheduleV2Item_Initialize(%s)\r\n>\"%s\" %s > %s\r\n", item->id.text, item->title.str,
         item->startDate.localText, item->endDate.localText);
  item->needsSaving = r == 1 ? 1 : 0;
  *out = item;
  return item->needsSaving;
}

// Does not take the item out of its schedule's list; wScheduleV2_Work removes it there first.
void wScheduleV2Item_Dispose(wScheduleV2Item* item) {
  if (!item) return;
  _ClearContents(item);
  LinkedList_Dispose(&item->outputs);
  LinkedList_Dispose(&item->excludeRanges);
  LinkedList_Dispose(&item->excludeEvents);
  wString_Dispose(&item->title);
  wString_Dispose(&item->description);
  WAllocator_Free(item);
}

int wScheduleV2Item_Write(wScheduleV2Item* item, wString* out) {
  // The lambdas below share r: after the first failure they write nothing more, which is why the
  // calls need no tests of their own. The direct wString_sprintf calls have to test r themselves,
  // or they would overwrite the failure.
  int r = 0;
  auto put = [&](const char* text) {
    if (r == 0) r = wString_Put(out, text);
  };
  auto str = [&](const char* text) {
    if (r == 0) r = wScheduleV2Item_PutJSONString(out, text);
  };
  auto member = [&](const char* name, const char* value) {
    put("\t\"");
    put(name);
    put("\": ");
    str(value);
    put(",\r\n");
  };
  auto comma = [&] { put(", "); };
  auto pair = [&](const char* start, const char* end) {
    put("{\"start\": ");
    str(start);
    put(", \"end\": ");
    str(end);
    put("}");
  };
  // Times of day always go out with seconds: a time read from a text without seconds keeps
  // that five-character text, which a later read would refuse.
  auto timePair = [&](const DateTime& start, const DateTime& end) {
    char a[16], b[16];
    snprintf(a, sizeof(a), "%02d:%02d:%02d", start.localTm.tm_hour, start.localTm.tm_min, start.localTm.tm_sec);
    snprintf(b, sizeof(b), "%02d:%02d:%02d", end.localTm.tm_hour, end.localTm.tm_min, end.localTm.tm_sec);
    pair(a, b);
  };
  put("{\r\n");
  member("uuid", item->id.text);
  member("title", item->title.str ? item->title.str : "");
  member("description", item->description.str ? item->description.str : "");
  if (item->external == 1) put("\t\"external\": true,\r\n");
  member("startDate", item->startDate.localDate);
  DateTime none;
  if (!_HasEndDate(item)) DateTime_SetEpoch(&none, 0);
  member("endDate", _HasEndDate(item) ? item->endDate.localDate : none.localDate);
  const int32_t holidays = item->holidays >= 0 && item->holidays < 4 ? item->holidays : 0;
  member("holidays", wScheduleV2Item_HolidaysStr[holidays]);
  if (r == 0) r = wString_sprintf(out, "\t\"priority\": %d,\r\n", (int)item->priority);
  put("\t\"outputs\": [");
  _Joined<wScheduleV2Item_Output>(item->outputs, comma, [&](wScheduleV2Item_Output* o) { str(o->name); });
  put("],\r\n");
  if (r == 0)
    r = wString_sprintf(out, "\t\"value\": {\"enabled\": %s, \"value\": %2.4lf},\r\n",
                        item->valueEnabled ? "true" : "false", item->value);
  put("\t\"excludes\": {\"range\": [");
  _Joined<wScheduleV2Item_ExcludeRange>(item->excludeRanges, comma,
       [&](wScheduleV2Item_ExcludeRange* range) { pair(range->start.localDate, range->end.localDate); });
  put("], \"event\": [");
  _Joined<wScheduleV2Item_ExcludeEvent>(item->excludeEvents, comma, [&](wScheduleV2Item_ExcludeEvent* ev) {
    put("{\"start\": ");
    str(ev->start.localText);
    // The same test as _IsMoved: a plain exclusion is written with its start alone and is read
    // back as one.
    if (ev->move.epoch != 0 && ev->end.epoch != 0) {
      put(", \"move\": ");
      str(ev->move.localText);
      put(", \"end\": ");
      str(ev->end.localText);
    }
    put("}");
  });
  put("]},\r\n");
  put("\t\"repeat\": ");
  if (item->repeatType == wScheduleV2Item_RepeatType_Once && item->once) {
    put("{\"type\": \"once\", \"time\": ");
    timePair(item->once->start, item->once->end);
    put("}");
  } else if (item->repeatType == wScheduleV2Item_RepeatType_Week && item->week) {
    wScheduleV2Item_Week* week = item->week;
    if (r == 0) r = wString_sprintf(out, "{\"type\": \"week\", \"every\": %u, \"days\": [", (unsigned)week->every);
    // "all" makes the single days redundant, so they are not listed. 0x0A, without that bit, gives
    // "mon", "wed".
    if (week->days & 0x80) {
      put("\"all\"");
    } else {
      bool first = true;
      for (int bit = 0; bit < 7; bit++) {
        if (!(week->days & (1u << bit))) continue;
        if (!first) put(", ");
        first = false;
        str(wScheduleV2Item_DaysStr[bit]);
      }
    }
    put("], \"time\": [");
    _Joined<wScheduleV2Item_TimeWindow>(week->times, comma,
         [&](wScheduleV2Item_TimeWindow* w) { timePair(w->start, w->end); });
    put("], \"range\": [");
    _Joined<wScheduleV2Item_DateRange>(week->ranges, comma, [&](wScheduleV2Item_DateRange* range) {
      char start[16], end[16];
      auto name = [](uint8_t month) {
        return month >= 1 && month <= 12 ? wScheduleV2Item_MonthStr[month - 1] : wScheduleV2Item_MonthStr[0];
      };
      snprintf(start, sizeof(start), "%s,%u", name(range->startMonth), (unsigned)range->startDay);
      snprintf(end, sizeof(end), "%s,%u", name(range->endMonth), (unsigned)range->endDay);
      pair(start, end);
    });
    put("]}");
  } else {
    // For an item without a usable repeat. Reading it back finds no type, takes code 30 and again
    // leaves once and week null.
    put("{}");
  }
  put("\r\n}");
  return r == 0 ? 0 : -1;
}

// ---- Pattern and exclusion tests --------------------------------------------------------------

bool wScheduleV2Item_ProcessExcludeRange(wScheduleV2Item* item, const DateTime* dt,
                                         wScheduleV2Item_ExcludeRange** range) {
  for (wScheduleV2Item_ExcludeRange* r : LinkedList_Items<wScheduleV2Item_ExcludeRange>(item->excludeRanges)) {
    // The result is false when dt is excluded. The end is outside the range: with 100 to 200, 100
    // is excluded and 200 is not.
    if (r->start.epoch <= dt->epoch && dt->epoch < r->end.epoch) {
      if (range) *range = r;
      return false;
    }
  }
  return true;
}

bool wScheduleV2Item_GetNextExcludeRange(wScheduleV2Item* item, const DateTime* dt,
                                         wScheduleV2Item_ExcludeRange** range) {
  wScheduleV2Item_ExcludeRange* best = nullptr;
  for (wScheduleV2Item_ExcludeRange* r : LinkedList_Items<wScheduleV2Item_ExcludeRange>(item->excludeRanges)) {
    // A range that already covers dt counts as next too, since just its end is compared. With
    // 100-200 and 300-400, 150 gives the first and 200 the second.
    if (r->end.epoch > dt->epoch && (!best || r->start.epoch < best->start.epoch)) best = r;
  }
  // When there is none, range is left untouched; _ProcessOnce sets x to null beforehand and tests
  // it.
  if (best && range) *range = best;
  return best != nullptr;
}

bool wScheduleV2Item_GetLastExcludeRange(wScheduleV2Item* item, const DateTime* dt,
                                         wScheduleV2Item_ExcludeRange** range) {
  wScheduleV2Item_ExcludeRange* best = nullptr;
  for (wScheduleV2Item_ExcludeRange* r : LinkedList_Items<wScheduleV2Item_ExcludeRange>(item->excludeRanges)) {
    // Of the ranges that ended before dt, takes the one with the latest end: with 100-200 and
    // 300-400, 500 gives the second.
    if (r->end.epoch < dt->epoch && (!best || r->end.epoch > best->end.epoch)) best = r;
  }
  if (best && range) *range = best;
  return best != nullptr;
}

int wScheduleV2Item_ProcessExcludeEvent(wScheduleV2Item* item, const DateTime* dt,
                                        wScheduleV2Item_ExcludeEvent** event) {
  for (wScheduleV2Item_ExcludeEvent* e : LinkedList_Items<wScheduleV2Item_ExcludeEvent>(item->excludeEvents)) {
    // Here 0 means found, unlike the bool tests above. An exclusion takes hold just when its start
    // equals the window's start to the second, so changing a time window of the week leaves older
    // exclusions without effect.
    if (e->start.epoch == dt->epoch) {
      if (event) *event = e;
      return 0;
    }
  }
  if (event) *event = nullptr;
  return 1;
}

static bool _IsMoved(const wScheduleV2Item_ExcludeEvent* e) { return e->move.epoch != 0 && e->end.epoch != 0; }

bool wScheduleV2Item_GetFirstMovedEvent(wScheduleV2Item* item, const DateTime* dt,
                                        wScheduleV2Item_ExcludeEvent** event) {
  wScheduleV2Item_ExcludeEvent* best = nullptr;
  for (wScheduleV2Item_ExcludeEvent* e : LinkedList_Items<wScheduleV2Item_ExcludeEvent>(item->excludeEvents)) {
    // Of the moved occurrences that have not ended before dt, takes the one that begins first. One
    // under way at dt still counts.
    if (_IsMoved(e) && e->end.epoch >= dt->epoch && (!best || e->move.epoch < best->move.epoch)) best = e;
  }
  if (best && event) *event = best;
  return best != nullptr;
}

bool wScheduleV2Item_ProcessWeekDay(wScheduleV2Item* item, const DateTime* dt) {
  if (!item->week) return false;
  const int wday = dt->localTm.tm_wday;
  // Wednesday is tm_wday 3 and tests 0x08; bit 0x80 accepts any day.
  return (item->week->days & 0x80) || (wday >= 0 && wday < 7 && (item->week->days & (1u << wday)));
}

bool wScheduleV2Item_ProcessWeekRange(wScheduleV2Item* item, const DateTime* dt) {
  if (!item->week) return false;
  if (!item->week->ranges.first) return true;
  const int year = dt->localTm.tm_year + 1900;
  for (wScheduleV2Item_DateRange* r : LinkedList_Items<wScheduleV2Item_DateRange>(item->week->ranges)) {
    DateTime start, end;
    // The ranges have no year, so they are placed in the year of dt. The end day is outside: for
    // "jun,1" to "sep,1" the last day is 31 August.
    DateTime_New(&start, year, r->startMonth, r->startDay, 0, 0, 0, 0);
    DateTime_New(&end, year, r->endMonth, r->endDay, 0, 0, 0, 0);
    if (start.epoch <= dt->epoch && dt->epoch < end.epoch) return true;
  }
  return false;
}

bool wScheduleV2Item_ProcessWeekDayTime(wScheduleV2Item* item, const DateTime* dt,
                                        wScheduleV2Item_TimeWindow* window) {
  if (!item->week) return false;
  const wScheduleV2Item_TimeWindow* best = nullptr;
  wScheduleV2Item_TimeWindow placed;
  for (wScheduleV2Item_TimeWindow* w : LinkedList_Items<wScheduleV2Item_TimeWindow>(item->week->times)) {
    wScheduleV2Item_TimeWindow candidate;
    _OnDate(&candidate.start, dt, &w->start);
    _OnDate(&candidate.end, dt, &w->end);
    // Windows already over at dt are passed over, and the earliest of the rest is taken. With
    // 08:00-10:00 and 14:00-16:00, 09:00 gives the first and 10:00 the second, which lets
    // _ProcessWeek step through a day by moving dt to each window's end.
    if (candidate.end.epoch <= dt->epoch) continue;
    if (!best || w->start.epoch < best->start.epoch) {
      best = w;
      placed = candidate;
    }
  }
  if (best && window) *window = placed;
  return best != nullptr;
}

// ---- Occurrences ------------------------------------------------------------------------------

static void _LogRange(const wScheduleV2Item_ExcludeRange* r) {
  wrintf("Found next excluded range: %s > %s\r\n", r->start.localText, r->end.localText);
}

static void _ProcessOnce(wScheduleV2Item* item, int64_t t, wScheduleV2Item_ProcessResult* result) {
  DateTime S, E, T;
  // The item has a single period, from the start time on startDate to the end time on endDate; the
  // days between belong to it.
  _OnDate(&S, &item->startDate, &item->once->start);
  _OnDate(&E, &item->endDate, &item->once->end);
  DateTime_SetEpoch(&T, t);
  wScheduleV2Item_ExcludeRange* x = nullptr;
  wScheduleV2Item_ExcludeRange* last = nullptr;
  // An exclusion may shorten the period, never carry it past the item's own end.
  auto cut = [&](const DateTime& at) {
    if (at.epoch < E.epoch) E = at;
  };
  if (t < S.epoch) {
    if (wScheduleV2Item_GetNextExcludeRange(item, &item->startDate, &x)) {
      _LogRange(x);
      cut(x->start);
    }
    result->state = wScheduleV2Item_State_Unactive;
  } else if (t < E.epoch) {
    // With a period of 100 to 1000 and an exclusion of 300 to 400: 200 is Active with 100-300, 350
    // is Unactive with 400-1000, and 500 is Active with 400-1000. The exclusion thus splits the
    // period into parts that are found one after another.
    if (wScheduleV2Item_GetNextExcludeRange(item, &T, &x)) _LogRange(x);
    if (x && t < x->start.epoch) {
      cut(x->start);
      if (wScheduleV2Item_GetLastExcludeRange(item, &T, &last)) S = last->end;
      result->state = wScheduleV2Item_State_Active;
    } else if (x) {
      S = x->end;
      result->state = wScheduleV2Item_State_Unactive;
      // Overlapping ranges are walked to the end of the last one; each step moves forward.
      for (int guard = 0; guard <= item->excludeRanges.count; guard++) {
        wScheduleV2Item_ExcludeRange* y = nullptr;
        // With 300-400 and 380-450, S moves from 400 to 450. The first range that begins at or
        // after the current end cuts E instead.
        if (!wScheduleV2Item_GetNextExcludeRange(item, &x->end, &y)) break;
        if (y->start.epoch < x->end.epoch) {
          S = y->end;
          x = y;
        } else {
          cut(y->start);
          break;
        }
      }
    } else {
      if (wScheduleV2Item_GetLastExcludeRange(item, &T, &last)) S = last->end;
      result->state = wScheduleV2Item_State_Active;
    }
  } else {
    _NoOccurrence(result, wScheduleV2Item_State_Ended);
    return;
  }
  result->start = S;
  result->end = E;
}

// The first part of the window [start, end) that no range exclusion covers and that ends after
// t; false when none. A window that overlaps an exclusion keeps only what lies outside it: a
// scan that resumes at an exclusion's end during the day places that day's windows again, and
// one that began earlier would otherwise run inside the exclusion.
static bool _Uncovered(wScheduleV2Item* item, int64_t t, int64_t start, int64_t end, int64_t* from, int64_t* to) {
  // For a window of 100 to 200 with an exclusion of 140 to 160, t = 0 gives 100-140. With t = 150
  // that part is over, so a goes to 140, then past the exclusion to 160, and the result is
  // 160-200.
  int64_t a = start;
  // Each pass moves a past one exclusion or past one part that ended by t.
  for (int guard = 0; guard <= 2 * item->excludeRanges.count + 1 && a < end; guard++) {
    bool covered = false;
    int64_t b = end;
    for (wScheduleV2Item_ExcludeRange* r : LinkedList_Items<wScheduleV2Item_ExcludeRange>(item->excludeRanges)) {
      if (r->start.epoch <= a && a < r->end.epoch) {
        a = r->end.epoch;
        covered = true;
        break;
      }
      if (r->start.epoch > a && r->start.epoch < b) b = r->start.epoch;
    }
    if (covered) continue;
    if (b > t) {
      *from = a;
      *to = b;
      return true;
    }
    a = b;
  }
  return false;
}

static void _ProcessWeek(wScheduleV2Item* item, int64_t t, wScheduleV2Item_ProcessResult* result,
                         int includeExcluded) {
  // endDate is midnight at the start of that day, so a weekly item has its last occurrence before
  // it: with an end date of 10 May, 9 May is the last possible day.
  if (_HasEndDate(item) && t >= item->endDate.epoch) {
    _NoOccurrence(result, wScheduleV2Item_State_Ended);
    return;
  }
  // The real time is kept apart from t, because wScheduleV2Item_GetEvents also asks for other
  // times. Judged by t, listing a future month would delete exclusions that are still needed.
  const int64_t now = (int64_t)(SystemTimeMS(nullptr) / 1000u);
  DateTime D, L;
  // The first day is scanned from t's time of day and, through the _SetMidnight below, later ones
  // from midnight.
  DateTime_SetEpoch(&D, t);
  if (_HasEndDate(item)) {
    L = item->endDate;
  } else {
    L = D;
    DateTime_AddDays(&L, 1460);
  }
  bool found = false;
  for (int steps = 0; D.epoch < L.epoch && steps < 365 && !found; steps++) {
    wScheduleV2Item_ExcludeRange* range = nullptr;
    if (!wScheduleV2Item_ProcessExcludeRange(item, &D, &range)) {
      // Resume exactly where the range ends: going back to that day's midnight would land
      // inside the range again when it ends during the day, and the scan would never leave it.
      D = range->end;
      // The continue also passes over the _SetMidnight at the end of the loop, which would undo
      // this.
      continue;
    } else if (!wScheduleV2Item_ProcessWeekDay(item, &D) || !wScheduleV2Item_ProcessWeekRange(item, &D)) {
      DateTime_AddDays(&D, 1);
    } else {
      DateTime C = D;
      wScheduleV2Item_TimeWindow W;
      while (!found && wScheduleV2Item_ProcessWeekDayTime(item, &C, &W)) {
        wScheduleV2Item_ExcludeEvent* ev = nullptr;
        // excluded is kept apart from ev, because ev may be freed and set to null below while this
        // window still has to be skipped.
        const bool excluded = wScheduleV2Item_ProcessExcludeEvent(item, &W.start, &ev) == 0;
        if (ev) {
          // A moved exclusion must outlast both its regular window and its moved period: one moved
          // from Monday to Friday is still needed on Wednesday by
          // wScheduleV2Item_GetFirstMovedEvent.
          const bool stale = _IsMoved(ev) ? (now >= ev->end.epoch && now >= W.end.epoch) : now >= W.end.epoch;
          if (stale) {
            LinkedList_Remove(&item->excludeEvents, ev);
            WAllocator_Free(ev);
            // ev is set to null so that the copying below doesn't read freed memory; needsSaving
            // lets the schedule write the document without this entry.
            ev = nullptr;
            item->needsSaving = 1;
          }
        }
        // Recorded for wScheduleV2Item_GetEvents, which marks an occurrence as moved or excluded
        // by these fields. They are set anew for each window, so that an earlier one's exclusion
        // doesn't stick to a later one.
        if (ev) {
          result->excludeStart = ev->start;
          result->excludeMove = ev->move;
          result->excludeEnd = ev->end;
        } else {
          DateTime_SetEpoch(&result->excludeStart, 0);
          DateTime_SetEpoch(&result->excludeMove, 0);
          DateTime_SetEpoch(&result->excludeEnd, 0);
        }
        // C moves on before either continue below, so the next search finds a later window;
        // otherwise the loop would find the same one again.
        _OnDate(&C, &C, &W.end);
        if (t >= W.end.epoch || (excluded && includeExcluded != 1)) continue;
        int64_t from = 0, to = 0;
        if (!_Uncovered(item, t, W.start.epoch, W.end.epoch, &from, &to)) continue;
        wrintf("foundFirst: %s > %s\r\n", W.start.localText, W.end.localText);
        found = true;
        DateTime_SetEpoch(&result->start, from);
        DateTime_SetEpoch(&result->end, to);
        wScheduleV2Item_ExcludeEvent* moved = nullptr;
        DateTime T;
        DateTime_SetEpoch(&T, t);
        // A moved period that begins before the found occurrence takes its place. A listing with
        // includeExcluded 1 leaves this out, as it shows the regular time and the move together.
        if (includeExcluded == 0 && wScheduleV2Item_GetFirstMovedEvent(item, &T, &moved) &&
            moved->move.epoch < result->start.epoch) {
          result->start = moved->move;
          result->end = moved->end;
        }
        if (t < result->start.epoch)
          result->state = wScheduleV2Item_State_Unactive;
        else if (t < result->end.epoch)
          result->state = wScheduleV2Item_State_Active;
      }
      DateTime_AddDays(&D, 1);
    }
    _SetMidnight(&D);
  }
  // Ended is also the result when the scan runs out without a match, and wScheduleV2_Work then
  // drops the item.
  if (!found) _NoOccurrence(result, wScheduleV2Item_State_Ended);
}

void wScheduleV2Item_Process(wScheduleV2Item* item, int64_t t, wScheduleV2Item_ProcessResult* result,
                             int includeExcluded) {
  // Calculating is what remains for an item without a usable repeat. It doesn't become Ended, so
  // it stays in the schedule and is tried again every second.
  _NoOccurrence(result, wScheduleV2Item_State_Calculating);
  DateTime_SetEpoch(&result->excludeStart, 0);
  DateTime_SetEpoch(&result->excludeMove, 0);
  DateTime_SetEpoch(&result->excludeEnd, 0);
  if (item->repeatType == wScheduleV2Item_RepeatType_Once && item->once)
    _ProcessOnce(item, t, result);
  else if (item->repeatType == wScheduleV2Item_RepeatType_Week && item->week)
    _ProcessWeek(item, t, result, includeExcluded);
}

void wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event) {
  if (s_eventWriter) s_eventWriter(item->schedule, item, event);
}

void wScheduleV2Item_Work(wScheduleV2Item* item, int64_t nowEpoch, uint64_t nowMonotonicMs) {
  if (nowMonotonicMs < item->nextWork) return;
  item->nextWork = nowMonotonicMs + 1000;
  const int32_t previous = item->state;
  if (item->state == wScheduleV2Item_State_Unactive || item->state == wScheduleV2Item_State_Active) {
    // A stored occurrence is just compared with the clock; a new one is computed when its end has
    // been reached. The search over the days is thus not repeated every second.
    if (nowEpoch >= item->occurrenceEnd.epoch)
      item->state = wScheduleV2Item_State_Calculating;
    else if (nowEpoch < item->occurrenceStart.epoch)
      item->state = wScheduleV2Item_State_Unactive;
    else
      item->state = wScheduleV2Item_State_Active;
  }
  // Not an else: the change to Calculating above is followed up in the same call, so when one
  // occurrence ends and the next begins at that moment, the item goes from Active to Active
  // without an event.
  if (item->state == wScheduleV2Item_State_Calculating) {
    wScheduleV2Item_ProcessResult result;
    wScheduleV2Item_Process(item, nowEpoch, &result, 0);
    DateTime_SetEpoch(&item->occurrenceStart, result.start.epoch);
    DateTime_SetEpoch(&item->occurrenceEnd, result.end.epoch);
    item->state = result.state;
  }
  if (item->state == previous) return;
  // An item whose first calculation already finds it Active writes no event, because previous is
  // then Calculating.
  if (previous == wScheduleV2Item_State_Unactive && item->state == wScheduleV2Item_State_Active)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Activated);
  else if (previous == wScheduleV2Item_State_Active && item->state == wScheduleV2Item_State_Unactive)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Unactivated);
  else if (item->state == wScheduleV2Item_State_Ended)
    wScheduleV2Item_SetEvent(item, wScheduleV2Item_Event_Ended);
}

int wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* fromText, const char* toText, int pageSize,
                              int pageIndex, wString* out, int includeExcluded) {
  wrintf("wScheduleV2Item_GetEvents(%s > %s)\r\n", fromText ? fromText : "", toText ? toText : "");
  DateTime from, to;
  if (DateTime_Parse(&from, fromText, 0) != 0 || DateTime_Parse(&to, toText, 0) != 0) return -1;
  if (item->repeatType == wScheduleV2Item_RepeatType_Once && !item->once) return -2;
  if (item->repeatType == wScheduleV2Item_RepeatType_Week) {
    if (!item->week) return -2;
    if (from.epoch < item->startDate.epoch) from = item->startDate;
    if (_HasEndDate(item) && to.epoch > item->endDate.epoch) to = item->endDate;
  }
  wrintf("GetEvent: %s > %s\r\n", from.localText, to.localText);
  int64_t cursor = from.epoch;
  int32_t lastState = wScheduleV2Item_State_Calculating;
  int count = 0, page = 0;
  bool first = true;
  // A pageSize below 1 means no paging. Otherwise the walk stops once the wanted page is complete.
  for (int i = 0; i < 365 && cursor < to.epoch && lastState != wScheduleV2Item_State_Ended &&
                  (pageSize < 1 || page <= pageIndex);
       i++) {
    wScheduleV2Item_ProcessResult r;
    wScheduleV2Item_Process(item, cursor, &r, includeExcluded);
    lastState = r.state;
    if (r.state == wScheduleV2Item_State_Unactive || r.state == wScheduleV2Item_State_Active) {
      if (r.start.epoch >= to.epoch) break;
      // Occurrences of earlier pages are computed and counted but not written: with pageSize 10
      // and pageIndex 2 the first 20 are passed over.
      if (pageSize < 1 || page == pageIndex) {
        // Elements are separated by commas without brackets around them, so a caller that wants an
        // array has to add those.
        const char* sep = first ? "" : ",";
        first = false;
        int w;
        if (r.excludeStart.epoch != 0 && r.excludeMove.epoch != 0 && r.excludeEnd.epoch != 0)
          w = wString_sprintf(out, "%s{\"start\":\"%s\",\"end\":\"%s\",\"moved\":{\"start\":\"%s\",\"end\":\"%s\"}}", sep,
                              r.start.localText, r.end.localText, r.excludeMove.localText, r.excludeEnd.localText);
        else if (r.excludeStart.epoch != 0)
          w = wString_sprintf(out, "%s{\"start\":\"%s\",\"end\":\"%s\",\"excluded\":true}", sep, r.start.localText,
                              r.end.localText);
        else
          w = wString_sprintf(out, "%s{\"start\":\"%s\",\"end\":\"%s\"}", sep, r.start.localText, r.end.localText);
        if (w != 0) return -3;
      }
      if (pageSize >= 1 && ++count >= pageSize) {
        count = 0;
        page++;
      }
    } else if (r.state == wScheduleV2Item_State_Ended) {
      wrintf("currentProcess.m_State == wScheduleV2Item_State_Ended\r\n");
      break;
    }
    // An end of 0 would send the cursor back to 1970 and start the walk again.
    if (r.end.epoch == 0) {
      wrintf("currentProcess.m_End.epoch == 0!\r\n");
      break;
    }
    // Ends are exclusive, so asking again at the end finds the following occurrence.
    cursor = r.end.epoch;
  }
  return 0;
}
