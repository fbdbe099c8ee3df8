// The spot-price blocks: see SpotpriceBlocks.h. The Spotprice block points its outputs' sources
// at fields of the service record (which follow the service's minute updates) or of its own
// span statistics; the service outlives every attached block, so the pointers stay valid.
#include "logics/blocks/SpotpriceBlocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Libs/DateTimeMS.h"
#include "Libs/Saturate.h"
#include "Libs/SystemTime.h"
#include "Libs/wString.h"
#include "Libs/wrintf.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/BlockTemplate.h"
#include "services/Spotprice.h"

namespace {

// A local day has 92, 96 or 100 quarter hours: 23, 24 or 25 hours between its midnights.
constexpr int kMaxQuarters = 100;

// Attaches the block's state to the service; the flag tells Free whether to detach.
int _Attach(void* user, uint8_t* attached) {
  int r = Spotprice_InitializeGlobal(user);
  if (r != 0) {
    wrintf("Spotprice_InitializeGlobal: %i", r);
    return -1;
  }
  *attached = 1;
  return 0;
}

void _Detach(void* user, uint8_t* attached) {
  if (*attached) Spotprice_DisposeGlobal(user);
  *attached = 0;
}

// The instant of epoch seconds, moved to the start of its local hour (hour 1) or day (hour 0).
DateTimeMS _Local(double seconds, bool hour) {
  DateTimeMS dt;
  DateTimeMS_Clear(&dt);  // SetEpoch leaves the record as it is before the time zone is applied
  DateTimeMS_SetEpoch(&dt, Saturate_Cast<uint64_t>(seconds * 1000));
  DateTimeMS_Set(&dt, -1, -1, -1, hour ? -1 : 0, 0, 0, 0);
  return dt;
}

struct SpotpriceBlock {
  LogicsBlock* block;
  double* typeIn;
  double* startIn;
  double* endIn;
  double price;
  double time;
  double timeToPrice;
  uint8_t error;
  uint32_t heldType;
  DateTimeMS spanStart;
  DateTimeMS spanEnd;
  SpotpriceStats span;
  const float* valueSource;
  const DateTimeMS* timeSource;
  uint8_t attached;

