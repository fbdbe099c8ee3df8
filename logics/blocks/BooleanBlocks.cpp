// The gates (AND, OR, XOR with inverted inputs and output; NOT and the Inverter), the toggle
// switch, the on/off memory, the 16-bit state text and the hand/off/auto selector. See
// BooleanBlocks.h.
#include <cstdio>
#include <cstring>

#include "Libs/BitHelper.h"
#include "Libs/Saturate.h"
#include "Libs/wString.h"
#include "logics/blocks/BlockIo.h"
#include "logics/blocks/BooleanBlocks.h"

namespace {

uint8_t Not(uint8_t v) {
  return v == 0 ? 1 : 0;
}

// ---- two-input gates ----

struct Gate {
  LogicsBlock* block;
  uint8_t* input1;
  uint8_t* input2;
  uint8_t output;
  uint8_t invertInput1;
  uint8_t invertInput2;
  uint8_t invertOutput;
};

constexpr LogicsBlockPort kGateInputs[] = {
    LOGICS_PORT(Gate, LOGICS_TYPE_BOOL, "Input1", input1),
    LOGICS_PORT(Gate, LOGICS_TYPE_BOOL, "Input2", input2),
};
constexpr LogicsBlockPort kGateOutputs[] = {LOGICS_PORT(Gate, LOGICS_TYPE_BOOL, "Output", output)};

uint8_t And(uint8_t a, uint8_t b) {
  return a == 1 && b == 1;
}
uint8_t Or(uint8_t a, uint8_t b) {
  return a == 1 || b == 1;
}
uint8_t Xor(uint8_t a, uint8_t b) {
  return a != b;
}

template <uint8_t (*Op)(uint8_t, uint8_t)>
void Gate_Work(void* state, int, double) {
  auto* s = (Gate*)state;
  uint8_t a = s->input1 ? *s->input1 : 0;
  uint8_t b = s->input2 ? *s->input2 : 0;
  if (s->invertInput1) a = Not(a);
  if (s->invertInput2) b = Not(b);
  s->output = Op(a, b) ? 1 : 0;
  if (s->invertOutput) s->output = Not(s->output);
}

template <uint8_t (*Op)(uint8_t, uint8_t)>
int Gate_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<Gate>(block, state, LogicsIo_Lookup<kGateOutputs>, LogicsIo_Lookup<kGateInputs>, Gate_Work<Op>);
  if (!s) return -1;
  LogicsBlock_GetConstant_BOOL(block, "InvertInput1", &s->invertInput1);
  LogicsBlock_GetConstant_BOOL(block, "InvertInput2", &s->invertInput2);
  LogicsBlock_GetConstant_BOOL(block, "InvertOutput", &s->invertOutput);
  return 0;
}

// ---- NOT and the Inverter: they differ only for an unlinked input ----

struct Invert {
  LogicsBlock* block;
  uint8_t* input;
  uint8_t output;
};

constexpr LogicsBlockPort kInvertInputs[] = {LOGICS_PORT(Invert, LOGICS_TYPE_BOOL, "Input", input)};
constexpr LogicsBlockPort kInvertOutputs[] = {LOGICS_PORT(Invert, LOGICS_TYPE_BOOL, "Output", output)};

// NOT drops to false without an input; the Inverter keeps what it had.
template <bool kClearWhenUnlinked>
void Invert_Work(void* state, int, double) {
  auto* s = (Invert*)state;
  if (s->input)
    s->output = *s->input == 1 ? 0 : 1;
  else if (kClearWhenUnlinked)
    s->output = 0;
}

// ---- ToggleSwitch ----

struct ToggleSwitch {
  LogicsBlock* block;
  uint8_t* input;
  uint8_t output;
  uint8_t latched;
  uint8_t invertInput;   // read, not applied (see the note in Initialize)
  uint8_t invertOutput;  // read, not applied
  double deadline;       // 0 = none
  double minTime;
};

constexpr LogicsBlockPort kToggleInputs[] = {LOGICS_PORT(ToggleSwitch, LOGICS_TYPE_BOOL, "Input", input)};
constexpr LogicsBlockPort kToggleOutputs[] = {LOGICS_PORT(ToggleSwitch, LOGICS_TYPE_BOOL, "Output", output)};

// The input must stay 1 from one turn until a turn at least MinTime later to toggle once, and
// must fall back to 0 before it can toggle again.
void Logics_ToggleSwitch_Work(void* state, int, double now) {
  auto* s = (ToggleSwitch*)state;
  if (!s->input) return;
  if (s->latched) {
    if (*s->input == 0) s->latched = 0;
    return;
  }
  if (*s->input != 1) {
    s->deadline = 0;
    return;
  }
  if (s->deadline == 0) {
    s->deadline = now + s->minTime;
  } else if (now >= s->deadline) {
    s->latched = 1;
    s->output = Not(s->output == 1 ? 1 : 0);
    s->deadline = 0;
    LogicsBlock_SetStorage_Bool(s->block, "output", s->output == 1, 0);
  }
  // A deadline can only pass on a later turn, even a MinTime of 0.
  if (s->deadline != 0) LogicsBlock_RunBy(s->block, s->deadline);
}

