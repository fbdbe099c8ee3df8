// Clock: see Clock.h. Day numbers are split into 400-year cycles of 146097 days first, so the
// year walk that follows is bounded whatever instant it is given.
#include "services/Clock.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/Saturate.h"
#include "Libs/SystemTime.h"

namespace {

// Converts between seconds since the epoch and calendar fields, and formats and scans dates on top
// of that. An instant is split into a day number and seconds of the day, the day number into year
// and day of year, and that into month and day; AbsTime goes the other way by plain arithmetic.
// Local time is printed by moving the instant by the zone offset and then reading it as if it were
// UTC. The cached zone offset and the stored time that Clock_Seconds prefers over the wall clock
// are kept between calls.
constexpr int64_t kCycleDays = 146097;
constexpr const char* kWeekdays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

bool _IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int _YearDays(int64_t y) { return _IsLeap(y) ? 366 : 365; }

// C++ division rounds toward zero, which would put years and days before a cycle's start into the
// wrong cycle; this rounds down, so -1 / 400 gives -1 and not 0.
int64_t _FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the date (month 1-12; day may be 0 or beyond the month).
int64_t _DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the last months of the year before, so a leap day falls at the
  // year's end and needs no case of its own. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306
  // and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = _FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kCycleDays + doe - 719468;
}

struct Fields {
  int64_t year;
  int month, day, hour, minute, second, yday, wday;
  double fraction;  // seconds with their fraction
};

Fields _Fields(double t) {
  Fields f;
  Clock_PrintDate(&f.year, &f.month, &f.day, &f.hour, &f.minute, &f.second, t);
  const double days = std::floor(t / 86400.0);
  const int64_t dayNumber = Saturate_Cast<int64_t>(days);
  f.yday = Clock_NumDay(f.month, f.day, f.year, 1);
  // Day 0 was a Thursday, hence the 4. The remainder can be negative before 1970, so 7 is added
  // and reduced again: day -5 gives -1, then 6, a Saturday.
  f.wday = (int)(((dayNumber + 4) % 7 + 7) % 7);
  f.fraction = t - days * 86400.0 - (f.hour * 3600.0 + f.minute * 60.0);
  return f;
}

// The attribute lets the compiler check the arguments against the format. The result is the uncut
// length, so it can reach size or more when the text was truncated; a formatting failure counts as
// 0.
int _Put(char* dst, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int _Put(char* dst, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(dst, size, format, args);
  va_end(args);
  return n < 0 ? 0 : n;
}

int _PrintShifted(char* dst, size_t size, const char* format, double t) {
  if (!dst || size == 0) return 0;
  size_t used = 0;
  dst[0] = 0;
  for (const char* p = format ? format : ""; *p && used + 1 < size; p++) {
    // A percent sign that ends the format has no letter after it and is copied as it stands.
    if (*p != '%' || !p[1]) {
      dst[used++] = *p;
      dst[used] = 0;
      continue;
    }
    p++;
    char piece[64];
    Clock_FormatParse(piece, sizeof(piece), *p, t);
    int n = snprintf(dst + used, size - used, "%s", piece);
    if (n < 0) break;
    // snprintf reports the uncut length, so a piece that did not fit counts only as the characters
    // stored; used is then size - 1, which ends the loop.
    used += (size_t)n < size - used ? (size_t)n : size - used - 1;
  }
  return (int)used;
}

}  // namespace

double radian(double degrees) { return degrees * M_PI / 180.0; }
double degree(double radians) { return radians * 180.0 / M_PI; }

void Clock_Epoch2YearDay(int64_t dayNumber, int* dayOfYear, int64_t* year) {
  int64_t y = 1970;
  int64_t n = dayNumber;
  // Every 400-year cycle has the same length and leap pattern, so removing whole cycles keeps the
  // day of the year and bounds the loops below. Day -1 skips this and steps back once, to day 364
  // of 1969.
  if (n > kCycleDays - 1 || n < -(kCycleDays - 1)) {
    const int64_t cycles = _FloorDiv(n, kCycleDays);
    n -= cycles * kCycleDays;
    y += cycles * 400;
  }
  while (n < 0) n += _YearDays(--y);
  while (n >= _YearDays(y)) n -= _YearDays(y++);
  *dayOfYear = (int)n;
  *year = y;
}

int Clock_MonthNum(int dayOfYear, int64_t year) {
  int d = dayOfYear;
  if (d <= 30) return 1;
  // Takes the leap day out so that the rest works on a common year; 29 February, day 59, becomes
  // 58 and still falls in February.
  if (_IsLeap(year)) d -= 1;
  if (d <= 58) return 2;
  if (d < 90) return 3;
  // The formula below holds from April on except for 31 August, day 242, where 1530 / 153 - 1
  // would already give 9.
  if (d == 242) return 8;
  return (5 * d + 320) / 153 - 1;
}