  LOGICS_INPUTS(LOGICS_PORT(SpotpriceBlock, LOGICS_TYPE_DEC, "Type", typeIn),
                LOGICS_PORT(SpotpriceBlock, LOGICS_TYPE_DEC, "StartTime", startIn),
                LOGICS_PORT(SpotpriceBlock, LOGICS_TYPE_DEC, "EndTime", endIn))
  LOGICS_OUTPUTS(LOGICS_PORT(SpotpriceBlock, LOGICS_TYPE_DEC, "Price", price),
                 LOGICS_PORT(SpotpriceBlock, LOGICS_TYPE_DEC, "Time", time),
                 LOGICS_PORT(SpotpriceBlock, LOGICS_TYPE_DEC, "TimeToPrice", timeToPrice),
                 LOGICS_PORT(SpotpriceBlock, LOGICS_TYPE_BOOL, "Error", error))
  int Init(LogicsBlock* b) {
    LogicsBlock_GetConstant_ENUM(b, "Type", &heldType);
    DateTimeMS_Clear(&spanStart);
    DateTimeMS_Clear(&spanEnd);
    b->workDivider = 1;
    return _Attach(this, &attached);
  }
  void Sources(const float* value, const DateTimeMS* at) {
    valueSource = value;
    timeSource = at;
  }
  // The service's figures by the held type.
  void ServiceSources() {
    Spotprice* s = g_Spotprice;
    const SpotpriceStats* stats[] = {&s->forward, &s->today, &s->forward, &s->month};
    if (heldType == 0) return Sources(&s->currentPrice, nullptr);
    if (heldType > 16) return;
    const SpotpriceStats* st = stats[(heldType - 1) / 4];
    switch ((heldType - 1) % 4) {
      case 0: return Sources(&st->minimum, &st->minimumTime);
      case 1: return Sources(&st->mid, nullptr);
      case 2: return Sources(&st->mean, nullptr);
      default: return Sources(&st->maximum, &st->maximumTime);
    }
  }
  void SpanSources(const DateTimeMS& start) {
    switch (heldType) {
      case 0: {
        float first = 0;
        if (SpotpriceServer_GetValue(g_Spotprice, &start, &first) == 0) span.mid = first;
        return Sources(&span.mid, nullptr);
      }
      case 1: return Sources(&span.minimum, &span.minimumTime);
      case 2: return Sources(&span.mid, nullptr);
      case 3: return Sources(&span.mean, nullptr);
      case 4: return Sources(&span.maximum, &span.maximumTime);
      default: error = 1;
    }
  }
  void Work(int, double) {
    if (!g_Spotprice) {
      DateTimeMS_Clear(&spanStart);
      DateTimeMS_Clear(&spanEnd);
      Sources(nullptr, nullptr);
      price = time = timeToPrice = 0;
      error = 1;
      return;
    }
    error = 0;
    double type = heldType;
    if (typeIn) {
      type = *typeIn;
      if (!(type >= 0 && type <= 16)) type = 0;  // also a type that is not a number
    }
    if (startIn && endIn) {
      const DateTimeMS start = _Local(*startIn, true), end = _Local(*endIn, true);
      if (start.epochMs != spanStart.epochMs || end.epochMs != spanEnd.epochMs || type != (double)heldType ||
          !valueSource) {
        Sources(nullptr, nullptr);
        heldType = Saturate_Cast<uint32_t>(type);
        if (SpotpriceServer_GetSpanStats(g_Spotprice, &start, &end, &span) != 0) {
          error = 1;  // the span stays unchanged, so the next pulse computes again
        } else {
          spanStart = start;
          spanEnd = end;
          SpanSources(start);
        }
      }
    } else if (type != (double)heldType || !valueSource) {
      Sources(nullptr, nullptr);
      heldType = Saturate_Cast<uint32_t>(type);
      ServiceSources();
    }
    if (!valueSource) {
      price = 0;
      error = 1;
    } else {
      price = *valueSource;
    }
    if (!timeSource) {
      time = timeToPrice = 0;
    } else {
      time = (double)timeSource->epochMs / 1000;
      timeToPrice = time - (double)SystemTime();
    }
  }
  void Free() { _Detach(this, &attached); }
};

struct SpotpriceDisplacementBlock {
  LogicsBlock* block;
  double lower;
  double higher;
  double value;
  uint8_t error;
  uint8_t attached;

  LOGICS_NO_INPUTS
  LOGICS_OUTPUTS(LOGICS_PORT(SpotpriceDisplacementBlock, LOGICS_TYPE_DEC, "Lower", lower),
                 LOGICS_PORT(SpotpriceDisplacementBlock, LOGICS_TYPE_DEC, "Higher", higher),
                 LOGICS_PORT(SpotpriceDisplacementBlock, LOGICS_TYPE_DEC, "Value", value),
                 LOGICS_PORT(SpotpriceDisplacementBlock, LOGICS_TYPE_BOOL, "Error", error))
  int Init(LogicsBlock* b) {
    b->workDivider = 1;
    return _Attach(this, &attached);
  }
  void Work(int, double) {
    lower = higher = value = 0;
    if (!g_Spotprice) {
      error = 1;
      return;
    }
    error = 0;
    const Spotprice* s = g_Spotprice;
    float low = s->today.minimum, high = s->today.maximum;
    if (low == high) return;
    if (s->forward.minimum < low) low = s->forward.minimum;
    if (s->forward.maximum > high) high = s->forward.maximum;
    const float c = 1.0f + (s->currentPrice - low) / (high - low) * -2.0f;
    value = 100 * (double)c;
    if (c < 0)
      lower = 100 * std::fabs((double)c);
    else
      higher = 100 * (double)c;
  }
  void Free() { _Detach(this, &attached); }
};

struct SpotpriceSelectorBlock {
  LogicsBlock* block;
  double* quartersIn;
  double* timeIn;
  uint8_t output;
  double nextOn;
  double nextOff;
  double timeToNextOn;
  double timeToNextOff;
  wString mapToday;
  wString mapTomorrow;
  uint8_t error;
  double quarters;
  uint8_t defaultState;
  SpotpriceValue today[kMaxQuarters];
  SpotpriceValue tomorrow[kMaxQuarters];
  int todayCount;
  int tomorrowCount;
  uint8_t attached;

