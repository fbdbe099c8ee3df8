// Date and time. The formatter and parser are our own so that texts never depend on the C
// library's locale; only the conversions between instants and local broken-down time use the
// C library (localtime_r, mktime), because they carry the TZ rule.
#include "Libs/DateTimeMS.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Libs/SystemTime.h"
#include "Libs/wString.h"
#include "Libs/wrintf.h"

char g_TimeBuffer[TIME_BUFFER_SIZE];

static const uint8_t* s_tzApplied = nullptr;

void DateTimeMS_SetTimezoneFlag(const uint8_t* tzApplied) { s_tzApplied = tzApplied; }

namespace {

const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kDaysShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The formatter's output: characters are counted even when they no longer fit, so that the
// caller can tell a text that did not fit.
struct Out {
  char* buf;
  size_t size;
  size_t len;
  bool overflow;
};

void append_char(Out& o, char c) {
  if (o.len + 1 < o.size) {
    o.buf[o.len++] = c;
  } else {
    o.overflow = true;
  }
}

void append_str(Out& o, const char* s) {
  for (; *s; s++) append_char(o, *s);
}

void append_num(Out& o, int64_t v, int width, char pad) {
  char digits[24];
  int n = 0;
  bool negative = v < 0;
  uint64_t u = negative ? (uint64_t)(-(v + 1)) + 1 : (uint64_t)v;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u && n < (int)sizeof(digits));
  if (negative) append_char(o, '-');
  for (int i = n + (negative ? 1 : 0); i < width; i++) append_char(o, pad);
  while (n > 0) append_char(o, digits[--n]);
}

