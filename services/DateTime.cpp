// DateTime: see DateTime.h. A local text names the wall-clock time that was meant on either side
// of a clock change: a time that occurs twice is its first occurrence, a time the clocks skip is
// the instant after the gap.
#include "services/DateTime.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Scanned numbers are unsigned and unbounded; keep them far from int overflow when the
// calendar fields are normalised.
int _Field(unsigned v, int offset) { return v > 100000000u ? 100000000 + offset : (int)v + offset; }

bool _Texts(const struct tm* tm, char* text, char* date, char* time) {
  char buffer[64];
  size_t n = strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", tm);
  if (n != 19) return false;
  memcpy(text, buffer, 20);
  memcpy(date, buffer, 10);
  date[10] = 0;
  memcpy(time, buffer + 11, 8);
  time[8] = 0;
  return true;
}

// The local time zone's offset from UTC (seconds east) at the instant.
long _Offset(int64_t epoch) {
  const time_t t = (time_t)epoch;
  struct tm local;
  return localtime_r(&t, &local) ? local.tm_gmtoff : 0;
}

// The instant of a local wall-clock time. mktime's choice for a time that the clocks pass twice
// depends on what it was asked before, so one item could start at the first pass and another at
// the second. Here a time that occurs twice is its first occurrence, and a time the clocks skip
// is the instant they jump, the first one after the gap.
int64_t _LocalEpoch(struct tm* tm) {
  const int64_t wall = (int64_t)timegm(tm);  // also normalises the fields as a wall-clock time
  // The offsets in force around the time: at most one change lies within a day of it.
  const long offsets[3] = {_Offset(wall - 86400), _Offset(wall), _Offset(wall + 86400)};
  bool found = false;
  int64_t first = 0, low = INT64_MAX, high = INT64_MIN;
  for (long offset : offsets) {
    const int64_t candidate = wall - offset;
    if (candidate < low) low = candidate;
    if (candidate > high) high = candidate;
    if (_Offset(candidate) == offset && (!found || candidate < first)) {
      first = candidate;
      found = true;
    }
  }
  if (found) return first;
  // In a gap: the change lies between the candidates; find its first second.
  const long before = _Offset(low);
  if (_Offset(high) == before) return wall - offsets[1];
  while (high - low > 1) {
    const int64_t middle = low + (high - low) / 2;
    if (_Offset(middle) == before)
      low = middle;
    else
      high = middle;
  }
  return high;
}

int64_t _Epoch(struct tm* tm, int utc) {
  tm->tm_isdst = -1;
  return utc ? (int64_t)timegm(tm) : _LocalEpoch(tm);
}

}  // namespace

int DateTime_SetEpoch(DateTime* dt, int64_t epoch) {
  memset(dt, 0, sizeof(*dt));
  dt->epoch = epoch;
  time_t t = (time_t)epoch;
  if (!gmtime_r(&t, &dt->utcTm) || !localtime_r(&t, &dt->localTm)) return -3;
  if (!_Texts(&dt->utcTm, dt->utcText, dt->utcDate, dt->utcTime)) return -3;
  if (!_Texts(&dt->localTm, dt->localText, dt->localDate, dt->localTime)) return -3;
  return 0;
}

int DateTime_Parse(DateTime* dt, const char* text, int utc) {
  memset(dt, 0, sizeof(*dt));
  if (!text) return -1;
  unsigned Y = 1970, M = 1, D = 1, h = 0, m = 0, s = 0;
  char date[11] = "1970-01-01";
  char time[9] = "00:00:00";
  const size_t length = strlen(text);
  switch (length) {
    case 19:
      if (sscanf(text, "%u-%u-%u %u:%u:%u", &Y, &M, &D, &h, &m, &s) != 6) return -2;
      memcpy(date, text, 10);
      memcpy(time, text + 11, 8);
      break;
    case 16:
      if (sscanf(text, "%u-%u-%u %u:%u", &Y, &M, &D, &h, &m) != 5) return -2;
      memcpy(date, text, 10);
      memcpy(time, text + 11, 5);
      time[5] = 0;
      break;
    case 10:
      if (sscanf(text, "%u-%u-%u", &Y, &M, &D) != 3) return -3;
      memcpy(date, text, 10);
      break;
    case 8:
      if (sscanf(text, "%u:%u:%u", &h, &m, &s) != 3) return -4;
      memcpy(time, text, 8);
      break;
    default:
      return -1;
  }
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = _Field(Y, -1900);
  tm.tm_mon = _Field(M, -1);
  tm.tm_mday = _Field(D, 0);
  tm.tm_hour = _Field(h, 0);
  tm.tm_min = _Field(m, 0);
  tm.tm_sec = _Field(s, 0);
  // The library normalises the fields in place, so the parsed half carries its weekday too.
  const int64_t epoch = _Epoch(&tm, utc);
  const int failure = utc ? -6 : -5;
  DateTime other;
  if (DateTime_SetEpoch(&other, epoch) != 0) {
    // Keep what could be filled: the parsed half and the epoch.
    other.epoch = epoch;
  }
  *dt = other;
  char* half = utc ? dt->utcText : dt->localText;
  snprintf(half, 20, "%s %s", date, time);
  memcpy(utc ? dt->utcDate : dt->localDate, date, 11);
  memcpy(utc ? dt->utcTime : dt->localTime, time, 9);
  (utc ? dt->utcTm : dt->localTm) = tm;
  (utc ? dt->utcTm : dt->localTm).tm_isdst = -1;
  const char* otherText = utc ? dt->localText : dt->utcText;
  return strlen(otherText) == 19 ? 0 : failure;
}

int DateTime_Set(DateTime* dt, int year, int month, int day, int hour, int minute, int second, int utc) {
  struct tm tm = utc ? dt->utcTm : dt->localTm;
  if (year >= 0) tm.tm_year = year - 1900;
  if (month >= 0) tm.tm_mon = month - 1;
  if (day >= 0) tm.tm_mday = day;
  if (hour >= 0) tm.tm_hour = hour;
  if (minute >= 0) tm.tm_min = minute;
  if (second >= 0) tm.tm_sec = second;
  return DateTime_SetEpoch(dt, _Epoch(&tm, utc));
}

int DateTime_New(DateTime* dt, int year, int month, int day, int hour, int minute, int second, int utc) {
  memset(dt, 0, sizeof(*dt));
  return DateTime_Set(dt, year, month, day, hour, minute, second, utc);
}

int DateTime_AddDays(DateTime* dt, int n) {
  struct tm tm = dt->localTm;
  const int64_t day = (int64_t)tm.tm_mday + n;
  tm.tm_mday = day > INT_MAX ? INT_MAX : day < INT_MIN ? INT_MIN : (int)day;
  return DateTime_SetEpoch(dt, _Epoch(&tm, 0));
}