// ---- OnOff ----

struct OnOff {
  LogicsBlock* block;
  uint8_t* on;
  uint8_t* off;
  uint8_t* trigger;
  uint8_t output;
  uint8_t edge;
  uint8_t stored;  // the value in storage: 0, 1, or 2 while not known
};

constexpr LogicsBlockPort kOnOffInputs[] = {
    LOGICS_PORT(OnOff, LOGICS_TYPE_BOOL, "On", on),
    LOGICS_PORT(OnOff, LOGICS_TYPE_BOOL, "Off", off),
    LOGICS_PORT(OnOff, LOGICS_TYPE_BOOL, "Trigger", trigger),
};
constexpr LogicsBlockPort kOnOffOutputs[] = {LOGICS_PORT(OnOff, LOGICS_TYPE_BOOL, "Output", output)};

// Only On and Off are stored. An On or Off held for months would otherwise rewrite the same
// value at every storage interval, so only a value that differs from the stored one is written.
void Store(OnOff* s, uint8_t value) {
  if (s->stored == value) return;
  if (LogicsBlock_SetStorage_Bool(s->block, "output", value == 1, 0) == 0) s->stored = value;
}

// On wins over Off, both over Trigger.
void Logics_OnOff_Work(void* state, int, double) {
  auto* s = (OnOff*)state;
  if (LogicsBlock_IsTrue(s->on)) {
    s->output = 1;
    Store(s, 1);
  } else if (LogicsBlock_IsTrue(s->off)) {
    s->output = 0;
    Store(s, 0);
  } else if (s->trigger) {
    if (*s->trigger == 1) {
      if (!s->edge) {
        s->edge = 1;
        s->output = Not(s->output == 1 ? 1 : 0);
      }
    } else {
      s->edge = 0;
    }
  }
}

// ---- 16Bitstate ----

struct Bitstate {
  LogicsBlock* block;
  uint8_t* bits[16];
  uint16_t last;
  wString output;
};

constexpr LogicsBlockPort kBitstateOutputs[] = {LOGICS_PORT(Bitstate, LOGICS_TYPE_STRING, "Output", output)};

// "Bit1" to "Bit16"; input n is bit n-1.
uint8_t Logics_16Bitstate_GetInputPtr(void* state, const char* typeName, const char* ioName, void** slot) {
  if (strcmp(typeName, LOGICS_TYPE_BOOL) != 0 || strncmp(ioName, "Bit", 3) != 0) return 0;
  unsigned n = 0;
  if (sscanf(ioName, "Bit%u", &n) != 1 || n < 1 || n > 16) return 0;
  *slot = &((Bitstate*)state)->bits[n - 1];
  return 1;
}
void Logics_16Bitstate_Work(void* state, int, double) {
  auto* s = (Bitstate*)state;
  uint16_t word = 0;
  for (uint8_t n = 0; n < 16; n++)
    if (s->bits[n]) BitHelper_SetBit16(&word, n, *s->bits[n] == 1 ? 1 : 0);
  if (word == s->last) return;
  s->last = word;
  char text[32];
  for (uint8_t n = 0; n < 16; n++) {
    text[n * 2] = BitHelper_GetBit16(word, n) ? '1' : '0';
    text[n * 2 + 1] = ',';
  }
  text[31] = '\0';
  wString_Set(&s->output, text);
}

void Logics_16Bitstate_Dispose(void* state) {
  wString_Dispose(&((Bitstate*)state)->output);
  WAllocator_Free(state);
}

// ---- Hand0Auto ----

struct Hand0Auto {
  LogicsBlock* block;
  uint8_t* handInput;
  uint8_t* offInput;
  uint8_t* autoInput;
  uint8_t* handOverride;
  uint8_t* offOverride;
  uint8_t* autoOverride;
  double* overrideValue;
  uint8_t hand;
  uint8_t off;
  uint8_t autoMode;
  uint8_t overriden;
  double value;
};

constexpr LogicsBlockPort kHand0AutoInputs[] = {
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "HandInput", handInput),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "OffInput", offInput),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "AutoInput", autoInput),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "HandOverride", handOverride),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "OffOverride", offOverride),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "AutoOverride", autoOverride),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_DEC, "OverrideValue", overrideValue),
};
constexpr LogicsBlockPort kHand0AutoOutputs[] = {
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "Hand", hand),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "Off", off),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "Auto", autoMode),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_BOOL, "Overriden", overriden),
    LOGICS_PORT(Hand0Auto, LOGICS_TYPE_DEC, "Value", value),
};

