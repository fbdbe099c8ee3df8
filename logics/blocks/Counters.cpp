// PulseCounter and InstantaneousCounter: counts that survive a restart through the block's
// storage key "output" (written at the storage interval, not at once, so a busy counter does
// not wear the medium). See AnalogBlocks.h.
#include "Libs/wrintf.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/AnalogBlocks.h"
#include "logics/blocks/BlockTemplate.h"

namespace {

struct PulseCounterBlock {
  LogicsBlock* block;
  uint8_t* in;
  uint8_t* reset;
  double output;
  double factor;
  double autoResetAt;
  uint8_t lastInput;

  LOGICS_INPUTS(LOGICS_PORT(PulseCounterBlock, LOGICS_TYPE_BOOL, "Input", in),
                LOGICS_PORT(PulseCounterBlock, LOGICS_TYPE_BOOL, "Reset", reset))
  LOGICS_OUTPUTS(LOGICS_PORT(PulseCounterBlock, LOGICS_TYPE_DEC, "Output", output))
  int Init(LogicsBlock* b) {
    factor = 1;
    LogicsBlock_GetConstant_WLDEC(b, "Factor", &factor);
    LogicsBlock_GetConstant_WLDEC(b, "AutoResetAt", &autoResetAt);
    wrintf("_PulseCounter->m_AutoResetAt: %2.2f\r\n", autoResetAt);
    LogicsBlock_GetStorage_WLDEC(b, "output", &output);
    return 0;
  }
  void Work(int, double) {
    if (!in) return;
    if (LogicsBlock_IsTrue(reset)) {
      // The remembered input is left alone while Reset is held.
      if (output != 0) {
        output = 0;
        LogicsBlock_SetStorage_WLDEC(block, "output", output, 0);
      }
      return;
    }
    const uint8_t x = *in;
    if (x == lastInput) return;
    lastInput = x;
    if (x != 1) return;
    output += factor;
    if (autoResetAt > 0 && output >= autoResetAt) output = 0;
    LogicsBlock_SetStorage_WLDEC(block, "output", output, 0);
  }
  void Free() {}
};

struct InstantaneousCounterBlock {
  LogicsBlock* block;
  uint8_t* enable;
  double* value;
  double* inFactor;
  uint8_t* reset;
  double output;
  double timeframe;
  double factor;
  double last;

  LOGICS_INPUTS(LOGICS_PORT(InstantaneousCounterBlock, LOGICS_TYPE_BOOL, "Enable", enable),
                LOGICS_PORT(InstantaneousCounterBlock, LOGICS_TYPE_DEC, "Value", value),
                LOGICS_PORT(InstantaneousCounterBlock, LOGICS_TYPE_DEC, "Factor", inFactor),
                LOGICS_PORT(InstantaneousCounterBlock, LOGICS_TYPE_BOOL, "Reset", reset))
  LOGICS_OUTPUTS(LOGICS_PORT(InstantaneousCounterBlock, LOGICS_TYPE_DEC, "Output", output))
  int Init(LogicsBlock* b) {
    timeframe = 3600;
    factor = 1;
    LogicsBlock_GetConstant_WLDEC(b, "Timeframe", &timeframe);
    LogicsBlock_GetConstant_WLDEC(b, "Factor", &factor);
    LogicsBlock_GetStorage_WLDEC(b, "output", &output);
    return 0;
  }
  void Work(int pulse, double now) {
    if (!value) return;
    if (last <= 0) {
      last = now;
      return;
    }
    if (inFactor) factor = *inFactor;
    // A zero Timeframe would make the total infinite or NaN for good, and a NaN cannot be
    // stored, so the stored total would freeze; such a block adds nothing.
    if ((!enable || *enable == 1) && timeframe != 0) output += factor * (*value * ((now - last) / timeframe));
    last = now;
    if (LogicsBlock_IsTrue(reset)) output = 0;
    if (pulse >= 0) LogicsBlock_SetStorage_WLDEC(block, "output", output, 0);
  }
  void Free() {}
};

}  // namespace

int Logics_PulseCounter_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<PulseCounterBlock>::Initialize(block, state);
}
int Logics_InstantaneousCounter_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<InstantaneousCounterBlock>::Initialize(block, state);
}
