// The binary sequencer (a demand in percent as a binary count over up to four stages) and the
// threshold sequencer (six stages switched by their own on and off thresholds, each held a
// minimum time, consecutive switchings spaced by a shared delay). See BooleanBlocks.h.
#include <cmath>
#include <cstdio>

#include "logics/blocks/BlockIo.h"
#include "logics/blocks/BooleanBlocks.h"

namespace {

// ---- BinarySequencer ----

struct BinarySequencer {
  LogicsBlock* block;
  double* input;
  uint8_t* disable;  // linkable, not used by the sequence
  double* stageNumber;
  uint8_t stages[4];
  double effective;
  double remaining;
  double stageCount;  // the constant StageNumber
  uint32_t type;
};

constexpr LogicsBlockPort kBinaryInputs[] = {
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_DEC, "Input", input),
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_BOOL, "Disable", disable),
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_DEC, "StageNumber", stageNumber),
};
constexpr LogicsBlockPort kBinaryOutputs[] = {
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_BOOL, "Stage1", stages[0]),
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_BOOL, "Stage2", stages[1]),
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_BOOL, "Stage3", stages[2]),
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_BOOL, "Stage4", stages[3]),
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_DEC, "Effective", effective),
    LOGICS_PORT(BinarySequencer, LOGICS_TYPE_DEC, "Remaining", remaining),
};

void Logics_BinarySequencer_Work(void* state, int, double) {
  auto* s = (BinarySequencer*)state;
  if (!s->input) return;
  double n = s->stageNumber ? *s->stageNumber : s->stageCount;
  if (!(n > 1)) {
    for (uint8_t& stage : s->stages) stage = 0;
    s->effective = 0;
    s->remaining = 0;
    return;
  }
  if (n > 4) n = 4;
  double a = *s->input;
  if (a >= 100) {
    s->stages[0] = 1;
    s->stages[1] = 1;
    if (n > 2) s->stages[2] = 1;
    if (n > 3) s->stages[3] = 1;
    s->effective = 100;
    s->remaining = 0;
    return;
  }
  double levels = std::pow(2.0, n);
  // Type 1 counts from 1 (no all-off step); the others from 0 with 2^n steps over 0..100.
  double step = s->type == 1 ? 100 / (levels - 1) : 100 / levels;
  double count = s->type == 1 ? levels - 1 : levels + 1;
  uint8_t d = 0;
  for (int i = 0; i < count; i++) {
    if (s->type == 1 || i > 0) d++;
    if (i * step <= a && a < (i + 1) * step) break;
  }
  for (int bit = 0; bit < 4; bit++) s->stages[bit] = (d >> bit) & 1;
  if (s->type == 1) {
    s->effective = d * step;
    s->remaining = s->effective - a;
  } else {
    s->effective = d * 100 / (levels - 1);
    s->remaining = a - s->effective;
  }
}

// ---- Sequencer ----

constexpr int kStages = 6;

enum class Mode : uint8_t { Inactive, Rising, Falling };

struct Sequencer {
  LogicsBlock* block;
  uint8_t* enable;
  double* input;
  uint8_t enabled;
  uint8_t stages[kStages];
  double stageCount;
  double minOn;
  double minOff;
  double delayOn;
  double delayOff;
  double on[kStages];
  double off[kStages];
  Mode mode[kStages];
  double hold[kStages];  // 0 = none
  double nextOn;
  double nextOff;
};

constexpr LogicsBlockPort kSequencerInputs[] = {
    LOGICS_PORT(Sequencer, LOGICS_TYPE_BOOL, "Enable", enable),
    LOGICS_PORT(Sequencer, LOGICS_TYPE_DEC, "Input", input),
};
constexpr LogicsBlockPort kSequencerOutputs[] = {
    LOGICS_PORT(Sequencer, LOGICS_TYPE_BOOL, "Enabled", enabled),
    LOGICS_PORT(Sequencer, LOGICS_TYPE_BOOL, "Stage1", stages[0]),
    LOGICS_PORT(Sequencer, LOGICS_TYPE_BOOL, "Stage2", stages[1]),
    LOGICS_PORT(Sequencer, LOGICS_TYPE_BOOL, "Stage3", stages[2]),
    LOGICS_PORT(Sequencer, LOGICS_TYPE_BOOL, "Stage4", stages[3]),
    LOGICS_PORT(Sequencer, LOGICS_TYPE_BOOL, "Stage5", stages[4]),
    LOGICS_PORT(Sequencer, LOGICS_TYPE_BOOL, "Stage6", stages[5]),
    LOGICS_PORT(Sequencer, LOGICS_TYPE_DEC, "StageCount", stageCount),
};

