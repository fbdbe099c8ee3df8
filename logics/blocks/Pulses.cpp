// The Pulser (a free-running on/off clock whose switch times advance by whole periods, so turn
// jitter does not make it drift), the slow pulse-width modulator PWM, and MinOnMinOff, whose hold
// end is a wall-clock time kept in block storage so that a hold survives a restart. See
// TimerBlocks.h.
#include "Libs/SystemTime.h"
#include "logics/blocks/BlockIo.h"
#include "logics/blocks/TimerBlocks.h"

namespace {

// ---- Pulser ----

constexpr double kShortestPeriod = 0.001;

struct Pulser {
  LogicsBlock* block;
  uint8_t* enabled;
  uint8_t* reset;
  double* onInput;
  double* offInput;
  uint8_t state;
  double timeToOn;
  double timeToOff;
  double onPeriod;
  double offPeriod;
  uint8_t started;
  double nextSwitch;  // monotonic seconds, 0 = none
  uint8_t resetMemory;
  uint8_t countdownLinked;  // some block reads TimeToOn or TimeToOff, which change on every turn
};

constexpr LogicsBlockPort kPulserInputs[] = {
    LOGICS_PORT(Pulser, LOGICS_TYPE_BOOL, "Enabled", enabled),
    LOGICS_PORT(Pulser, LOGICS_TYPE_BOOL, "Reset", reset),
    LOGICS_PORT(Pulser, LOGICS_TYPE_DEC, "OnPeriod", onInput),
    LOGICS_PORT(Pulser, LOGICS_TYPE_DEC, "OffPeriod", offInput),
};
constexpr LogicsBlockPort kPulserOutputs[] = {
    LOGICS_PORT(Pulser, LOGICS_TYPE_BOOL, "State", state),
    LOGICS_PORT(Pulser, LOGICS_TYPE_DEC, "TimeToOn", timeToOn),
    LOGICS_PORT(Pulser, LOGICS_TYPE_DEC, "TimeToOff", timeToOff),
};

// A period that is not a number counts as too short: it would otherwise make every following
// switch time NaN, and the clock would never switch again.
double Period(double p) {
  return p >= kShortestPeriod ? p : kShortestPeriod;
}

void Logics_Pulser_Switch(Pulser* s, double now);

void Logics_Pulser_Work(void* state, int, double now) {
  auto* s = (Pulser*)state;
  Logics_Pulser_Switch(s, now);
  if (s->started) LogicsBlock_RunBy(s->block, s->countdownLinked ? now : s->nextSwitch);
}

void Logics_Pulser_Switch(Pulser* s, double now) {
  if (s->enabled && *s->enabled != 1) {
    s->state = 0;
    s->timeToOn = 0;
    s->timeToOff = 0;
    s->started = 0;
    s->nextSwitch = 0;
    s->resetMemory = 0;
    return;
  }
  if (s->reset) {
    if (*s->reset == 1) {
      if (!s->resetMemory) {
        s->resetMemory = 1;
        s->state = 0;
        s->started = 0;
        s->nextSwitch = 0;
      }
    } else {
      s->resetMemory = 0;
    }
  }
  if (s->offInput) s->offPeriod = Period(*s->offInput);
  if (s->onInput) s->onPeriod = Period(*s->onInput);
  // The phase now running, the one that follows, and the time until its end.
  bool on = s->state == 1;
  double& untilNext = on ? s->timeToOff : s->timeToOn;
  double& untilAfter = on ? s->timeToOn : s->timeToOff;
  double phase = on ? s->onPeriod : s->offPeriod;
  double nextPhase = on ? s->offPeriod : s->onPeriod;
  if (!s->started || now >= s->nextSwitch) {
    untilNext = 0;
    untilAfter = nextPhase;
    s->nextSwitch = (s->nextSwitch != 0 ? s->nextSwitch : now) + nextPhase;
    s->state = on ? 0 : 1;
    s->started = 1;
    return;
  }
  untilAfter = 0;
  untilNext = s->nextSwitch - now;
  if (untilNext > phase) {  // the period was shortened
    untilNext = phase;
    s->nextSwitch = now + phase;
  }
}

// ---- PWM ----

struct PWM {
  LogicsBlock* block;
  double* duty;
  double* intervalInput;
  uint8_t output;
  double timeToNext;
  double interval;
  double minWidth;
  uint8_t startMode;
  double phaseStart;  // monotonic seconds; -1 at creation
  uint8_t countdownLinked;  // some block reads TimeToNext
};

constexpr LogicsBlockPort kPWMInputs[] = {
    LOGICS_PORT(PWM, LOGICS_TYPE_DEC, "Duty", duty),
    LOGICS_PORT(PWM, LOGICS_TYPE_DEC, "Interval", intervalInput),
};
constexpr LogicsBlockPort kPWMOutputs[] = {
    LOGICS_PORT(PWM, LOGICS_TYPE_BOOL, "Output", output),
    LOGICS_PORT(PWM, LOGICS_TYPE_DEC, "TimeToNext", timeToNext),
};

void Logics_PWM_Work(void* state, int, double now) {
  auto* s = (PWM*)state;
  if (!s->duty) return;
  double duty = *s->duty;
  double interval = s->intervalInput ? *s->intervalInput : s->interval;
  if (duty <= 0 || duty >= 100) {
    s->output = duty > 0 ? 1 : 0;
    s->timeToNext = 0;
    return;
  }
  double on = duty / 100 * interval;
  double off = interval - on;
  if (s->minWidth > on) {
    on = s->minWidth;
    off = interval - on;
  } else if (s->minWidth > off) {
    off = s->minWidth;
    on = interval - off;
  }
  // Before the first period the off phase counts as elapsed, so Output switches on at once
  // however small the monotonic time still is; StartMode true begins with the off phase instead.
  if (s->phaseStart < 0 && s->startMode) s->phaseStart = now;
  double length = s->output == 1 ? on : off;
  bool first = s->phaseStart < 0;
  s->timeToNext = first ? 0 : s->phaseStart + length - now;
  if (first || now >= s->phaseStart + length) {
    s->phaseStart = now;
    s->output = s->output == 1 ? 0 : 1;
  }
  if (s->timeToNext < 0) s->timeToNext = 0;
  LogicsBlock_RunBy(s->block, s->countdownLinked ? now : s->phaseStart + (s->output == 1 ? on : off));
}

// ---- MinOnMinOff ----

struct MinOnMinOff {
  LogicsBlock* block;
  uint8_t* input;
  double* minOnInput;
  double* minOffInput;
  uint8_t output;
  uint8_t blocked;
  double time;
  double minOn;
  double minOff;
  uint8_t firstTurnDone;
  double nextTime;  // wall-clock seconds since the epoch, 0 = no hold
  uint8_t countdownLinked;  // some block reads Time
};

constexpr LogicsBlockPort kMinOnMinOffInputs[] = {
    LOGICS_PORT(MinOnMinOff, LOGICS_TYPE_BOOL, "Input", input),
    LOGICS_PORT(MinOnMinOff, LOGICS_TYPE_DEC, "MinOn", minOnInput),
    LOGICS_PORT(MinOnMinOff, LOGICS_TYPE_DEC, "MinOff", minOffInput),
};
constexpr LogicsBlockPort kMinOnMinOffOutputs[] = {
    LOGICS_PORT(MinOnMinOff, LOGICS_TYPE_BOOL, "Output", output),
    LOGICS_PORT(MinOnMinOff, LOGICS_TYPE_BOOL, "Blocked", blocked),
    LOGICS_PORT(MinOnMinOff, LOGICS_TYPE_DEC, "Time", time),
};

void Store(MinOnMinOff* s) {
  LogicsBlock_SetStorage_Bool(s->block, "currentOutput", s->output == 1, 0);
  LogicsBlock_SetStorage_WLDEC(s->block, "nextTime", s->nextTime, 1);
}

void Logics_MinOnMinOff_Step(MinOnMinOff* s, double wall);

// The hold's end is a wall-clock time; it is declared as the monotonic time it falls on now, a
// millisecond early (a turn that comes early finds the hold and asks again; one that came late
// after rounding would show the hold a tick too long), and a step of the wall clock is seen on
// the next pulse at the latest.
void Logics_MinOnMinOff_Work(void* state, int, double now) {
  auto* s = (MinOnMinOff*)state;
  if (!s->input) {
    s->output = 0;
    s->time = 0;
    return;
  }
  if (!s->firstTurnDone) {  // a restored output is shown unchanged for one turn
    s->firstTurnDone = 1;
    LogicsBlock_RunBy(s->block, now);
    return;
  }
  double wall = (double)SystemTimeMS(nullptr) / 1000.0;
  bool holding = s->nextTime != 0;
  Logics_MinOnMinOff_Step(s, wall);
  if (s->nextTime != 0) LogicsBlock_RunBy(s->block, s->countdownLinked ? now : now + (s->nextTime - wall) - 0.001);
  else if (holding) LogicsBlock_RunBy(s->block, now);  // the input is compared on the next turn
}

void Logics_MinOnMinOff_Step(MinOnMinOff* s, double wall) {
  uint8_t in = *s->input == 1 ? 1 : 0;
  double minOn = s->minOnInput ? *s->minOnInput : s->minOn;
  double minOff = s->minOffInput ? *s->minOffInput : s->minOff;
  if (s->nextTime == 0) {
    if (in != s->output) {
      s->nextTime = wall + (in ? minOn : minOff);
      s->output = in;
      Store(s);
    }
  } else if (wall >= s->nextTime) {
    s->nextTime = 0;  // the input is compared again on the next turn
    Store(s);
  }
  s->blocked = s->nextTime > wall ? 1 : 0;
  s->time = s->blocked ? s->nextTime - wall : 0;
}

}  // namespace

