// The dimmer: a level between an off value and a minimum to maximum range, driven by a single
// push button (short press toggles after a release window, a held press fades and reverses at
// each end after a dwell), by separate toggle, up and down inputs, and by set, hold and
// temporary inputs that take a value from Input. Nothing is stored. See BooleanBlocks.h.
#include <cmath>

#include "logics/blocks/BlockIo.h"
#include "logics/blocks/BooleanBlocks.h"

namespace {

// An input pointer is null while its port is unlinked; Work tests each one before use, so the
// helpers that take an input may read it directly.
struct Dimmer {
  LogicsBlock* block;
  uint8_t* push;
  uint8_t* toogle;
  uint8_t* up;
  uint8_t* down;
  uint8_t* setMax;
  uint8_t* setMin;
  uint8_t* setLast;
  uint8_t* setOff;
  uint8_t* setInput;
  uint8_t* holdInput;
  uint8_t* tempInput;
  double* input;
  double* maxInput;
  double* minInput;
  double* speedInput;
  double output;  // the level
  // Seconds left of whichever wait the push button is in: the press, the dwell at an end or the
  // release window.
  double delayOutput;
  uint8_t active;
  uint8_t atMax;
  uint8_t atMin;
  // configured
  double maxValue;
  double minValue;
  double offValue;
  double speed;
  double delay;
  // this turn
  double max;
  double min;
  double off;
  double rate;  // Speed: seconds for a sweep from Min to Max
  double turnDelay;
  // state
  double last;            // the level an on-toggle returns to
  uint8_t fadingUp;       // down at start
  double pressDeadline;   // 0 = none
  double releaseDeadline;
  double dwellDeadline;
  double lastFade;        // 0 = none
  uint8_t toogleEdge;
  uint8_t upEdge;
  uint8_t downEdge;
  uint8_t setInputEdge;
  uint8_t tempActive;
};

constexpr LogicsBlockPort kDimmerInputs[] = {
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "Push", push),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "Toogle", toogle),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "Up", up),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "Down", down),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "SetMax", setMax),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "SetMin", setMin),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "SetLast", setLast),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "SetOff", setOff),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "SetInput", setInput),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "HoldInput", holdInput),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "TempInput", tempInput),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_DEC, "Input", input),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_DEC, "MaxValue", maxInput),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_DEC, "MinValue", minInput),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_DEC, "Speed", speedInput),
};
constexpr LogicsBlockPort kDimmerOutputs[] = {
    LOGICS_PORT(Dimmer, LOGICS_TYPE_DEC, "Output", output),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_DEC, "Delay", delayOutput),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "Active", active),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "AtMax", atMax),
    LOGICS_PORT(Dimmer, LOGICS_TYPE_BOOL, "AtMin", atMin),
};

// Moves the level at (Max - Min) / Speed per second since the last fade; the first fade after
// the fade time was cleared only records the time.
void Logics_Dimmer_Fade(Dimmer* s, bool up, double now) {
  // With Max 100, Min 10 and Speed 5 the level moves 18 per second, so a turn 0.1 s after the last
  // one moves it 1.8. The result may pass an end; Work limits it afterwards.
  if (s->lastFade > 0) {
    double step = (s->max - s->min) / s->rate * (now - s->lastFade);
    s->output += up ? step : -step;
  }
  s->lastFade = now;
}

void Logics_Dimmer_Toggle(Dimmer* s) {
  if (s->output > s->off) {
    s->last = s->output;
    s->output = s->off;
  } else {
    s->output = s->last;
  }
}

// One end of a held press: fade towards it, then dwell Delay before turning round.
void Logics_Dimmer_HoldEnd(Dimmer* s, bool up, double now) {
  // The limits here are Min and Max, not Off, so a held press turns round at Min.
  bool short_of_end = up ? s->output < s->max : s->output > s->min;
  if (short_of_end) {
    Logics_Dimmer_Fade(s, up, now);
    s->dwellDeadline = 0;
    return;
  }
  if (s->dwellDeadline == 0) s->dwellDeadline = now + s->turnDelay;
  if (now >= s->dwellDeadline) {
    s->delayOutput = 0;
    // Without this the first fade back would count the whole dwell as fading time: at 18 per
    // second, a dwell of 1 s would make the level jump by 18.
    s->lastFade = 0;
    s->fadingUp = up ? 0 : 1;
  } else {
    s->delayOutput = s->dwellDeadline - now;
  }
}

