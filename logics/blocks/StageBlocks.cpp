// MultiStage and IncreaseDecrease. See StageBlocks.h.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "logics/blocks/BlockIo.h"
#include "logics/blocks/StageBlocks.h"

namespace {

// ---- MultiStage ----

constexpr int kStages = 8;

struct MultiStage {
  LogicsBlock* block;
  uint8_t* enabled;
  uint8_t* pause;
  uint8_t* nextStage;
  uint8_t* inhibit;
  double* forceStage;
  double* stageTimeInputs[kStages];
  uint8_t active;
  double currentStage;
  double timeToNext;
  uint8_t stages[kStages];
  double delay;
  double stageTimes[kStages];
  int32_t index;          // 0 to 7, or -1 for none
  double stageEnd;        // monotonic seconds, 0 = not started
  double delayEnd;        // 0 = no delay running
  double pausedAt;        // the last paused turn, 0 = not paused
  uint8_t nextMemory;
  uint8_t timeLinked;     // some block reads TimeToNext, which counts down on every turn
};

constexpr LogicsBlockPort kMultiStageInputs[] = {
    LOGICS_PORT(MultiStage, LOGICS_TYPE_BOOL, "Enabled", enabled),
    LOGICS_PORT(MultiStage, LOGICS_TYPE_BOOL, "Pause", pause),
    LOGICS_PORT(MultiStage, LOGICS_TYPE_BOOL, "NextStage", nextStage),
    LOGICS_PORT(MultiStage, LOGICS_TYPE_BOOL, "Inhibit", inhibit),
    LOGICS_PORT(MultiStage, LOGICS_TYPE_DEC, "ForceStage", forceStage),
};
constexpr LogicsBlockPort kMultiStageOutputs[] = {
    LOGICS_PORT(MultiStage, LOGICS_TYPE_BOOL, "Active", active),
    LOGICS_PORT(MultiStage, LOGICS_TYPE_DEC, "CurrentStage", currentStage),
    LOGICS_PORT(MultiStage, LOGICS_TYPE_DEC, "TimeToNext", timeToNext),
};

// The stage number of "Stage%iTime" / "Stage%i", 1 to 8, or 0.
int StageNumber(const char* ioName, const char* pattern) {
  int n = 0;
  if (sscanf(ioName, pattern, &n) != 1 || n < 1 || n > kStages) return 0;
  return n;
}

uint8_t Logics_MultiStage_GetInputPtr(void* state, const char* typeName, const char* ioName, void** slot) {
  if (LogicsBlockPort_Find(kMultiStageInputs, state, typeName, ioName, slot)) return 1;
  if (strcmp(typeName, LOGICS_TYPE_DEC) != 0) return 0;
  int n = StageNumber(ioName, "Stage%iTime");
  if (!n) return 0;
  *slot = &((MultiStage*)state)->stageTimeInputs[n - 1];
  return 1;
}

uint8_t Logics_MultiStage_GetOutputPtr(void* state, const char* typeName, const char* ioName, void** address) {
  if (LogicsBlockPort_Find(kMultiStageOutputs, state, typeName, ioName, address)) {
    if (strcmp(ioName, "TimeToNext") == 0) ((MultiStage*)state)->timeLinked = 1;
    return 1;
  }
  if (strcmp(typeName, LOGICS_TYPE_BOOL) != 0) return 0;
  int n = StageNumber(ioName, "Stage%i");
  if (!n) return 0;
  *address = &((MultiStage*)state)->stages[n - 1];
  return 1;
}

void ClearStages(MultiStage* s) {
  for (uint8_t& stage : s->stages) stage = 0;
}

// Moves to the next stage whose time is not 0; eight tries without one leave no stage for the
// time of the last stage read (at least 1 s).
void Advance(MultiStage* s, double now) {
  s->delayEnd = 0;
  double t = 0;
  for (int attempt = 1; attempt <= kStages; attempt++) {
    s->index = s->stageEnd == 0 ? 0 : (s->index + 1) % kStages;
    t = s->stageTimes[s->index];
    if (attempt == kStages) {
      s->index = -1;
      break;
    }
    if (t != 0) break;
  }
  // A time that is not a number counts as too short too: a NaN end would never be reached.
  if (!(t > 0)) t = 1;
  s->stageEnd = now + t;
}

// Moves the ends of the running stage and delay by the time held.
void Hold(MultiStage* s, double held) {
  s->stageEnd += held;
  if (s->delayEnd != 0) s->delayEnd += held;
}

void Logics_MultiStage_Work(void* state, int, double now) {
  auto* s = (MultiStage*)state;
  if (s->enabled && *s->enabled == 0) {
    s->active = 0;
    s->currentStage = 0;
    s->timeToNext = 0;
    ClearStages(s);
    s->stageEnd = 0;
    s->index = 0;
    return;
  }
  bool inhibited = LogicsBlock_IsTrue(s->inhibit);
  bool paused = LogicsBlock_IsTrue(s->pause) || inhibited;
  // While paused the time left of the current stage stands still, and so does the time left of
  // a delay between stages (else the stages would run through one turn each while paused). A
  // rotation that has not started has nothing to hold and begins at stage 1 when released.
  // A pause lasts until the turn before the one that finds it over, whether or not the turns
  // between were needed (on every tick the last paused turn is that one, and this adds nothing).
  if (paused && s->stageEnd != 0) {
    if (s->pausedAt != 0) Hold(s, now - s->pausedAt);
    s->pausedAt = now;
  } else {
    if (s->pausedAt != 0 && s->pausedAt == s->block->lastWork) Hold(s, LogicsBlock_PreviousTurn(s->block, now) - s->pausedAt);
    s->pausedAt = 0;
  }
  for (int i = 0; i < kStages; i++)
    if (s->stageTimeInputs[i]) s->stageTimes[i] = *s->stageTimeInputs[i];
  if (s->forceStage) {
    double f = *s->forceStage;
    if (f >= 1 && f <= kStages) {
      for (int i = 0; i < kStages; i++) s->stages[i] = (i + 1) == f ? 1 : 0;
      s->currentStage = f;
      s->timeToNext = 0;
      return;
    }
  }
  if (s->nextStage) {
    if (*s->nextStage == 1) {
      if (!s->nextMemory) {
        s->nextMemory = 1;
        s->stageEnd = now;
      }
    } else {
      s->nextMemory = 0;
    }
  }
  if (now >= s->stageEnd) {
    if (s->stageEnd > 0 && s->delay > 0 && s->delayEnd == 0) {
      s->delayEnd = now + s->delay;  // a stage has just ended: the delay between stages
      ClearStages(s);
    } else if (s->stageEnd == 0 || s->delay == 0 || now >= s->delayEnd) {
      Advance(s, now);
    }
  }
  if (s->index < 0) {
    s->currentStage = 0;
    s->timeToNext = 0;
  } else {
    s->currentStage = s->index + 1;
    s->timeToNext = s->delay + (s->stageEnd - now);
  }
  // A pause holds everything; a rotation started while paused holds from the next turn on.
  if (paused) {
    if (s->pausedAt == 0 && s->stageEnd != 0) LogicsBlock_RunBy(s->block, now);
  } else {
    LogicsBlock_RunBy(s->block, s->timeLinked ? now : s->delayEnd != 0 ? s->delayEnd : s->stageEnd);
  }
  if (inhibited) {
    s->active = 0;
    s->currentStage = 0;
    ClearStages(s);
    return;
  }
  if (s->delayEnd == 0)
    for (int i = 0; i < kStages; i++) s->stages[i] = i == s->index ? 1 : 0;
  s->active = 1;
}

// ---- IncreaseDecrease ----

struct IncreaseDecrease {
  LogicsBlock* block;
  double* input;
  uint8_t* disable;
  double position;
  uint8_t increase;
  uint8_t decrease;
  double startup;
  double strokeTime;
  double maximum;
  double minimum;
  double edges;
  double deadZone;
  double lastTime;    // monotonic seconds, 0 = none
  uint8_t moving;
  double startupEnd;  // 0 = not begun, -1 = done
  uint8_t startupLinked;  // some block reads Startup, which counts down on every turn
};

constexpr LogicsBlockPort kIncreaseDecreaseInputs[] = {
    LOGICS_PORT(IncreaseDecrease, LOGICS_TYPE_DEC, "Input", input),
    LOGICS_PORT(IncreaseDecrease, LOGICS_TYPE_BOOL, "Disable", disable),
};
constexpr LogicsBlockPort kIncreaseDecreaseOutputs[] = {
    LOGICS_PORT(IncreaseDecrease, LOGICS_TYPE_DEC, "Position", position),
    LOGICS_PORT(IncreaseDecrease, LOGICS_TYPE_BOOL, "Increase", increase),
    LOGICS_PORT(IncreaseDecrease, LOGICS_TYPE_BOOL, "Decrease", decrease),
    LOGICS_PORT(IncreaseDecrease, LOGICS_TYPE_DEC, "Startup", startup),
};

uint8_t Logics_IncreaseDecrease_GetOutput(void* state, const char* typeName, const char* ioName, void** address) {
  uint8_t r = LogicsIo_Lookup<kIncreaseDecreaseOutputs>(state, typeName, ioName, address);
  if (r && strcmp(ioName, "Startup") == 0) ((IncreaseDecrease*)state)->startupLinked = 1;
  return r;
}

// The model moves on every turn while it moves, so it then needs every tick; a step is measured
// from the turn before, as a turn on every tick has it: a time the last turn kept stands for
// the turn before this one.
void Logics_IncreaseDecrease_Work(void* state, int, double now) {
  auto* s = (IncreaseDecrease*)state;
  if (s->lastTime != 0 && s->lastTime == s->block->lastWork) s->lastTime = LogicsBlock_PreviousTurn(s->block, now);
  s->increase = 0;
  s->decrease = 0;
  if (LogicsBlock_IsTrue(s->disable)) {
    s->lastTime = now;  // the model stands still; the next enabled turn counts from here
    return;
  }
  if (s->startupEnd == 0) {
    s->startupEnd = now + s->strokeTime;
    s->startup = s->strokeTime;
    LogicsBlock_RunBy(s->block, now);  // the stroke drives from the next turn on
    return;
  }
  if (s->startupEnd > 0) {
    // One full stroke closed, so that the model starts from a known end position.
    if (s->startupEnd > now) {
      s->position = 0;
      s->decrease = 1;
      s->startup = s->startupEnd - now;
      LogicsBlock_RunBy(s->block, s->startupLinked ? now : s->startupEnd);
      return;
    }
    s->startupEnd = -1;
    s->startup = 0;
  }
  if (!s->input) return;
  // A demand that is not a number would drive the model past its ends: the model stands still
  // instead, as while disabled.
  if (std::isnan(*s->input)) {
    s->lastTime = now;
    return;
  }
  if (s->lastTime == 0) {
    s->lastTime = now;
    LogicsBlock_RunBy(s->block, now);  // the model moves from the next turn on
    return;
  }
  double target = *s->input;
  if (target < s->minimum) target = s->minimum;
  else if (target > s->maximum) target = s->maximum;
  // A move starts only beyond the dead zone and then runs until the model reaches the demand.
  if (s->moving || std::fabs(s->position - target) > s->deadZone) {
    s->moving = 1;
    LogicsBlock_RunBy(s->block, now);
    double step = (s->maximum - s->minimum) / s->strokeTime * (now - s->lastTime);
    if (target > s->position) {
      s->increase = 1;
      s->position += step;
      if (s->position >= target) s->position = target, s->moving = 0;
    } else {
      s->decrease = 1;
      s->position -= step;
      if (s->position <= target) s->position = target, s->moving = 0;
    }
  }
  // A demand at either end keeps the actuator driven against its end stop.
  if (target < s->minimum + s->edges) s->decrease = 1;
  else if (target > s->maximum - s->edges) s->increase = 1;
  s->lastTime = now;
}

}  // namespace