void Logics_Hand0Auto_Work(void* state, int, double) {
  auto* s = (Hand0Auto*)state;
  s->hand = s->off = s->autoMode = s->overriden = 0;
  s->value = 0;
  // Value 0 is hand, 1 off, 2 auto.
  auto select = [s](int mode, bool overriden) {
    if (mode == 0) s->hand = 1;
    else if (mode == 1) s->off = 1;
    else s->autoMode = 1;
    s->value = mode;
    s->overriden = overriden ? 1 : 0;
  };
  int64_t v = s->overrideValue ? Saturate_Cast<int64_t>(*s->overrideValue) : -1;
  if (LogicsBlock_IsTrue(s->handOverride)) select(0, true);
  else if (LogicsBlock_IsTrue(s->offOverride)) select(1, true);
  else if (LogicsBlock_IsTrue(s->autoOverride)) select(2, true);
  else if (v >= 0) {
    select(v == 0 ? 0 : v == 1 ? 1 : 2, true);
    s->value = (double)v;
  } else if (LogicsBlock_IsTrue(s->handInput)) select(0, false);
  else if (LogicsBlock_IsTrue(s->offInput)) select(1, false);
  else if (LogicsBlock_IsTrue(s->autoInput)) select(2, false);
  else {
    // Every unlinked selector counts as chosen; with all three unlinked all three are set.
    if (!s->handInput) select(0, false);
    if (!s->offInput) select(1, false);
    if (!s->autoInput) select(2, false);
    if (!s->hand && !s->off && !s->autoMode) select(2, false);
  }
}

}  // namespace

int Logics_AND_Initialize(LogicsBlock* block, void** state) {
  return Gate_Initialize<And>(block, state);
}
int Logics_OR_Initialize(LogicsBlock* block, void** state) {
  return Gate_Initialize<Or>(block, state);
}
int Logics_XOR_Initialize(LogicsBlock* block, void** state) {
  return Gate_Initialize<Xor>(block, state);
}

int Logics_NOT_Initialize(LogicsBlock* block, void** state) {
  return LogicsIo_Create<Invert>(block, state, LogicsIo_Lookup<kInvertOutputs>, LogicsIo_Lookup<kInvertInputs>, Invert_Work<true>) ? 0 : -1;
}
int Logics_Inverter_Initialize(LogicsBlock* block, void** state) {
  return LogicsIo_Create<Invert>(block, state, LogicsIo_Lookup<kInvertOutputs>, LogicsIo_Lookup<kInvertInputs>, Invert_Work<false>) ? 0 : -1;
}

int Logics_ToggleSwitch_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<ToggleSwitch>(block, state, LogicsIo_Lookup<kToggleOutputs>,
                                          LogicsIo_Lookup<kToggleInputs>, Logics_ToggleSwitch_Work);
  if (!s) return -1;
  s->minTime = 0.1;
  LogicsBlock_GetConstant_WLDEC(block, "MinTime", &s->minTime);
  // Documents carry these two keys; the toggling has never applied them, and stored outputs
  // and existing applications depend on that.
  LogicsBlock_GetConstant_BOOL(block, "InvertInput", &s->invertInput);
  LogicsBlock_GetConstant_BOOL(block, "InvertOutput", &s->invertOutput);
  uint8_t stored = 0;
  if (LogicsBlock_GetStorage_Bool(block, "output", &stored) == 0) s->output = stored ? 1 : 0;
  return 0;
}

int Logics_OnOff_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<OnOff>(block, state, LogicsIo_Lookup<kOnOffOutputs>, LogicsIo_Lookup<kOnOffInputs>,
                                   Logics_OnOff_Work);
  if (!s) return -1;
  uint8_t stored = 0;
  s->stored = 2;
  if (LogicsBlock_GetStorage_Bool(block, "output", &stored) == 0) s->output = s->stored = stored ? 1 : 0;
  return 0;
}

int Logics_16Bitstate_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<Bitstate>(block, state, LogicsIo_Lookup<kBitstateOutputs>, Logics_16Bitstate_GetInputPtr,
                                      Logics_16Bitstate_Work, Logics_16Bitstate_Dispose);
  if (!s) return -1;
  if (wString_Initialize(&s->output, 32) != 0 || wString_Set(&s->output, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") != 0) {
    Logics_16Bitstate_Dispose(s);
    *state = nullptr;
    return -1;
  }
  return 0;
}

int Logics_Hand0Auto_Initialize(LogicsBlock* block, void** state) {
  return LogicsIo_Create<Hand0Auto>(block, state, LogicsIo_Lookup<kHand0AutoOutputs>, LogicsIo_Lookup<kHand0AutoInputs>,
                                    Logics_Hand0Auto_Work)
             ? 0
             : -1;
}