Mode Logics_Sequencer_GetMode(double on, double off) {
  if (on > off) return Mode::Rising;
  if (on < off) return Mode::Falling;
  return Mode::Inactive;
}

void Logics_Sequencer_SetState(Sequencer* s, int i, bool on, double now) {
  s->stages[i] = on ? 1 : 0;
  if (on) {
    s->hold[i] = now + s->minOn;
    s->nextOn = now + s->delayOn;
  } else {
    s->hold[i] = now + s->minOff;
    s->nextOff = now + s->delayOff;
  }
}

// Whether the input asks stage i to switch (on while it is off, off while it is on).
bool Logics_Sequencer_Wants(const Sequencer* s, int i, double v) {
  bool rising = s->mode[i] == Mode::Rising;
  if (!s->stages[i]) return rising ? v >= s->on[i] : v < s->on[i];
  return rising ? v < s->off[i] : v >= s->off[i];
}

void Logics_Sequencer_Work(void* state, int, double now) {
  auto* s = (Sequencer*)state;
  // Without Input there is no value to compare: the sequencer then counts as disabled, also
  // when Enable is linked and true.
  bool enabled = s->input && (!s->enable || *s->enable != 0);
  if (!enabled) {
    if (s->enabled) {
      for (int i = 0; i < kStages; i++) s->stages[i] = 0, s->hold[i] = 0;
      s->enabled = 0;
      s->stageCount = 0;
    }
    return;
  }
  s->enabled = 1;
  s->stageCount = 0;
  double v = *s->input;
  for (int i = 0; i < kStages; i++) {
    if (s->mode[i] == Mode::Inactive) continue;
    if (s->hold[i] > 0) {
      if (now >= s->hold[i]) {
        s->hold[i] = 0;
        LogicsBlock_RunBy(s->block, now);  // the next turn compares the stage again
      }
    } else if (Logics_Sequencer_Wants(s, i, v)) {
      if (now >= (s->stages[i] ? s->nextOff : s->nextOn)) Logics_Sequencer_SetState(s, i, !s->stages[i], now);
    }
    if (s->stages[i]) s->stageCount += 1;
  }
  // What comes due with an unchanged input: a hold's end, a switch that waits for its delay.
  for (int i = 0; i < kStages; i++) {
    if (s->mode[i] == Mode::Inactive) continue;
    if (s->hold[i] > 0) LogicsBlock_RunBy(s->block, s->hold[i]);
    else if (Logics_Sequencer_Wants(s, i, v)) LogicsBlock_RunBy(s->block, s->stages[i] ? s->nextOff : s->nextOn);
  }
}

}  // namespace

int Logics_BinarySequencer_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<BinarySequencer>(block, state, LogicsIo_Lookup<kBinaryOutputs>,
                                             LogicsIo_Lookup<kBinaryInputs>, Logics_BinarySequencer_Work);
  if (!s) return -1;
  LogicsBlock_GetConstant_WLDEC(block, "StageNumber", &s->stageCount);
  LogicsBlock_GetConstant_ENUM(block, "Type", &s->type);
  return 0;
}

int Logics_Sequencer_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<Sequencer>(block, state, LogicsIo_Lookup<kSequencerOutputs>, LogicsIo_Lookup<kSequencerInputs>,
                                       Logics_Sequencer_Work);
  if (!s) return -1;
  s->minOn = 1;
  s->minOff = 1;
  s->delayOn = 2;
  s->delayOff = 1;
  LogicsBlock_GetConstant_WLDEC(block, "MinOn", &s->minOn);
  LogicsBlock_GetConstant_WLDEC(block, "MinOff", &s->minOff);
  LogicsBlock_GetConstant_WLDEC(block, "StageDelayOn", &s->delayOn);
  LogicsBlock_GetConstant_WLDEC(block, "StageDelayOff", &s->delayOff);
  for (int i = 0; i < kStages; i++) {
    char key[16];
    snprintf(key, sizeof(key), "Stage%i_ON", i + 1);
    LogicsBlock_GetConstant_WLDEC(block, key, &s->on[i]);
    snprintf(key, sizeof(key), "Stage%i_OFF", i + 1);
    LogicsBlock_GetConstant_WLDEC(block, key, &s->off[i]);
    s->mode[i] = Logics_Sequencer_GetMode(s->on[i], s->off[i]);
  }
  return 0;
}