int Logics_MultiStage_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<MultiStage>(block, state, Logics_MultiStage_GetOutputPtr, Logics_MultiStage_GetInputPtr,
                                        Logics_MultiStage_Work);
  if (!s) return -1;
  s->delay = 1;
  LogicsBlock_GetConstant_WLDEC(block, "Delay", &s->delay);
  for (int i = 0; i < kStages; i++) {
    char key[16];
    snprintf(key, sizeof(key), "Stage%iTime", i + 1);
    s->stageTimes[i] = 10;
    LogicsBlock_GetConstant_WLDEC(block, key, &s->stageTimes[i]);
  }
  return 0;
}

int Logics_IncreaseDecrease_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<IncreaseDecrease>(block, state, Logics_IncreaseDecrease_GetOutput,
                                              LogicsIo_Lookup<kIncreaseDecreaseInputs>, Logics_IncreaseDecrease_Work);
  if (!s) return -1;
  s->strokeTime = 120;
  s->maximum = 100;
  s->minimum = 0;
  s->edges = 0.2;
  s->deadZone = 0.2;
  LogicsBlock_GetConstant_WLDEC(block, "Time", &s->strokeTime);
  LogicsBlock_GetConstant_WLDEC(block, "Max", &s->maximum);
  LogicsBlock_GetConstant_WLDEC(block, "Min", &s->minimum);
  LogicsBlock_GetConstant_WLDEC(block, "Edges", &s->edges);
  LogicsBlock_GetConstant_WLDEC(block, "DeadZone", &s->deadZone);
  if (s->strokeTime == 0) s->strokeTime = 120;
  if (s->deadZone < 0) s->deadZone = 0.2;
  return 0;
}
