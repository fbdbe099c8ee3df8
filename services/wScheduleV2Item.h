// wScheduleV2Item: one item of a weekly schedule, a titled time pattern that is either one
// period ("once") or a weekly pattern of weekdays, time windows and yearly date ranges
// ("week"), bounded by a start date and an optional end date, with range exclusions and
// single occurrences that are cancelled or moved. The module reads and writes the item's JSON
// form in a schedule document, computes the occurrence running at an instant or the next one,
// steps the item's state once a second and lists occurrences for the cloud. Every date and
// time is local time; epochs are seconds.
//
// The owning schedule is opaque here: it registers the writer of its event file with
// wScheduleV2Item_SetEventWriter, which the item calls for "activated", "unactivated" and
// "ended".
#pragma once

#include <cstdint>

#include <json.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"
#include "services/DateTime.h"

struct wScheduleV2;

enum {
  wScheduleV2Item_State_Calculating = 0,
  wScheduleV2Item_State_Unactive = 1,
  wScheduleV2Item_State_Active = 2,
  wScheduleV2Item_State_Ended = 3,
};
enum {
  wScheduleV2Item_Event_Unknown = 0,
  wScheduleV2Item_Event_Added = 1,
  wScheduleV2Item_Event_Edited = 2,
  wScheduleV2Item_Event_Activated = 3,
  wScheduleV2Item_Event_Unactivated = 4,
  wScheduleV2Item_Event_Ended = 5,
  wScheduleV2Item_Event_Deleted = 6,
};
enum {
  wScheduleV2Item_RepeatType_None = 0,
  wScheduleV2Item_RepeatType_Once = 1,
  wScheduleV2Item_RepeatType_Week = 2,
};

extern const char* const wScheduleV2Item_StateStr[4];
extern const char* const wScheduleV2Item_EventStr[7];
extern const char* const wScheduleV2Item_RepeatTypeStr[3];
extern const char* const wScheduleV2Item_HolidaysStr[4];
extern const char* const wScheduleV2Item_DaysStr[8];
extern const char* const wScheduleV2Item_MonthStr[12];
extern const char* const wScheduleV2Item_ArchiveReasonStr[2];

// The epoch that stands for "no occurrence".
#define wScheduleV2Item_NoOccurrence 4294967295ll

struct wScheduleV2Item_Output {
  uint8_t active;
  char name[33];
};
// Instants from start (inclusive) to end (exclusive) are excluded.
struct wScheduleV2Item_ExcludeRange {
  DateTime start;
  DateTime end;
};
// The occurrence starting exactly at start is cancelled, or moved to move .. end when both are
// set (epoch not 0).
struct wScheduleV2Item_ExcludeEvent {
  DateTime start;
  DateTime move;
  DateTime end;
};
// Only the local times of day are used.
struct wScheduleV2Item_Once {
  DateTime start;
  DateTime end;
};
struct wScheduleV2Item_TimeWindow {
  DateTime start;
  DateTime end;
};
struct wScheduleV2Item_DateRange {
  uint8_t startMonth;
  uint8_t startDay;
  uint8_t endMonth;
  uint8_t endDay;
};
struct wScheduleV2Item_Week {
  uint8_t days;   // bit 0 Sunday .. bit 6 Saturday, bit 7 every day
  uint8_t every;  // 1..255, kept and written back only
  LinkedList times;   // of wScheduleV2Item_TimeWindow
  LinkedList ranges;  // of wScheduleV2Item_DateRange
};

struct wScheduleV2Item {
  wScheduleV2* schedule;
  uint8_t needsSaving;
  uuid id;
  wString title;
  wString description;
  DateTime startDate;  // local midnight of the first day
  DateTime endDate;    // local midnight of the last day; epoch 0: no end date
  int32_t holidays;
  int32_t priority;
  LinkedList outputs;          // of wScheduleV2Item_Output
  uint8_t valueEnabled;
  double value;
  LinkedList excludeRanges;    // of wScheduleV2Item_ExcludeRange
  LinkedList excludeEvents;    // of wScheduleV2Item_ExcludeEvent
  int32_t repeatType;
  wScheduleV2Item_Once* once;
  wScheduleV2Item_Week* week;
  uint64_t nextWork;           // monotonic ms
  uint8_t readError;           // diagnosis only
  uint8_t external;
  DateTime occurrenceStart;
  DateTime occurrenceEnd;
  int32_t state;
};

