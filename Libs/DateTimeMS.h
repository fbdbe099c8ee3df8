// Calendar time: DateTimeMS, an instant in epoch milliseconds carrying its UTC and local
// broken-down forms and texts; the locale-independent formatter my_strftime and parser
// my_strptime (English names); my_timegm; and text makers for log time stamps and durations.
// Local time follows the C library under the POSIX TZ rule that the core applies; until the
// core has done so (it registers its flag with DateTimeMS_SetTimezoneFlag), DateTimeMS
// refuses to fill itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct wString;

#define TIME_BUFFER_SIZE 64
// Shared by ms_time_to_string (without a buffer) and seconds_to_string.
extern char g_TimeBuffer[TIME_BUFFER_SIZE];

struct DateTimeMS {
  char utcText[128];    // "%Y-%m-%d %H:%M:%S.mmm"
  char utcDate[11];
  char utcTime[13];
  struct tm utcTm;
  char localText[128];
  char localDate[11];
  char localTime[13];
  struct tm localTm;
  uint64_t epochMs;
};

// The core's "time zone applied" flag; none means not applied.
void DateTimeMS_SetTimezoneFlag(const uint8_t* tzApplied);

// Rebuilds the record from ms. 0, or -1 before the time zone is applied (record unchanged).
int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t ms);
// Zeroes the record and sets it to epoch 0.
void DateTimeMS_Clear(DateTimeMS* dt);
// Sets the instant of the six fields (month 0-11, years since 1900) as UTC (utc 1) or local
// time. An instant before the epoch is clamped to 0 (logged). 0 or -1.
int DateTimeMS_SetTM(DateTimeMS* dt, int sec, int min, int hour, int mday, int mon, int year, int utc);
// Replaces the given fields (year, month 1-12, day, hour, minute, second; negative keeps the
// field) of the UTC (utc 1) or local form and sets the result. 0 or -1.
int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);
// Parses text by format (my_strptime); fields the format does not name take their value at
// epoch 0 (so "10:00" is 10:00:00). 0; -1 the text does not match or names an instant that
// cannot be set (before the epoch); -2 the instant was not set (time zone not applied).
int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format);
int DateTimeMS_AddSeconds(DateTimeMS* dt, int64_t count);
int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t count);
int DateTimeMS_AddHours(DateTimeMS* dt, int64_t count);
// Moves the local day of month; the local clock time stays across daylight-saving changes.
int DateTimeMS_AddDays(DateTimeMS* dt, int64_t count);
// Sets dt to the first instant of the local date `days` after its own (0: its own date): its
// 00:00, or where the clocks skip midnight, the first instant after the skipped time. A local
// day runs from this instant to that of the next date, 23, 24 or 25 hours. 0 or -1.
int DateTimeMS_StartOfLocalDay(DateTimeMS* dt, int64_t days);
int DateTimeMS_AddMonths(DateTimeMS* dt, int64_t count);
// Zeroes the record, then DateTimeMS_Set.
int DateTimeMS_New(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc);
// b's epochMs minus a's.
int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b);
// The current wall-clock time.
int DateTimeMS_Now(DateTimeMS* dt);
// Reads "Y-M-D h:m:s" (19 characters), "Y-M-D h:m" (16), "Y-M-D" (10) or "h:m:s" (8) as UTC or
// local time and fills both forms and texts without milliseconds. 0; -1 another length;
// -2 to -4 the text does not scan; -5 or -6 a formatted text is not 19 characters long.
int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc);

// Formats tm by format into buffer; the text length, or 0 with an empty buffer when the text
// and its NUL do not fit (0 at once for size 0).
size_t my_strftime(char* buffer, size_t size, const char* format, const struct tm* tm);
// Parses text by format into the fields it names. The first unparsed character, or none when
// the text does not match. Numbers read at most 4 digits for %Y and 2 for the others.
const char* my_strptime(const char* text, const char* format, struct tm* tm);
// Seconds since the epoch of tm taken as UTC; out-of-range fields are carried.
int64_t my_timegm(const struct tm* tm);
// The whole seconds of ms formatted (C library strftime; format none: "%Y-%m-%d %H:%M:%S") in
// UTC (utc 1) or local time into buffer, or into g_TimeBuffer without one. Returns the text.
char* ms_time_to_string(const char* format, uint64_t ms, int utc, char* buffer, size_t size);
// Appends "%id %ih %im %is", "%ih %im %is", "%im %is" or "%is".
int time_PrintFromSeconds(wString* s, uint32_t seconds);
// The same text in g_TimeBuffer.
char* seconds_to_string(uint32_t seconds);