int Logics_Pulser_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<Pulser>(block, state,
                                    LogicsIo_LookupCountdown<kPulserOutputs, Pulser, &Pulser::countdownLinked>,
                                    LogicsIo_Lookup<kPulserInputs>, Logics_Pulser_Work);
  if (!s) return -1;
  s->onPeriod = 1;
  s->offPeriod = 1;
  LogicsBlock_GetConstant_WLDEC(block, "OnPeriod", &s->onPeriod);
  LogicsBlock_GetConstant_WLDEC(block, "OffPeriod", &s->offPeriod);
  s->onPeriod = Period(s->onPeriod);
  s->offPeriod = Period(s->offPeriod);
  return 0;
}

int Logics_PWM_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<PWM>(block, state, LogicsIo_LookupCountdown<kPWMOutputs, PWM, &PWM::countdownLinked>,
                                 LogicsIo_Lookup<kPWMInputs>, Logics_PWM_Work);
  if (!s) return -1;
  s->interval = 240;
  s->minWidth = 1;
  s->phaseStart = -1;
  LogicsBlock_GetConstant_WLDEC(block, "Interval", &s->interval);
  LogicsBlock_GetConstant_WLDEC(block, "MinWidth", &s->minWidth);
  LogicsBlock_GetConstant_BOOL(block, "StartMode", &s->startMode);
  return 0;
}

int Logics_MinOnMinOff_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<MinOnMinOff>(block, state,
                                         LogicsIo_LookupCountdown<kMinOnMinOffOutputs, MinOnMinOff, &MinOnMinOff::countdownLinked>,
                                         LogicsIo_Lookup<kMinOnMinOffInputs>, Logics_MinOnMinOff_Work);
  if (!s) return -1;
  s->minOn = 60;
  s->minOff = 60;
  LogicsBlock_GetConstant_WLDEC(block, "MinOn", &s->minOn);
  LogicsBlock_GetConstant_WLDEC(block, "MinOff", &s->minOff);
  uint8_t output = 0;
  if (LogicsBlock_GetStorage_Bool(block, "currentOutput", &output) == 0) s->output = output ? 1 : 0;
  LogicsBlock_GetStorage_WLDEC(block, "nextTime", &s->nextTime);
  return 0;
}
