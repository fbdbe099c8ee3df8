// The Timer: seven timer functions over one trigger (the Enabled input, true while unlinked),
// with a Toggle edge that stops an active timer or triggers an idle one, and a Reset read by the
// pulse, on-delay and off-delay functions. "Time" is the remaining time of the function. See
// TimerBlocks.h.
#include "logics/blocks/BlockIo.h"
#include "logics/blocks/TimerBlocks.h"

namespace {

struct Timer {
  LogicsBlock* block;
  uint8_t* enabled;
  uint8_t* reset;
  uint8_t* toggle;
  double* timeInput;
  uint8_t active;
  double time;  // remaining
  uint32_t type;
  double duration;
  uint8_t running;
  uint8_t resetLatch;
  uint8_t edge;
  uint8_t toggleMemory;
  double start;  // monotonic seconds, 0 = none
  uint8_t held;        // the trigger was true on the last turn (the off-delay's start)
  uint8_t timeLinked;  // some block reads "Time", which counts down on every turn while timing
};

constexpr LogicsBlockPort kTimerInputs[] = {
    LOGICS_PORT(Timer, LOGICS_TYPE_BOOL, "Enabled", enabled),
    LOGICS_PORT(Timer, LOGICS_TYPE_BOOL, "Reset", reset),
    LOGICS_PORT(Timer, LOGICS_TYPE_BOOL, "Toggle", toggle),
    LOGICS_PORT(Timer, LOGICS_TYPE_DEC, "Time", timeInput),
};
constexpr LogicsBlockPort kTimerOutputs[] = {
    LOGICS_PORT(Timer, LOGICS_TYPE_BOOL, "Active", active),
    LOGICS_PORT(Timer, LOGICS_TYPE_DEC, "Time", time),
};

double Remaining(const Timer* s, double now) {
  return s->duration - (now - s->start);
}

void Stop(Timer* s, uint8_t latch) {
  s->active = 0;
  s->time = s->duration;
  s->start = 0;
  s->running = 0;
  if (latch) s->resetLatch = 1;
}

// Type 1: a pulse of duration seconds on a rising trigger; a new edge within it restarts it.
void Logics_Timer_Internal_Work_RetrigPulse(Timer* s, uint8_t trigger, double now) {
  bool reset = LogicsBlock_IsTrue(s->reset);
  if (s->running) {
    if (reset) {
      Stop(s, 1);
    } else if (now > s->start + s->duration) {
      s->active = 0;
      s->time = 0;
      s->start = 0;
      if (!trigger) s->running = 0;  // a trigger held past the pulse holds the timer until it falls
    } else {
      if (trigger && !s->edge) {
        s->start = now;
        s->active = 1;
        s->resetLatch = 0;
        s->edge = 1;
      }
      if (!trigger) s->edge = 0;
      s->time = Remaining(s, now);
    }
    return;
  }
  if (reset && s->resetLatch) return;
  if (trigger) {
    if (s->resetLatch) return;
    s->start = now;
    s->active = 1;
    s->time = s->duration;
    s->running = 1;
  } else {
    s->active = 0;
    s->time = s->duration;
    s->resetLatch = 0;
  }
}

// Types 2 and 3: Active once the trigger has been true for duration seconds; type 2 cancels when
// the trigger falls, type 3 completes and stays on until Reset or a Toggle edge.
void Logics_Timer_Internal_Work_OnDelay(Timer* s, uint8_t trigger, double now) {
  if (s->running) {
    if (LogicsBlock_IsTrue(s->reset)) {
      Stop(s, 0);
    } else if (!trigger && s->type == 2) {
      s->start = 0;
      s->active = 0;
      s->time = 0;
      s->running = 0;
    } else if (now > s->start + s->duration) {
      s->active = 1;
      s->time = 0;
    } else {
      s->time = Remaining(s, now);
    }
    return;
  }
  s->active = 0;
  s->time = s->duration;
  if (trigger) {
    s->start = now;
    s->running = 1;
  }
}

// Type 4: Active while the trigger is true and for duration seconds after it falls, counted
// from the last turn on which it still held.
void Logics_Timer_Internal_Work_OffDelay(Timer* s, uint8_t trigger, double now) {
  if (!trigger && s->held && s->running) s->start = LogicsBlock_PreviousTurn(s->block, now);
  s->held = trigger;
  if (LogicsBlock_IsTrue(s->reset)) {
    Stop(s, 0);
    return;
  }
  if (!s->running || trigger) {
    s->active = trigger ? 1 : 0;
    s->time = s->duration;
    if (trigger) {
      s->start = now;
      s->running = 1;
    }
    return;
  }
  if (now >= s->start + s->duration) {
    s->active = 0;
    s->time = 0;
  } else {
    s->time = Remaining(s, now);
  }
}

// Type 5: Active follows a rising trigger at once and stays on at least duration seconds.
void Logics_Timer_Internal_Work_MinOn(Timer* s, uint8_t trigger, double now) {
  if (s->running) {
    bool over = now >= s->start + s->duration;
    s->time = over ? 0 : Remaining(s, now);
    if (!trigger && over) {
      s->active = 0;
      s->running = 0;
    }
    return;
  }
  s->active = trigger ? 1 : 0;
  s->time = s->duration;
  if (trigger) {
    s->start = now;
    s->running = 1;
  }
}

// Type 6: Active follows the trigger, but stays off at least duration seconds once it falls.
void Logics_Timer_Internal_Work_MinOff(Timer* s, uint8_t trigger, double now) {
  if (s->running && s->start > 0) {
    if (now >= s->start + s->duration) {
      s->start = 0;
      s->time = s->duration;
      s->active = trigger ? 1 : 0;
      if (!trigger) s->running = 0;
    } else {
      s->active = 0;
      s->time = Remaining(s, now);
    }
    return;
  }
  s->time = s->duration;
  if (s->running) {
    s->active = trigger ? 1 : 0;
    if (!trigger) s->start = now;  // the off hold begins
    return;
  }
  s->active = trigger ? 1 : 0;
  if (trigger) {
    s->start = 0;
    s->running = 1;
  }
}

// Type 7: Active follows a rising trigger but falls after duration seconds even if it stays true.
void Logics_Timer_Internal_Work_MaxOn(Timer* s, uint8_t trigger, double now) {
  if (s->running) {
    if (!trigger) {
      s->active = 0;
      s->time = 0;
      s->running = 0;
    } else if (now >= s->start + s->duration) {
      s->active = 0;
      s->time = 0;
    } else {
      s->time = Remaining(s, now);
    }
    return;
  }
  s->active = trigger ? 1 : 0;
  if (trigger) {
    s->start = now;
    s->time = s->duration;
    s->running = 1;
  }
}

// Whether the function is timing: its outputs change at start + duration with unchanged inputs,
// and "Time" counts down until then.
bool Timing(const Timer* s, uint8_t trigger, double now) {
  if (!s->running) return false;
  double end = s->start + s->duration;
  switch (s->type) {
    case 1: return s->start != 0;
    case 2:
    case 3: return !s->active;
    case 4: return !trigger && now < end;
    case 5: return now < end;
    case 6: return s->start > 0;
    case 7: return trigger && now < end;
    default: return false;
  }
}

void Logics_Timer_Work(void* state, int, double now) {
  auto* s = (Timer*)state;
  uint8_t trigger = s->enabled ? (*s->enabled == 1) : 1;
  if (s->timeInput) s->duration = *s->timeInput;
  if (s->toggle) {
    if (*s->toggle == 1) {
      if (!s->toggleMemory) {
        s->toggleMemory = 1;
        if (s->active == 1) {
          s->active = 0;
          s->time = 0;
          s->running = 0;
          s->resetLatch = 0;
          s->edge = 0;
          s->start = 0;
          if (trigger) LogicsBlock_RunBy(s->block, now);  // the next turn starts it again
          return;
        }
        trigger = 1;
      }
    } else {
      s->toggleMemory = 0;
    }
  }
  switch (s->type) {
    case 1: Logics_Timer_Internal_Work_RetrigPulse(s, trigger, now); break;
    case 2:
    case 3: Logics_Timer_Internal_Work_OnDelay(s, trigger, now); break;
    case 4: Logics_Timer_Internal_Work_OffDelay(s, trigger, now); break;
    case 5: Logics_Timer_Internal_Work_MinOn(s, trigger, now); break;
    case 6: Logics_Timer_Internal_Work_MinOff(s, trigger, now); break;
    case 7: Logics_Timer_Internal_Work_MaxOn(s, trigger, now); break;
    default: break;
  }
  if (Timing(s, trigger, now)) LogicsBlock_RunBy(s->block, s->timeLinked ? now : s->start + s->duration);
  // Stopped (by Reset or Toggle) while the trigger holds: the next turn starts it again.
  uint8_t held = s->enabled ? (*s->enabled == 1) : 1;
  if (!s->running && held && (s->type != 1 || !s->resetLatch)) LogicsBlock_RunBy(s->block, now);
  // Started while Reset holds: the next turn stops it again.
  if (s->running && s->type <= 4 && LogicsBlock_IsTrue(s->reset)) LogicsBlock_RunBy(s->block, now);
}

}  // namespace

int Logics_Timer_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<Timer>(block, state, LogicsIo_LookupCountdown<kTimerOutputs, Timer, &Timer::timeLinked>,
                                   LogicsIo_Lookup<kTimerInputs>, Logics_Timer_Work);
  if (!s) return -1;
  s->type = 1;
  s->duration = 1;
  LogicsBlock_GetConstant_ENUM(block, "Type", &s->type);
  LogicsBlock_GetConstant_WLDEC(block, "Time", &s->duration);
  return 0;
}
