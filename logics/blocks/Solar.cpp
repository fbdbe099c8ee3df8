// The Solar block: see Solar.h. Whether an event has passed, and the seconds until the next
// one, are measured against the wall clock even when the Time input names another instant.
#include "logics/blocks/Solar.h"

#include <cstring>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockIo.h"
#include "services/Clock.h"
#include "services/Solar.h"

namespace {

constexpr LogicsBlockIo kDecOutputs[] = {
    {"SystemTime", offsetof(LogicsSolar, systemTime)},
    {"TodaysSunset", offsetof(LogicsSolar, todaysSunset)},
    {"NextSunset", offsetof(LogicsSolar, nextSunset)},
    {"TimeToNextSunset", offsetof(LogicsSolar, timeToNextSunset)},
    {"TodaysSunrise", offsetof(LogicsSolar, todaysSunrise)},
    {"NextSunrise", offsetof(LogicsSolar, nextSunrise)},
    {"TimeToNextSunrise", offsetof(LogicsSolar, timeToNextSunrise)},
};
constexpr LogicsBlockIo kBoolOutputs[] = {
    {"IsNight", offsetof(LogicsSolar, isNight)},
    {"IsDay", offsetof(LogicsSolar, isDay)},
};
constexpr LogicsBlockIo kInputs[] = {
    {"Time", offsetof(LogicsSolar, timeIn)},
    {"Latitude", offsetof(LogicsSolar, latitudeIn)},
    {"Longitude", offsetof(LogicsSolar, longitudeIn)},
    {"IsNightOffset", offsetof(LogicsSolar, nightOffsetIn)},
    {"IsDayOffset", offsetof(LogicsSolar, dayOffsetIn)},
};

// Events are looked for this far ahead: a place without one that soon is in its polar day or
// night, shown as -1.
constexpr double kSearchSeconds = 2 * 86400.0;

// The start of t's UTC day.
double _DayStart(double t) {
  int64_t year;
  int month, day, hour, minute, second;
  Clock_PrintDate(&year, &month, &day, &hour, &minute, &second, t);
  return t - (hour * 3600.0 + minute * 60.0 + second);
}

// One event (rise 1 sunrise, 0 sunset): "today's" is the first one from the start of the day,
// which moves day to tomorrow once it has passed; the next one is the first from the wall
// clock on, wherever in the UTC day it falls. Both are found by the sun's altitude, so an event
// just past 00:00 UTC, or one of the first days after a polar night, is found like any other;
// -1 where the sun does not cross the horizon within the days searched.
void _Event(const LogicsSolar* s, int rise, double sys, double* day, double* today, double* next,
            double* timeToNext) {
  const double start = *day;
  *today = Solar_NextEvent(rise, start, kSearchSeconds, s->latitude, s->longitude);
  if (*today >= 0 && sys > *today) *day += 86400;
  // From a day start at or before the wall clock, an event not yet passed is the first one.
  *next = *today >= sys && start <= sys ? *today : Solar_NextEvent(rise, sys, kSearchSeconds, s->latitude, s->longitude);
  *timeToNext = *next >= 0 ? *next - sys : -1;
}

}  // namespace

int Logics_Solar_Initialize(LogicsBlock* block, void** state) {
  auto* s = (LogicsSolar*)WAllocator_Calloc((uint32_t)sizeof(LogicsSolar));
  if (!s) return -1;
  s->block = block;
  LogicsBlock_GetConstant_WLDEC(block, "Latitude", &s->latitude);
  LogicsBlock_GetConstant_WLDEC(block, "Longitude", &s->longitude);
  LogicsBlock_GetConstant_WLDEC(block, "IsNightOffset", &s->nightOffset);
  LogicsBlock_GetConstant_WLDEC(block, "IsDayOffset", &s->dayOffset);
  block->GetOutputPtr = Logics_Solar_GetOutputPtr;
  block->GetInputPtr = Logics_Solar_GetInputPtr;
  block->Work = Logics_Solar_Work;
  block->Dispose = Logics_Solar_Dispose;
  block->workDivider = 1;
  *state = s;
  return 0;
}

uint8_t Logics_Solar_GetOutputPtr(void* state, const char* typeName, const char* ioName, void** address) {
  if (strcmp(typeName, LOGICS_TYPE_DEC) == 0) return LogicsBlockIo_Find(kDecOutputs, state, ioName, address);
  if (strcmp(typeName, LOGICS_TYPE_BOOL) == 0) return LogicsBlockIo_Find(kBoolOutputs, state, ioName, address);
  return 0;
}

uint8_t Logics_Solar_GetInputPtr(void* state, const char* typeName, const char* ioName, void** slot) {
  return strcmp(typeName, LOGICS_TYPE_DEC) == 0 ? LogicsBlockIo_Find(kInputs, state, ioName, slot) : 0;
}

void Logics_Solar_Work(void* state, int, double) {
  auto* s = (LogicsSolar*)state;
  const double sys = (double)SystemTime();
  s->systemTime = sys;
  const double t = s->timeIn ? *s->timeIn : sys;
  if (s->latitudeIn) s->latitude = *s->latitudeIn;
  if (s->longitudeIn) s->longitude = *s->longitudeIn;
  if (s->nightOffsetIn) s->nightOffset = *s->nightOffsetIn;
  if (s->dayOffsetIn) s->dayOffset = *s->dayOffsetIn;
  s->isNight = isNightPeriod(t + s->nightOffset, s->latitude, s->longitude) == 1 ? 1 : 0;
  s->isDay = isNightPeriod(t + s->dayOffset, s->latitude, s->longitude) == 0 ? 1 : 0;
  double day = _DayStart(t);
  _Event(s, 0, sys, &day, &s->todaysSunset, &s->nextSunset, &s->timeToNextSunset);
  _Event(s, 1, sys, &day, &s->todaysSunrise, &s->nextSunrise, &s->timeToNextSunrise);
}

void Logics_Solar_Dispose(void* state) { WAllocator_Free(state); }