int Clock_NumDay(int month, int day, int64_t year, int mode) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (mode == 0) return month == 2 && _IsLeap(year) ? 29 : kDays[month - 1];
  int n = day - 1;
  for (int m = 1; m < month; m++) n += m == 2 && _IsLeap(year) ? 29 : kDays[m - 1];
  return n;
}

void Clock_PrintDate(int64_t* year, int* month, int* day, int* hour, int* minute, int* second, double t) {
  const double days = std::floor(t / 86400.0);
  const int64_t dayNumber = Saturate_Cast<int64_t>(days);
  int64_t secs = Saturate_Cast<int64_t>(t - days * 86400.0);
  // The subtraction can round up to a whole day: an instant a tiny fraction before 1970 gives day
  // -1 and 86400 seconds, which is held at 23:59:59 of that day.
  if (secs < 0) secs = 0;
  if (secs > 86399) secs = 86399;
  int yday = 0;
  Clock_Epoch2YearDay(dayNumber, &yday, year);
  *month = Clock_MonthNum(yday, *year);
  *day = yday - Clock_NumDay(*month, 1, *year, 1) + 1;
  *hour = (int)(secs / 3600);
  *minute = (int)(secs % 3600 / 60);
  *second = (int)(secs % 60);
}

int64_t AbsTime(int64_t year, int month, int day, int hour, int minute) {
  // Months outside 1-12 are carried into the year.
  int64_t y = year + _FloorDiv(month - 1, 12);
  // Month 0 is December of the year before and month 13 January of the next. The day is not
  // reduced but simply added, so day 0 is the last day of the month before.
  int m = (int)((month - 1) - _FloorDiv(month - 1, 12) * 12) + 1;
  return _DaysFromCivil(y, m, day) * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60;
}

// The letters resemble those of strftime but do not all match it: here E is the month and G the
// hour, both padded with a blank, e is unpadded and D has a four-digit year.
int Clock_FormatParse(char* dst, size_t size, char letter, double t) {
  const Fields f = _Fields(t);
  const char* weekday = kWeekdays[f.wday];
  const char* month = kMonths[f.month - 1];
  const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
  switch (letter) {
    case '%': return _Put(dst, size, "%%");
    case 'A': return _Put(dst, size, "%s", weekday);
    case 'a': return _Put(dst, size, "%.3s", weekday);
    case 'B': return _Put(dst, size, "%s", month);
    case 'b':
    case 'h': return _Put(dst, size, "%.3s", month);
    case 'd': return _Put(dst, size, "%02d", f.day);
    case 'e': return _Put(dst, size, "%d", f.day);
    case 'm': return _Put(dst, size, "%02d", f.month);
    case 'E': return _Put(dst, size, "%2d", f.month);
    case 'Y': return _Put(dst, size, "%04ld", (long)f.year);
    case 'y': return _Put(dst, size, "%02d", (int)(((f.year % 100) + 100) % 100));
    case 'j': return _Put(dst, size, "%03d", f.yday + 1);
    case 'H': return _Put(dst, size, "%02d", f.hour);
    case 'G': return _Put(dst, size, "%2d", f.hour);
    case 'I': return _Put(dst, size, "%02d", hour12);
    case 'M': return _Put(dst, size, "%02d", f.minute);
    case 'S': return _Put(dst, size, "%02d", f.second);
    case 'f': return _Put(dst, size, "%05.2f", f.fraction);
    case 'p': return _Put(dst, size, "%s", f.hour < 12 ? "AM" : "PM");
    case 'R': return _Put(dst, size, "%02d:%02d", f.hour, f.minute);
    case 'T': return _Put(dst, size, "%02d:%02d:%02d", f.hour, f.minute, f.second);
    case 'r': return _Put(dst, size, "%02d:%02d:%02d %s", hour12, f.minute, f.second, f.hour < 12 ? "AM" : "PM");
    case 'D': return _Put(dst, size, "%02d/%02d/%04ld", f.month, f.day, (long)f.year);
    // Weeks start on Sunday here and on Monday for W; days before the first such weekday are week
    // 00. If 1 January is a Saturday, (0 + 7 - 6) / 7 is 0, and the next day, (1 + 7 - 0) / 7,
    // begins week 1.
    case 'U': return _Put(dst, size, "%02d", (f.yday + 7 - f.wday) / 7);
    case 'W': return _Put(dst, size, "%02d", (f.yday + 7 - (f.wday + 6) % 7) / 7);
    case 'w': return _Put(dst, size, "%d", f.wday);
    case 'v': {
      char holiday[32];
      // Steps back from the date's weekday to that of the month's first day: Thursday the 26th
      // gives 4 - 25 = -21, so the month began on a Sunday.
      const int first = (int)(((f.wday - (f.day - 1)) % 7 + 7) % 7);
      if (Clock_Holiday(f.month, f.day, first, holiday)) return _Put(dst, size, "%s", holiday);
      return _Put(dst, size, "%s", weekday);
    }
    case 'n': return _Put(dst, size, "\n");
    case 't': return _Put(dst, size, "\t");
    default: return _Put(dst, size, "unknown %c", letter);
  }
}