  LOGICS_INPUTS(LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_DEC, "Quarters", quartersIn),
                LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_DEC, "Time", timeIn))
  LOGICS_OUTPUTS(LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_BOOL, "Output", output),
                 LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_DEC, "NextOn", nextOn),
                 LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_DEC, "NextOff", nextOff),
                 LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_DEC, "TimeToNextOn", timeToNextOn),
                 LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_DEC, "TimeToNextOff", timeToNextOff),
                 LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_STRING, "MapToday", mapToday),
                 LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_STRING, "MapTomorrow", mapTomorrow),
                 LOGICS_PORT(SpotpriceSelectorBlock, LOGICS_TYPE_BOOL, "Error", error))
  int Init(LogicsBlock* b) {
    if (wString_Initialize(&mapToday, kMaxQuarters + 1) != 0 ||
        wString_Initialize(&mapTomorrow, kMaxQuarters + 1) != 0)
      return -1;
    quarters = 5;
    LogicsBlock_GetConstant_WLDEC(b, "Quarters", &quarters);
    LogicsBlock_GetConstant_BOOL(b, "DefaultState", &defaultState);
    b->workDivider = 1;
    return _Attach(this, &attached);
  }
  static void SetText(wString* s, const char* text) {
    if (strcmp(s->str ? s->str : "", text) == 0) return;
    wString_Clear(s);
    wString_Set(s, text);
  }
  // The quarter hours from the local midnight day to the next one, as the prices are stored: by
  // their UTC start, so a day on which the clocks change has 92 or 100 of them.
  static int Quarters(const DateTimeMS& day, const DateTimeMS& next) {
    const uint64_t length = next.epochMs > day.epochMs ? next.epochMs - day.epochMs : 0;
    return std::clamp((int)(length / SPOTPRICE_INTERVAL_MS), 0, kMaxQuarters);
  }
  // Refills the n quarter hours unless they are complete for day; then selects the count
  // cheapest and maps them, one character a quarter hour. The map is "" when the quarter hours
  // cannot be read.
  static void Day(SpotpriceValue* values, int* held, const DateTimeMS& day, int n, int count, wString* map) {
    bool complete = *held == n && values[0].time.epochMs == day.epochMs;
    for (int i = 0; complete && i < n; i++) complete = (values[i].flags & SPOTPRICE_VALUE_STORED) != 0;
    if (!complete) {
      *held = 0;
      if (SpotpriceServer_Getvalues(g_Spotprice, &day, values, (uint32_t)n) != 0) return SetText(map, "");
      *held = n;
    }
    SpotpriceServer_Sortvalues(values, (uint32_t)n, 0, 0);
    int counter = 0;
    for (int i = 0; i < n; i++) {
      if (counter < count) {
        if (values[i].flags & SPOTPRICE_VALUE_STORED) {
          values[i].flags |= SPOTPRICE_VALUE_SELECTED;
          counter++;
        }
      } else {
        values[i].flags &= (uint8_t)~SPOTPRICE_VALUE_SELECTED;
      }
    }
    SpotpriceServer_Sortvalues(values, (uint32_t)n, 1, 0);
    char text[kMaxQuarters + 1];
    for (int i = 0; i < n; i++)
      text[i] = !(values[i].flags & SPOTPRICE_VALUE_STORED)   ? '?'
                : (values[i].flags & SPOTPRICE_VALUE_SELECTED) ? '1'
                                                               : '0';
    text[n] = 0;
    SetText(map, text);
  }
  void Work(int, double) {
    if (!g_Spotprice) {
      output = 0;
      nextOn = nextOff = timeToNextOn = timeToNextOff = 0;
      SetText(&mapToday, "");
      SetText(&mapTomorrow, "");
      error = 1;
      return;
    }
    error = 0;
    output = defaultState;
    if (quartersIn) quarters = *quartersIn;
    if (quarters < 0) quarters = 0;
    if (quarters > kMaxQuarters) quarters = kMaxQuarters;
    const uint64_t nowMs = timeIn ? Saturate_Cast<uint64_t>(*timeIn * 1000) : SystemTimeMS(nullptr);
    DateTimeMS now;
    DateTimeMS_Clear(&now);  // SetEpoch leaves the record as it is before the time zone is applied
    DateTimeMS_SetEpoch(&now, nowMs);
    // Today and tomorrow from their first local instants, also on a day whose midnight the
    // clocks skip (its day then starts at 01:00 and has 92 quarter hours).
    DateTimeMS day = now, next = now, after = now;
    DateTimeMS_StartOfLocalDay(&day, 0);
    DateTimeMS_StartOfLocalDay(&next, 1);
    DateTimeMS_StartOfLocalDay(&after, 2);
    const int count = Saturate_Cast<int>(quarters);
    const int n = Quarters(day, next);
    Day(today, &todayCount, day, n, count, &mapToday);
    Day(tomorrow, &tomorrowCount, next, Quarters(next, after), count, &mapTomorrow);

    nextOn = nextOff = timeToNextOn = timeToNextOff = 0;
    const SpotpriceValue* on = nullptr;
    const SpotpriceValue* off = nullptr;
    // The quarter hour of now counted from midnight in real time, not read off the local clock,
    // which repeats or skips an hour on the days it changes. Bounded: a record the clock could
    // not set must not index past the day's entries.
    const int first =
        nowMs >= day.epochMs ? (int)std::min<uint64_t>((nowMs - day.epochMs) / SPOTPRICE_INTERVAL_MS, todayCount) : 0;
    auto scan = [&](const SpotpriceValue* values, int held, int from) {
      for (int i = from; i < held && (!on || !off); i++) {
        const bool selected = (values[i].flags & SPOTPRICE_VALUE_SELECTED) != 0;
        if (selected && !on) on = &values[i];
        if (!selected && !off) off = &values[i];
      }
    };
    scan(today, todayCount, first);
    scan(tomorrow, tomorrowCount, 0);
    if (!on) {
      output = 0;
      nextOn = timeToNextOn = -1;
    } else {
      nextOn = (double)on->time.epochMs / 1000;
      if (nowMs < on->time.epochMs) {
        output = 0;
        timeToNextOn = (double)(on->time.epochMs - nowMs) / 1000;
      } else {
        output = 1;
        timeToNextOn = 0;
      }
    }
    if (!off) {
      output = on ? 1 : 0;
      nextOff = timeToNextOff = -1;
    } else {
      nextOff = (double)off->time.epochMs / 1000;
      if (nowMs < off->time.epochMs) {
        output = 1;
        timeToNextOff = (double)(off->time.epochMs - nowMs) / 1000;
      } else {
        timeToNextOff = 0;
        output = 0;
      }
    }
  }
  void Free() {
    _Detach(this, &attached);
    wString_Dispose(&mapToday);
    wString_Dispose(&mapTomorrow);
  }
};

}  // namespace

int Logics_Spotprice_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<SpotpriceBlock>::Initialize(block, state) == 0 ? 0 : -1;
}
int Logics_SpotpriceDisplacement_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<SpotpriceDisplacementBlock>::Initialize(block, state) == 0 ? 0 : -1;
}
int Logics_SpotpriceSelector_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<SpotpriceSelectorBlock>::Initialize(block, state) == 0 ? 0 : -1;
}