// With Delay 1, a press at 10.0 released at 10.4 opens a window until 10.9, and the first turn
// from then on toggles. Held instead, it starts fading at 11.0. The toggle has to wait because a
// second press inside the window means something else.
void Logics_Dimmer_WorkPush(Dimmer* s, double now) {
  if (*s->push == 1) {
    // A press inside the release window cancels the pending toggle and reverses the fade
    // direction, then is timed as a new press.
    if (s->releaseDeadline != 0) {
      s->releaseDeadline = 0;
      s->fadingUp = s->fadingUp ? 0 : 1;
    }
    if (s->pressDeadline == 0) {
      s->pressDeadline = now + s->turnDelay;
      s->dwellDeadline = 0;
      s->lastFade = 0;
      return;
    }
    if (now < s->pressDeadline) {
      s->delayOutput = s->pressDeadline - now;
      return;
    }
    s->delayOutput = 0;
    Logics_Dimmer_HoldEnd(s, s->fadingUp != 0, now);
    return;
  }
  if (s->releaseDeadline == 0) {
    // Only a release before the press deadline counts as short; a later one just ends the fade.
    // The window is half of Delay.
    if (s->pressDeadline != 0 && s->pressDeadline > now) s->releaseDeadline = now + s->turnDelay / 2;
    s->delayOutput = 0;
  } else if (now >= s->releaseDeadline) {
    s->releaseDeadline = 0;
    Logics_Dimmer_Toggle(s);
  } else {
    s->delayOutput = s->releaseDeadline - now;
  }
  // Cleared on every released turn, so the next press starts its own wait.
  s->pressDeadline = 0;
}

// True on the turn the input becomes true; the flag follows the input.
bool Rising(const uint8_t* input, uint8_t& edge) {
  bool on = *input == 1;
  bool rising = on && !edge;
  edge = on ? 1 : 0;
  return rising;
}

void Logics_Dimmer_WorkToggle(Dimmer* s) {
  if (Rising(s->toogle, s->toogleEdge)) Logics_Dimmer_Toggle(s);
}

void Logics_Dimmer_WorkFadeInput(Dimmer* s, const uint8_t* input, uint8_t& edge, bool up, double now) {
  if (*input != 1) {
    edge = 0;
    return;
  }
  // A new press must not count the time since an earlier fade. The fade time is shared by Push, Up
  // and Down: while Up and Down are both held, Up moves the level first and Down then finds no
  // time elapsed.
  if (!edge) s->lastFade = 0;
  edge = 1;
  Logics_Dimmer_Fade(s, up, now);
}

void Logics_Dimmer_WorkUp(Dimmer* s, double now) {
  Logics_Dimmer_WorkFadeInput(s, s->up, s->upEdge, true, now);
}
void Logics_Dimmer_WorkDown(Dimmer* s, double now) {
  Logics_Dimmer_WorkFadeInput(s, s->down, s->downEdge, false, now);
}
void Logics_Dimmer_WorkSetMax(Dimmer* s) {
  if (*s->setMax == 1) s->output = s->max;
}
void Logics_Dimmer_WorkSetMin(Dimmer* s) {
  if (*s->setMin == 1) s->output = s->min;
}
void Logics_Dimmer_WorkSetLast(Dimmer* s) {
  if (*s->setLast == 1) s->output = s->last;
}
void Logics_Dimmer_WorkSetOff(Dimmer* s) {
  if (*s->setOff == 1) s->output = s->off;
}
void Logics_Dimmer_WorkSetInput(Dimmer* s) {
  // Rising runs first, so the edge is used up even when Input is unlinked.
  if (Rising(s->setInput, s->setInputEdge) && s->input) s->output = *s->input;
}
void Logics_Dimmer_WorkHoldInput(Dimmer* s) {
  if (*s->holdInput == 1 && s->input) s->output = *s->input;
}
// Input is taken once, on the turn TempInput becomes true, not followed as HoldInput does. A level
// of 70 goes into last before Input replaces it; when TempInput ends, the level becomes whatever
// last holds by then.
void Logics_Dimmer_WorkTempInput(Dimmer* s) {
  if (!s->input) return;
  if (*s->tempInput == 1) {
    if (!s->tempActive) {
      s->tempActive = 1;
      s->last = s->output;
      s->output = *s->input;
    }
  } else if (s->tempActive) {
    s->tempActive = 0;
    s->output = s->last;
  }
}