const char* name_of(const char* const* table, int count, int index) {
  return index >= 0 && index < count ? table[index] : "?";
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Weekday 0 (Sunday) to 6 of a Gregorian date (Sakamoto's method).
int day_of_week(int64_t y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  int64_t r = (y + y / 4 - y / 100 + y / 400 + t[(m - 1) % 12] + d) % 7;
  return (int)(r < 0 ? r + 7 : r);
}

int iso_weeks_in_year(int64_t year) {
  int jan1 = day_of_week(year, 1, 1);
  return (jan1 == 4 || (is_leap(year) && jan1 == 3)) ? 53 : 52;
}

void iso_week_and_year(const struct tm* tm, int* week, int64_t* year) {
  int64_t y = (int64_t)tm->tm_year + 1900;
  int wday = tm->tm_wday == 0 ? 7 : tm->tm_wday;  // Monday 1 .. Sunday 7
  int w = (tm->tm_yday - wday + 11) / 7;
  if (w <= 0) {
    y -= 1;
    w = iso_weeks_in_year(y);
  } else if (w > iso_weeks_in_year(y)) {
    y += 1;
    w = 1;
  }
  *week = w;
  *year = y;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void append_format(Out& o, const char* format, const struct tm* tm) {
  int64_t year = (int64_t)tm->tm_year + 1900;
  for (const char* p = format; *p; p++) {
    if (*p != '%') {
      append_char(o, *p);
      continue;
    }
    p++;
    if (*p == 'E' || *p == 'O') p++;
    switch (*p) {
      case 0:
        append_char(o, '%');
        return;
      case '%': append_char(o, '%'); break;
      case 'a': append_str(o, name_of(kDaysShort, 7, tm->tm_wday)); break;
      case 'A': append_str(o, name_of(kDays, 7, tm->tm_wday)); break;
      case 'b':
      case 'h': append_str(o, name_of(kMonthsShort, 12, tm->tm_mon)); break;
      case 'B': append_str(o, name_of(kMonths, 12, tm->tm_mon)); break;
      case 'c': append_format(o, "%a %b %e %H:%M:%S %Y", tm); break;
      case 'C': append_num(o, floor_div(year, 100), 2, '0'); break;
      case 'd': append_num(o, tm->tm_mday, 2, '0'); break;
      case 'D':
      case 'x': append_format(o, "%m/%d/%y", tm); break;
      case 'e': append_num(o, tm->tm_mday, 2, ' '); break;
      case 'F': append_format(o, "%Y-%m-%d", tm); break;
      case 'G':
      case 'g': {
        int week;
        int64_t isoYear;
        iso_week_and_year(tm, &week, &isoYear);
        if (*p == 'G') {
          append_num(o, isoYear, 4, '0');
        } else {
          append_num(o, ((isoYear % 100) + 100) % 100, 2, '0');
        }
        break;
      }
      case 'H': append_num(o, tm->tm_hour, 2, '0'); break;
      case 'I': append_num(o, tm->tm_hour % 12 == 0 ? 12 : tm->tm_hour % 12, 2, '0'); break;
      case 'j': append_num(o, (int64_t)tm->tm_yday + 1, 3, '0'); break;
      case 'm': append_num(o, (int64_t)tm->tm_mon + 1, 2, '0'); break;
      case 'M': append_num(o, tm->tm_min, 2, '0'); break;
      case 'n': append_char(o, '\n'); break;
      case 't': append_char(o, '\t'); break;
      case 'p': append_str(o, tm->tm_hour < 12 ? "AM" : "PM"); break;
      case 'r': append_format(o, "%I:%M:%S %p", tm); break;
      case 'R': append_format(o, "%H:%M", tm); break;
      case 'S': append_num(o, tm->tm_sec, 2, '0'); break;
      case 'T':
      case 'X': append_format(o, "%H:%M:%S", tm); break;
      case 'u': append_num(o, tm->tm_wday == 0 ? 7 : tm->tm_wday, 1, '0'); break;
      case 'U': append_num(o, (tm->tm_yday - tm->tm_wday + 7) / 7, 2, '0'); break;
      case 'V': {
        int week;
        int64_t isoYear;
        iso_week_and_year(tm, &week, &isoYear);
        append_num(o, week, 2, '0');
        break;
      }
      case 'w': append_num(o, tm->tm_wday, 1, '0'); break;
      case 'W': append_num(o, (tm->tm_yday - (tm->tm_wday + 6) % 7 + 7) / 7, 2, '0'); break;
      case 'y': append_num(o, ((year % 100) + 100) % 100, 2, '0'); break;
      case 'Y': append_num(o, year, 4, '0'); break;
      case 'z':
      case 'Z': break;
      default:
        append_char(o, '%');
        append_char(o, *p);
        break;
    }
  }
}

// Reads a decimal number of 1 to maxDigits digits; none when no digit stands at text.
const char* read_number(const char* text, int maxDigits, int* value) {
  if (!isdigit((unsigned char)*text)) return nullptr;
  int v = 0;
  for (int n = 0; n < maxDigits && isdigit((unsigned char)*text); n++, text++) v = v * 10 + (*text - '0');
  *value = v;
  return text;
}

int match_name(const char* text, const char* const* table, int count) {
  for (int i = 0; i < count; i++) {
    if (strncasecmp(text, table[i], 3) == 0) return i;
  }
  return -1;
}

int clamp_int(int64_t v) { return v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : (int)v); }

}  // namespace

size_t my_strftime(char* buffer, size_t size, const char* format, const struct tm* tm) {
  if (!buffer || size == 0) return 0;
  if (!format || !tm) {
    buffer[0] = 0;
    return 0;
  }
  Out o{buffer, size, 0, false};
  append_format(o, format, tm);
  if (o.overflow) {
    buffer[0] = 0;
    return 0;
  }
  buffer[o.len] = 0;
  return o.len;
}

const char* my_strptime(const char* text, const char* format, struct tm* tm) {
  if (!text || !format || !tm) return nullptr;
  for (const char* f = format; *f; f++) {
    if (*f != '%') {
      if (*text != *f) return nullptr;
      text++;
      continue;
    }
    f++;
    int v = 0;
    switch (*f) {
      case '%':
        if (*text != '%') return nullptr;
        text++;
        break;
      case 'a':
      case 'A': {
        int i = match_name(text, kDaysShort, 7);
        if (i >= 0) {
          tm->tm_wday = i;
          text += 3;
        }
        break;
      }
      case 'b':
      case 'B':
      case 'h': {
        int i = match_name(text, kMonthsShort, 12);
        if (i >= 0) {
          tm->tm_mon = i;
          text += 3;
        }
        break;
      }
      case 'H':
      case 'M':
      case 'S':
      case 'd':
      case 'e':
      case 'm':
      case 'y':
        if (!(text = read_number(text, 2, &v))) return nullptr;
        if (*f == 'H') tm->tm_hour = v;
        if (*f == 'M') tm->tm_min = v;
        if (*f == 'S') tm->tm_sec = v;
        if (*f == 'd' || *f == 'e') tm->tm_mday = v;
        if (*f == 'm') tm->tm_mon = v - 1;
        if (*f == 'y') tm->tm_year = v <= 68 ? v + 100 : v;
        break;
      case 'Y':
        if (!(text = read_number(text, 4, &v))) return nullptr;
        tm->tm_year = v - 1900;
        break;
      default:
        return nullptr;
    }
  }
  return text;
}

int64_t my_timegm(const struct tm* tm) {
  if (!tm) return 0;
  int64_t mon = tm->tm_mon;
  int64_t year = (int64_t)tm->tm_year + 1900 + floor_div(mon, 12);
  mon -= floor_div(mon, 12) * 12;
  int64_t m = mon + 1;
  int64_t y = year - (m <= 2 ? 1 : 0);
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + tm->tm_mday - 1;
  int64_t days = era * 146097 + 365 * yoe + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + (int64_t)tm->tm_hour * 3600 + (int64_t)tm->tm_min * 60 + tm->tm_sec;
}

// The texts of one broken-down form: "<date> <time>.mmm", its date and its clock time.
static void _DateTimeMS_Texts(const struct tm* tm, unsigned ms, char* text, char* date, char* time) {
  size_t n = my_strftime(text, 128, "%Y-%m-%d %H:%M:%S", tm);
  snprintf(text + n, 128 - n, ".%03u", ms);
  memcpy(date, text, 10);
  date[10] = 0;
  memset(time, 0, 13);
  if (n >= 19) memcpy(time, text + 11, 8);
}

int DateTimeMS_SetEpoch(DateTimeMS* dt, uint64_t ms) {
  if (!dt) return -1;
  if (!s_tzApplied || !*s_tzApplied) {
    wrintf("DateTimeMS_SetEpoch: Timezone not set yet\r\n");
    return -1;
  }
  DateTimeMS next;
  memset(&next, 0, sizeof(next));
  next.epochMs = ms;
  time_t secs = (time_t)(ms / 1000u);
  unsigned millis = (unsigned)(ms % 1000u);
  if (ms / 1000u > (uint64_t)INT64_MAX || !localtime_r(&secs, &next.localTm) || !gmtime_r(&secs, &next.utcTm)) {
    return -1;
  }
  _DateTimeMS_Texts(&next.localTm, millis, next.localText, next.localDate, next.localTime);
  _DateTimeMS_Texts(&next.utcTm, millis, next.utcText, next.utcDate, next.utcTime);
  *dt = next;
  return 0;
}

void DateTimeMS_Clear(DateTimeMS* dt) {
  if (!dt) return;
  memset(dt, 0, sizeof(*dt));
  DateTimeMS_SetEpoch(dt, 0);
}

// Seconds of the six fields as UTC or local time (mktime normalises out-of-range fields).
static int64_t _DateTimeMS_Seconds(struct tm* tm, int utc) {
  if (utc == 1) return my_timegm(tm);
  tm->tm_isdst = -1;
  struct tm copy = *tm;
  return (int64_t)mktime(&copy);
}

int DateTimeMS_SetTM(DateTimeMS* dt, int sec, int min, int hour, int mday, int mon, int year, int utc) {
  if (!dt) return -1;
  struct tm* tm = utc == 1 ? &dt->utcTm : &dt->localTm;
  tm->tm_sec = sec;
  tm->tm_min = min;
  tm->tm_hour = hour;
  tm->tm_mday = mday;
  tm->tm_mon = mon;
  tm->tm_year = year;
  int64_t secs = _DateTimeMS_Seconds(tm, utc);
  if (secs <= 0) {
    wrintf("DateTimeMS_SetTM: Non-positive epoch (%lu), clamping to 0\r\n", (unsigned long)secs);
    secs = 0;
  }
  if ((uint64_t)secs > UINT64_MAX / 1000u) return -1;
  int r = DateTimeMS_SetEpoch(dt, (uint64_t)secs * 1000u);
  if (r != 0) {
    wrintf("DateTimeMS_SetTM: DateTimeMS_SetEpoch failed: %d\r\n", r);
    return -1;
  }
  return 0;
}

int DateTimeMS_Set(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc) {
  if (!dt) return -1;
  struct tm t = utc == 1 ? dt->utcTm : dt->localTm;
  if (year >= 0) t.tm_year = year - 1900;
  if (month >= 0) t.tm_mon = month - 1;
  if (day >= 0) t.tm_mday = day;
  if (hour >= 0) t.tm_hour = hour;
  if (minute >= 0) t.tm_min = minute;
  if (second >= 0) t.tm_sec = second;
  return DateTimeMS_SetTM(dt, t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, utc);
}

int DateTimeMS_ParseCustom(DateTimeMS* dt, const char* text, int utc, const char* format) {
  if (!dt) return -1;
  // Fields the format does not name keep their value at epoch 0: 1970-01-01 00:00:00.
  struct tm t;
  memset(&t, 0, sizeof(t));
  t.tm_mday = 1;
  t.tm_year = 70;
  if (!my_strptime(text, format, &t)) return -1;
  struct tm probe = t;
  if (_DateTimeMS_Seconds(&probe, utc) < 0) return -1;
  DateTimeMS next;
  memset(&next, 0, sizeof(next));
  int r = DateTimeMS_SetTM(&next, t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, utc);
  if (r != 0) {
    wrintf("DateTimeMS_ParseCustom: DateTimeMS_SetTM failed: %d\r\n", r);
    return -2;
  }
  *dt = next;
  return 0;
}

static int _DateTimeMS_AddMs(DateTimeMS* dt, int64_t count, int64_t unit) {
  if (!dt) return -1;
  __int128 ms = (__int128)dt->epochMs + (__int128)count * unit;
  if (ms < 0) ms = 0;
  if (ms > (__int128)UINT64_MAX) return -1;
  return DateTimeMS_SetEpoch(dt, (uint64_t)ms);
}

int DateTimeMS_AddSeconds(DateTimeMS* dt, int64_t count) { return _DateTimeMS_AddMs(dt, count, 1000); }
int DateTimeMS_AddMinutes(DateTimeMS* dt, int64_t count) { return _DateTimeMS_AddMs(dt, count, 60000); }
int DateTimeMS_AddHours(DateTimeMS* dt, int64_t count) { return _DateTimeMS_AddMs(dt, count, 3600000); }

int DateTimeMS_AddDays(DateTimeMS* dt, int64_t count) {
  if (!dt) return -1;
  const struct tm& t = dt->localTm;
  return DateTimeMS_SetTM(dt, t.tm_sec, t.tm_min, t.tm_hour, clamp_int((int64_t)t.tm_mday + count), t.tm_mon,
                          t.tm_year, 0);
}

// Days since 1970-01-01 of the local date of the instant s (seconds); INT64_MIN when it cannot
// be had.
static int64_t _DateTimeMS_LocalDate(int64_t s) {
  const time_t t = (time_t)s;
  struct tm tm;
  if (!localtime_r(&t, &tm)) return INT64_MIN;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  const int64_t at = my_timegm(&tm);
  return at >= 0 ? at / 86400 : -((-at + 86399) / 86400);
}

int DateTimeMS_StartOfLocalDay(DateTimeMS* dt, int64_t days) {
  if (!dt) return -1;
  struct tm date;
  memset(&date, 0, sizeof(date));
  date.tm_year = dt->localTm.tm_year;
  date.tm_mon = dt->localTm.tm_mon;
  date.tm_mday = clamp_int((int64_t)dt->localTm.tm_mday + days);
  const int64_t target = my_timegm(&date) / 86400;  // normalised; dates before 1970 are clamped below
  // The local date only grows with the instant, and a local midnight lies within 26 hours of
  // the UTC one (zones reach 14 hours, a skipped hour adds one): halve [lo, hi] down to the
  // first second of the target date.
  int64_t lo = target * 86400 - 26 * 3600, hi = target * 86400 + 26 * 3600;
  if (lo < 0) lo = 0;
  if (_DateTimeMS_LocalDate(hi) < target) return -1;
  if (_DateTimeMS_LocalDate(lo) >= target) hi = lo;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (_DateTimeMS_LocalDate(mid) >= target) hi = mid;
    else lo = mid;
  }
  return DateTimeMS_SetEpoch(dt, (uint64_t)hi * 1000u);
}

