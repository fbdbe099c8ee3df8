// The decimal and text selectors: Select picks Input2 over Input1; an unlinked input falls back
// to its constant. See BooleanBlocks.h.
#include <cstring>

#include "Libs/wString.h"
#include "logics/blocks/BlockIo.h"
#include "logics/blocks/BooleanBlocks.h"

namespace {

// An input pointer is null while its port is unlinked, so Work tests it before reading.
struct DecimalSelector {
  LogicsBlock* block;
  uint8_t* select;
  double* input1;
  double* input2;
  double value1;  // the constant until Input1 is linked, then its last value
  double value2;
  double output;
};

constexpr LogicsBlockPort kDecimalInputs[] = {
    LOGICS_PORT(DecimalSelector, LOGICS_TYPE_BOOL, "Select", select),
    LOGICS_PORT(DecimalSelector, LOGICS_TYPE_DEC, "Input1", input1),
    LOGICS_PORT(DecimalSelector, LOGICS_TYPE_DEC, "Input2", input2),
};
constexpr LogicsBlockPort kDecimalOutputs[] = {LOGICS_PORT(DecimalSelector, LOGICS_TYPE_DEC, "Output", output)};

void Logics_DecimalSelector_Work(void* state, int, double) {
  auto* s = (DecimalSelector*)state;
  // With Select unlinked, Output keeps its value even when the decimal inputs change.
  if (!s->select) return;
  // Both values are refreshed, not just the chosen one, so each keeps its input's latest reading
  // if that link goes away. With Input1 at 3 and Input2 at 8, a Select of 0 gives 3.
  if (s->input1) s->value1 = *s->input1;
  if (s->input2) s->value2 = *s->input2;
  s->output = *s->select != 0 ? s->value2 : s->value1;
}

// The inputs point to texts held elsewhere; output and the two constants belong to this block.
struct StringSelector {
  LogicsBlock* block;
  uint8_t* select;
  wString* input1;
  wString* input2;
  wString output;
  wString constant1;
  wString constant2;
};

constexpr LogicsBlockPort kStringInputs[] = {
    LOGICS_PORT(StringSelector, LOGICS_TYPE_BOOL, "Select", select),
    LOGICS_PORT(StringSelector, LOGICS_TYPE_STRING, "Input1", input1),
    LOGICS_PORT(StringSelector, LOGICS_TYPE_STRING, "Input2", input2),
};
constexpr LogicsBlockPort kStringOutputs[] = {LOGICS_PORT(StringSelector, LOGICS_TYPE_STRING, "Output", output)};

void Logics_StringSelector_Work(void* state, int, double) {
  auto* s = (StringSelector*)state;
  if (!s->select) return;
  // Only a Select of exactly 1 takes the second side.
  const wString* chosen = *s->select == 1 ? (s->input2 ? s->input2 : &s->constant2)
                                          : (s->input1 ? s->input1 : &s->constant1);
  // Unchanged text is not written again. Lengths are compared first, so memcmp stays within both
  // buffers, and two empty texts match without either pointer being read.
  if (chosen->length == s->output.length && (chosen->length == 0 || memcmp(chosen->str, s->output.str, chosen->length) == 0))
    return;
  wString_SetBuffer(&s->output, chosen->str, chosen->length);
}

// This can run before all three strings are set up, because Initialize calls it after whichever
// step fails. It also frees the struct itself, so the state must not be used afterwards.
void Logics_StringSelector_Dispose(void* state) {
  auto* s = (StringSelector*)state;
  wString_Dispose(&s->output);
  wString_Dispose(&s->constant1);
  wString_Dispose(&s->constant2);
  WAllocator_Free(s);
}

}  // namespace

int Logics_DecimalSelector_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<DecimalSelector>(block, state, LogicsIo_Lookup<kDecimalOutputs>,
                                             LogicsIo_Lookup<kDecimalInputs>, Logics_DecimalSelector_Work);
  if (!s) return -1;
  LogicsBlock_GetConstant_WLDEC(block, "Input1", &s->value1);
  LogicsBlock_GetConstant_WLDEC(block, "Input2", &s->value2);
  return 0;
}

int Logics_StringSelector_Initialize(LogicsBlock* block, void** state) {
  auto* s = LogicsIo_Create<StringSelector>(block, state, LogicsIo_Lookup<kStringOutputs>,
                                            LogicsIo_Lookup<kStringInputs>, Logics_StringSelector_Work,
                                            Logics_StringSelector_Dispose);
  if (!s) return -1;
  const char* text1 = "";
  const char* text2 = "";
  LogicsBlock_GetConstant_STRING(block, "Input1", &text1);
  LogicsBlock_GetConstant_STRING(block, "Input2", &text2);
  // The chain stops at the first failure, and each constant is initialised before its text is set.
  if (wString_Initialize(&s->output, 16) != 0 || wString_Initialize(&s->constant1, 16) != 0 ||
      wString_Initialize(&s->constant2, 16) != 0 || wString_Set(&s->constant1, text1) != 0 ||
      wString_Set(&s->constant2, text2) != 0) {
    // This frees the state, so the caller's pointer is cleared next.
    Logics_StringSelector_Dispose(s);
    *state = nullptr;
    return -1;
  }
  return 0;
}