void Logics_Dimmer_Work(void* state, int, double now) {
  auto* s = (Dimmer*)state;
  // The limits are rebuilt from the configured values every turn, so corrections made below for
  // one turn's linked inputs don't carry over.
  s->max = s->maxValue;
  s->min = s->minValue;
  s->off = s->offValue;
  s->rate = s->speed;
  s->turnDelay = s->delay;
  // This uses the configured MinValue, before a linked one replaces it, so an on-toggle has a
  // level to return to from the first turn.
  if (s->min > s->last) s->last = s->min;
  if (s->maxInput) s->max = *s->maxInput;
  if (s->minInput) s->min = *s->minInput;
  if (s->speedInput) s->rate = *s->speedInput;
  // Min is raised to Off before Max is raised to Min, which gives Off <= Min <= Max. Off 20, Min
  // 10 and Max 15 become 20, 20 and 20.
  if (s->off > s->min) s->min = s->off;
  if (s->min > s->max) s->max = s->min;

  // The order sets priority: a later input overwrites the level of an earlier one, so SetOff beats
  // SetMax and HoldInput beats both.
  if (s->push) Logics_Dimmer_WorkPush(s, now);
  if (s->toogle) Logics_Dimmer_WorkToggle(s);
  if (s->up) Logics_Dimmer_WorkUp(s, now);
  if (s->down) Logics_Dimmer_WorkDown(s, now);
  if (s->setMax) Logics_Dimmer_WorkSetMax(s);
  if (s->setMin) Logics_Dimmer_WorkSetMin(s);
  if (s->setLast) Logics_Dimmer_WorkSetLast(s);
  if (s->setOff) Logics_Dimmer_WorkSetOff(s);
  if (s->setInput) Logics_Dimmer_WorkSetInput(s);
  if (s->holdInput) Logics_Dimmer_WorkHoldInput(s);
  if (s->tempInput) Logics_Dimmer_WorkTempInput(s);

  // NaN fails every comparison below and would pass the limits unnoticed, then persist through
  // later fades.
  if (std::isnan(s->output)) s->output = 0;
  // A level between Off and Min goes up to Min, so 8.2 becomes 10 with Min 10, while Off itself is
  // kept as a valid level.
  if (s->output > s->max) s->output = s->max;
  else if (s->output < s->off) s->output = s->off;
  else if (s->output != s->off && s->output < s->min) s->output = s->min;
  // Exact comparison works because the limiting above assigns the bounds themselves.
  s->atMax = s->output == s->max;
  s->atMin = s->output == s->min;
  s->active = s->output != s->off;
}

}  // namespace

int Logics_Dimmer_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<Dimmer>(block, state, LogicsIo_Lookup<kDimmerOutputs>, LogicsIo_Lookup<kDimmerInputs>,
                                    Logics_Dimmer_Work);
  if (!s) return -1;
  // Defaults go in before the constants are read, so that a configured value replaces them.
  s->maxValue = 100;
  s->minValue = 10;
  s->offValue = 0;
  s->speed = 5;
  s->delay = 1;
  LogicsBlock_GetConstant_WLDEC(block, "MaxValue", &s->maxValue);
  LogicsBlock_GetConstant_WLDEC(block, "MinValue", &s->minValue);
  LogicsBlock_GetConstant_WLDEC(block, "OffValue", &s->offValue);
  LogicsBlock_GetConstant_WLDEC(block, "Speed", &s->speed);
  LogicsBlock_GetConstant_WLDEC(block, "Delay", &s->delay);
  // A Delay of 0 makes a held press fade from the next turn, and no release then counts as short.
  if (s->delay < 0) s->delay = 0;
  return 0;
}