int DateTimeMS_AddMonths(DateTimeMS* dt, int64_t count) {
  if (!dt) return -1;
  const struct tm& t = dt->localTm;
  return DateTimeMS_SetTM(dt, t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, clamp_int((int64_t)t.tm_mon + count),
                          t.tm_year, 0);
}

int DateTimeMS_New(DateTimeMS* dt, int year, int month, int day, int hour, int minute, int second, int utc) {
  if (!dt) return -1;
  memset(dt, 0, sizeof(*dt));
  return DateTimeMS_Set(dt, year, month, day, hour, minute, second, utc);
}

int64_t DateTimeMS_Diff(const DateTimeMS* a, const DateTimeMS* b) {
  if (!a || !b) return 0;
  return (int64_t)(b->epochMs - a->epochMs);
}

int DateTimeMS_Now(DateTimeMS* dt) { return DateTimeMS_SetEpoch(dt, SystemTimeMS(nullptr)); }

int DateTimeMS_Parse(DateTimeMS* dt, const char* text, int utc) {
  if (!dt || !text) return -1;
  unsigned Y = 1970, M = 1, D = 1, h = 0, m = 0, s = 0;
  switch (strlen(text)) {
    case 19:
      if (sscanf(text, "%u-%u-%u %u:%u:%u", &Y, &M, &D, &h, &m, &s) != 6) return -2;
      break;
    case 16:
      if (sscanf(text, "%u-%u-%u %u:%u", &Y, &M, &D, &h, &m) != 5) return -3;
      break;
    case 10:
      if (sscanf(text, "%u-%u-%u", &Y, &M, &D) != 3) return -4;
      break;
    case 8:
      if (sscanf(text, "%u:%u:%u", &h, &m, &s) != 3) return -4;
      break;
    default:
      return -1;
  }
  struct tm t;
  memset(&t, 0, sizeof(t));
  t.tm_year = clamp_int((int64_t)Y - 1900);
  t.tm_mon = clamp_int((int64_t)M - 1);
  t.tm_mday = clamp_int(D);
  t.tm_hour = clamp_int(h);
  t.tm_min = clamp_int(m);
  t.tm_sec = clamp_int(s);
  DateTimeMS next;
  memset(&next, 0, sizeof(next));
  time_t secs = (time_t)_DateTimeMS_Seconds(&t, utc);
  if (!gmtime_r(&secs, &next.utcTm) || !localtime_r(&secs, &next.localTm)) return -5;
  if (my_strftime(next.utcText, sizeof(next.utcText), "%Y-%m-%d %H:%M:%S", &next.utcTm) != 19) return -5;
  if (my_strftime(next.localText, sizeof(next.localText), "%Y-%m-%d %H:%M:%S", &next.localTm) != 19) return -6;
  memcpy(next.utcDate, next.utcText, 10);
  memcpy(next.utcTime, next.utcText + 11, 8);
  memcpy(next.localDate, next.localText, 10);
  memcpy(next.localTime, next.localText + 11, 8);
  next.epochMs = secs > 0 ? (uint64_t)secs * 1000u : 0;
  *dt = next;
  return 0;
}

