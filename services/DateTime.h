// DateTime: the schedules' own date-time record, one instant in whole seconds held in two
// broken-down forms, UTC and local time, each with its full text "%Y-%m-%d %H:%M:%S" and its
// date and time parts. Local time follows the process time zone (TZ); a local time that occurs
// twice (the clocks go back) means its first occurrence, one that does not occur (they go
// forward) the first instant after the gap. Schedule documents give
// dates and times as texts of 19, 16, 10 or 8 characters, which DateTime_Parse tells apart by
// their length alone.
#pragma once

#include <cstdint>
#include <ctime>

struct DateTime {
  char utcText[20];
  char utcDate[11];
  char utcTime[9];
  struct tm utcTm;
  char localText[20];
  char localDate[11];
  char localTime[9];
  struct tm localTm;
  int64_t epoch;
};

// Parses text into the UTC half (utc 1) or the local half (utc 0) and fills the other half from
// the resulting epoch. Forms: "Y-M-D h:m:s" (19), "Y-M-D h:m" (16), "Y-M-D" (10), "h:m:s" (8,
// on 1970-01-01). Results: 0; -1 another length; -2 a 19- or 16-character text does not scan;
// -3 a 10-character one; -4 an 8-character one; -5 (local parse) or -6 (UTC parse) the other
// half's text is not 19 characters (a year beyond four digits).
int DateTime_Parse(DateTime* dt, const char* text, int utc);
// Clears dt and fills it from the epoch. 0, or -3 when a text is not 19 characters.
int DateTime_SetEpoch(DateTime* dt, int64_t epoch);
// Replaces the given fields of the UTC (utc 1) or local half (negative arguments keep a field;
// month 1-12, full year), normalises them and rebuilds dt. The DateTime_SetEpoch result.
int DateTime_Set(DateTime* dt, int year, int month, int day, int hour, int minute, int second, int utc);
// Clears dt, then DateTime_Set.
int DateTime_New(DateTime* dt, int year, int month, int day, int hour, int minute, int second, int utc);
// Adds n to the local day of month; the local time of day stays across daylight-saving changes.
int DateTime_AddDays(DateTime* dt, int n);