// Reads local midnight of 2 January 1970 in UTC. One hour east of Greenwich that is 23:00 on the
// 1st, giving -1; five hours west it is 05:00 on the 2nd, giving 5. A failure is cached as 0, and
// a later change of the process time zone is not noticed.
int Clock_GetTimeZone(void) {
  static bool cached = false;
  static int zone = 0;
  if (!cached) {
    struct tm local;
    memset(&local, 0, sizeof(local));
    local.tm_year = 70;
    // The second day keeps the instant positive for zones east of Greenwich, so it cannot be
    // mistaken for mktime's error value -1.
    local.tm_mday = 2;
    local.tm_isdst = 0;
    time_t t = mktime(&local);
    struct tm utc;
    if (t != (time_t)-1 && gmtime_r(&t, &utc)) zone = utc.tm_mday == 1 ? utc.tm_hour - 24 : utc.tm_hour;
    cached = true;
  }
  return zone;
}

int Clock_IsDaylightSaving2(int zoneHours, double t) {
  const double shifted = t - zoneHours * 3600.0;
  int64_t year;
  int month, day, hour, minute, second;
  Clock_PrintDate(&year, &month, &day, &hour, &minute, &second, shifted);
  // Weekday of 1 April and of 31 October from the day numbers.
  const int64_t april1 = _DaysFromCivil(year, 4, 1);
  const int64_t october31 = _DaysFromCivil(year, 10, 31);
  const int aprilWday = (int)(((april1 + 4) % 7 + 7) % 7);
  const int octoberWday = (int)(((october31 + 4) % 7 + 7) % 7);
  // Goes forward from 1 April to a Sunday: if the 1st is a Wednesday, (7 - 3) % 7 is 4, so the
  // 5th. Both limits are in standard time, as shifted is.
  const int64_t start = (april1 + (7 - aprilWday) % 7) * 86400 + 2 * 3600;
  const int64_t end = (october31 - octoberWday) * 86400 + 1 * 3600;
  return shifted >= (double)start && shifted <= (double)end ? 1 : 0;
}

int Clock_Holiday(int month, int day, int weekdayOfFirst, char* out) {
  out[0] = 0;
  const int wday = ((weekdayOfFirst + day - 1) % 7 + 7) % 7;
  // Which occurrence of its weekday the date is within the month: days 15 to 21 are the third.
  const int nth = (day - 1) / 7 + 1;
  const char* name = nullptr;
  if (month == 1 && day == 1) name = "New Year's Day";
  else if (month == 7 && day == 4) name = "Independence Day";
  else if (month == 11 && day == 11) name = "Veterans Day";
  else if (month == 12 && day == 25) name = "Christmas Day";
  else if (month == 1 && wday == 1 && nth == 3) name = "Martin Luther King Jr. Day";
  else if (month == 2 && wday == 1 && nth == 3) name = "Presidents' Day";
  else if (month == 5 && wday == 1 && day + 7 > 31) name = "Memorial Day";
  else if (month == 9 && wday == 1 && nth == 1) name = "Labor Day";
  else if (month == 10 && wday == 1 && nth == 2) name = "Columbus Day";
  else if (month == 11 && wday == 4 && nth == 4) name = "Thanksgiving Day";
  if (!name) return 0;
  snprintf(out, 32, "%s", name);
  return 1;
}

namespace {
struct Zone {
  int hours;
  const char* standard;
  const char* daylight;
};
constexpr Zone kZones[] = {{0, "UTC", "UTC"}, {5, "EST", "EDT"}, {6, "CST", "CDT"},
                           {7, "MST", "MDT"}, {8, "PST", "PDT"}, {9, "YST", "YDT"}};
}  // namespace

// Writes up to 4 bytes including the NUL, so the buffer needs that much room. Offset 0 prints UTC
// whatever the daylight flag says.
int Clock_PrintZone2(char* buffer, int zoneHours, int daylight) {
  buffer[0] = 0;
  for (const Zone& z : kZones) {
    if (z.hours != zoneHours) continue;
    snprintf(buffer, 4, "%s", zoneHours == 0 ? "UTC" : daylight ? z.daylight : z.standard);
    return 0;
  }
  return -1;
}