char* ms_time_to_string(const char* format, uint64_t ms, int utc, char* buffer, size_t size) {
  if (!buffer || size == 0) {
    buffer = g_TimeBuffer;
    size = sizeof(g_TimeBuffer);
  }
  buffer[0] = 0;
  time_t secs = (time_t)(ms / 1000u);
  struct tm t;
  bool ok = utc == 1 ? gmtime_r(&secs, &t) != nullptr : localtime_r(&secs, &t) != nullptr;
  if (ok && strftime(buffer, size, format ? format : "%Y-%m-%d %H:%M:%S", &t) == 0) buffer[0] = 0;
  return buffer;
}

static int _DateTimeMS_Duration(char* out, size_t size, uint32_t seconds) {
  int d = (int)(seconds / 86400u), h = (int)(seconds % 86400u / 3600u), m = (int)(seconds % 3600u / 60u),
      s = (int)(seconds % 60u);
  if (d > 0) return snprintf(out, size, "%id %ih %im %is", d, h, m, s);
  if (h > 0) return snprintf(out, size, "%ih %im %is", h, m, s);
  if (m > 0) return snprintf(out, size, "%im %is", m, s);
  return snprintf(out, size, "%is", s);
}

int time_PrintFromSeconds(wString* s, uint32_t seconds) {
  char text[48];
  _DateTimeMS_Duration(text, sizeof(text), seconds);
  return wString_Put(s, text);
}

char* seconds_to_string(uint32_t seconds) {
  _DateTimeMS_Duration(g_TimeBuffer, sizeof(g_TimeBuffer), seconds);
  return g_TimeBuffer;
}
