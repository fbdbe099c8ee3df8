// Clock: calendar arithmetic on the proleptic Gregorian calendar in UTC, valid before and after
// 1970 (day numbers to dates, dates to instants, degree conversions), which the sun
// calculations build on; and a small set of calendar formatting and parsing services in the
// style of the United States civil calendar (fixed-offset zones with the 1987-2006
// daylight-saving rule, federal holidays, month and zone names).
#pragma once

#include <cstddef>
#include <cstdint>

double radian(double degrees);
double degree(double radians);

// The UTC date and time of the instant t (seconds since the epoch; the day is floor(t / 86400)).
void Clock_PrintDate(int64_t* year, int* month, int* day, int* hour, int* minute, int* second, double t);
// Days since 1970-01-01 (negative before) to the year and the 0-based day of that year.
void Clock_Epoch2YearDay(int64_t dayNumber, int* dayOfYear, int64_t* year);
// The month 1-12 of a 0-based day of the year.
int Clock_MonthNum(int dayOfYear, int64_t year);
// mode 1: the 0-based day of the year of the date; mode 0: the number of days of the month.
int Clock_NumDay(int month, int day, int64_t year, int mode);
// The instant of the UTC date and time, seconds 0; the process time zone plays no part.
int64_t AbsTime(int64_t year, int month, int day, int hour, int minute);

// Formats t by format ("%" and a letter per conversion) into dst (at most size characters and
// the NUL). mode 0: UTC; otherwise the system's standard local time, and with mode 1 plus an
// hour while the daylight-saving rule holds. The text length.
int Clock_Print(char* dst, size_t size, const char* format, int mode, double t);
// The same with an explicit zone (hours west of Greenwich) and daylight flag.
int Clock_Print2(char* dst, size_t size, const char* format, int zoneHours, int daylight, double t);
// One conversion of letter for the instant t into dst. The text length.
int Clock_FormatParse(char* dst, size_t size, char letter, double t);
// The system's standard offset in whole hours, negative east of Greenwich; cached.
int Clock_GetTimeZone(void);
// 1 while t, shifted by zoneHours, lies between 02:00 standard time on the first Sunday of
// April and 01:00 standard time on the last Sunday of October (both included), else 0.
int Clock_IsDaylightSaving2(int zoneHours, double t);
// The federal holiday's name of the date into out (at least 32 bytes), or the empty text.
// weekdayOfFirst: the weekday of the month's first day (0 Sunday). 1 a holiday, 0 none.
int Clock_Holiday(int month, int day, int weekdayOfFirst, char* out);
// "UTC", "EST"/"EDT" ... "YST"/"YDT" for 0, 5 .. 9 hours; 0, or -1 and "" for another offset.
int Clock_PrintZone2(char* buffer, int zoneHours, int daylight);
// The reverse, also accepting "GMT" and "Z". 0, or -1.
int Clock_ScanZone2(const char* text, int* zoneHours, int* daylight);
// "January".."December" and "JAN".."DEC" into dst (at least 10 bytes); "" out of range.
void Clock_PrintMonth(int month, char* dst);
void Clock_PrintMonth3(int month, char* dst);
// 1-12 for an upper-case short or long English month name, else -1.
int Clock_ScanMonth(const char* text);
// The instant of the date at 00:00 UTC into *seconds and as the result; 0 for a month outside
// 1-12 or a day outside 0-31 or beyond the month's length.
int64_t Clock_ScanDate(int64_t* seconds, int64_t year, int month, int day);
// A digit text of 4, 6, 8, 10, 12 or 14 characters (YYYYMMDDhhmmss) to an instant. 0, or 1
// (seconds 0) for another length or a character that is not a digit.
int Clock_ScanDateNumber(int64_t* seconds, const char* text);
// The processor time of the process in clock ticks.
int64_t Clock_Clicks(void);
// set != 0: stores *value as a fixed current time; otherwise fetches a stored value into *value.
// Whether a value is stored.
int Clock_SetSeconds(int64_t* value, int set);
// The stored time, or else the wall clock in whole seconds.
int64_t Clock_Seconds(void);
// The 0-based index of text in the null-terminated list, or -1 (also for a null text); also
// stored in *index when given.
int GetIndexFromStr(const char* text, const char* const* list, int* index);