struct wScheduleV2Item_ProcessResult {
  DateTime start;
  DateTime end;
  int32_t state;
  // The event exclusion that matched the reported occurrence; epoch 0 when none.
  DateTime excludeStart;
  DateTime excludeMove;
  DateTime excludeEnd;
};

// The schedule's event-file writer (called with the item and the event number).
typedef void (*wScheduleV2Item_EventWriter)(wScheduleV2* schedule, wScheduleV2Item* item, int event);
void wScheduleV2Item_SetEventWriter(wScheduleV2Item_EventWriter writer);

// Allocates and reads an item. 1 the item needs saving; 0 it does not; -1 out of memory (the
// record or what the read fills in); -2 no parsable "startDate". On failure nothing stays
// allocated and *out is null.
int wScheduleV2Item_Initialize(wScheduleV2* schedule, json_value* json, wScheduleV2Item** out);
// 0 read; 1 read with defaults (needs saving); -1 out of memory; -2 "startDate" missing or
// unparsable.
int wScheduleV2Item_Read(wScheduleV2Item* item, json_value* json);
// Appends the item's JSON object. 0, -1 out of memory.
int wScheduleV2Item_Write(wScheduleV2Item* item, wString* out);
// The occurrence running at epoch t, or the next one after t. With includeExcluded 1,
// cancelled occurrences are reported too and moved ones are not substituted.
void wScheduleV2Item_Process(wScheduleV2Item* item, int64_t t, wScheduleV2Item_ProcessResult* result,
                             int includeExcluded);
// The once-a-second state update.
void wScheduleV2Item_Work(wScheduleV2Item* item, int64_t nowEpoch, uint64_t nowMonotonicMs);
void wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event);
// Appends the occurrences between from and to (local texts) as comma-separated objects.
// 0; -1 from or to does not parse; -2 the repeat record of the item's repeat type is missing;
// -3 out of memory while appending (the entries before stay).
int wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* fromText, const char* toText, int pageSize,
                              int pageIndex, wString* out, int includeExcluded);
// Appends text as a JSON string with quotes, backslashes and control characters escaped.
// 0, -1 out of memory.
int wScheduleV2Item_PutJSONString(wString* out, const char* text);
// Frees the item and everything it owns; nothing for null.
void wScheduleV2Item_Dispose(wScheduleV2Item* item);

int wScheduleV2Item_DaysGetIntFromStr(const char* name);
// Month 1-12 of a wScheduleV2Item_MonthStr name, or -1.
int wScheduleV2Item_MonthGetIntFromStr(const char* name);
// "mar,1": 0 with month 1-12 and day (no range test on the day), or -1.
int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day);

// Pattern and exclusion tests over the item's lists.
bool wScheduleV2Item_ProcessExcludeRange(wScheduleV2Item* item, const DateTime* dt,
                                         wScheduleV2Item_ExcludeRange** range);
bool wScheduleV2Item_GetNextExcludeRange(wScheduleV2Item* item, const DateTime* dt,
                                         wScheduleV2Item_ExcludeRange** range);
bool wScheduleV2Item_GetLastExcludeRange(wScheduleV2Item* item, const DateTime* dt,
                                         wScheduleV2Item_ExcludeRange** range);
// 0 and the event whose start equals dt; 1 and null when none.
int wScheduleV2Item_ProcessExcludeEvent(wScheduleV2Item* item, const DateTime* dt,
                                        wScheduleV2Item_ExcludeEvent** event);
bool wScheduleV2Item_GetFirstMovedEvent(wScheduleV2Item* item, const DateTime* dt,
                                        wScheduleV2Item_ExcludeEvent** event);
bool wScheduleV2Item_ProcessWeekDay(wScheduleV2Item* item, const DateTime* dt);
bool wScheduleV2Item_ProcessWeekRange(wScheduleV2Item* item, const DateTime* dt);
// The window placed on dt's local date with the earliest start among those ending after dt.
bool wScheduleV2Item_ProcessWeekDayTime(wScheduleV2Item* item, const DateTime* dt,
                                        wScheduleV2Item_TimeWindow* window);