int Clock_ScanZone2(const char* text, int* zoneHours, int* daylight) {
  if (!text) return -1;
  if (strcmp(text, "UTC") == 0 || strcmp(text, "GMT") == 0 || strcmp(text, "Z") == 0) {
    *zoneHours = 0;
    *daylight = 0;
    return 0;
  }
  for (const Zone& z : kZones) {
    if (z.hours == 0) continue;
    if (strcmp(text, z.standard) == 0 || strcmp(text, z.daylight) == 0) {
      *zoneHours = z.hours;
      *daylight = strcmp(text, z.daylight) == 0;
      return 0;
    }
  }
  return -1;
}

void Clock_PrintMonth(int month, char* dst) {
  snprintf(dst, 10, "%s", month >= 1 && month <= 12 ? kMonths[month - 1] : "");
}

void Clock_PrintMonth3(int month, char* dst) {
  dst[0] = 0;
  if (month < 1 || month > 12) return;
  // Clearing bit 0x20 turns a lower-case ASCII letter into its capital and leaves capitals alone.
  for (int i = 0; i < 3; i++) dst[i] = (char)(kMonths[month - 1][i] & ~0x20);
  dst[3] = 0;
}

int Clock_ScanMonth(const char* text) {
  if (!text) return -1;
  for (int m = 0; m < 12; m++) {
    char upper[16];
    size_t n = strlen(kMonths[m]);
    for (size_t i = 0; i <= n; i++) upper[i] = (char)(kMonths[m][i] & ~0x20);
    // The short form must be exactly three characters, so "JANU" matches nothing.
    if (strcmp(text, upper) == 0 || (strlen(text) == 3 && strncmp(text, upper, 3) == 0)) return m + 1;
  }
  return -1;
}

// Day 0 passes the check and gives the last day of the month before. The result 0 also stands for
// a valid 1970-01-01.
int64_t Clock_ScanDate(int64_t* seconds, int64_t year, int month, int day) {
  int64_t result = 0;
  if (month >= 1 && month <= 12 && day >= 0 && day <= 31 && day <= Clock_NumDay(month, 1, year, 0))
    result = AbsTime(year, month, day, 0, 0);
  if (seconds) *seconds = result;
  return result;
}

int Clock_ScanDateNumber(int64_t* seconds, const char* text) {
  *seconds = 0;
  const size_t n = text ? strlen(text) : 0;
  // With an even length each field after the year is either complete or absent.
  if (n < 4 || n > 14 || n % 2 != 0) return 1;
  for (size_t i = 0; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return 1;
  // Absent fields take the first month, the first day or midnight, so "197002" is 1 February 1970,
  // 2678400. Values are not range-checked here; AbsTime carries a month 13 into the next year.
  auto field = [&](size_t at, size_t width, int fallback) {
    if (at + width > n) return fallback;
    int v = 0;
    for (size_t i = at; i < at + width; i++) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int64_t year = field(0, 4, 1970);
  *seconds = AbsTime(year, field(4, 2, 1), field(6, 2, 1), field(8, 2, 0), field(10, 2, 0)) + field(12, 2, 0);
  return 0;
}

int64_t Clock_Clicks(void) { return (int64_t)clock(); }

static bool s_secondsStored = false;
static int64_t s_seconds = 0;

// Setting with a null value stores 0. A stored time can be replaced but not cleared, and fetching
// before one is stored leaves *value untouched.
int Clock_SetSeconds(int64_t* value, int set) {
  if (set) {
    s_seconds = value ? *value : 0;
    s_secondsStored = true;
  } else if (s_secondsStored && value) {
    *value = s_seconds;
  }
  return s_secondsStored ? 1 : 0;
}

int64_t Clock_Seconds(void) { return s_secondsStored ? s_seconds : (int64_t)SystemTime(); }

int Clock_Print2(char* dst, size_t size, const char* format, int zoneHours, int daylight, double t) {
  double shifted = t - zoneHours * 3600.0;
  // The test gets t, not shifted, because Clock_IsDaylightSaving2 subtracts the zone itself.
  if (daylight && Clock_IsDaylightSaving2(zoneHours, t)) shifted += 3600.0;
  return _PrintShifted(dst, size, format, shifted);
}

int Clock_Print(char* dst, size_t size, const char* format, int mode, double t) {
  if (mode == 0) return _PrintShifted(dst, size, format, t);
  const int zone = Clock_GetTimeZone();
  double shifted = t - zone * 3600.0;
  if (mode == 1 && Clock_IsDaylightSaving2(zone, t)) shifted += 3600.0;
  return _PrintShifted(dst, size, format, shifted);
}

// The list must end with a null pointer, which stops the search; of equal entries the first
// counts.
int GetIndexFromStr(const char* text, const char* const* list, int* index) {
  int found = -1;
  if (text && list)
    for (int i = 0; list[i]; i++)
      if (strcmp(list[i], text) == 0) {
        found = i;
        break;
      }
  if (index) *index = found;
  return found;
}
