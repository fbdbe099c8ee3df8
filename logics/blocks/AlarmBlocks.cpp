// BinaryAlarm, Alarm, AnalogAlarm and MoldRisk: see AlarmBlocks.h. A linked input whose name is
// also a constant replaces that constant either for the turn (BinaryAlarm) or for good (the
// others: the last linked value stays after the link is gone).
#include <cmath>
#include <cstring>

#include "Libs/wString.h"
#include "Libs/wrintf.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/AlarmBlocks.h"
#include "logics/blocks/BlockTemplate.h"

namespace {

// Counts the rising edges of Input within windows of LatchTime seconds; LatchCount of them in
// one window latch the alarm until Reset.
struct BinaryAlarmBlock {
  LogicsBlock* block;
  uint8_t* input;
  uint8_t* reset;
  double* latchTimeIn;
  double* latchCountIn;
  uint8_t status;
  uint8_t latch;
  double latchCounter;
  double latchTimer;
  double latchTime;
  double latchCount;
  uint8_t previous;
  double windowStart;  // 0: no window running

  LOGICS_INPUTS(LOGICS_PORT(BinaryAlarmBlock, LOGICS_TYPE_BOOL, "Input", input),
                LOGICS_PORT(BinaryAlarmBlock, LOGICS_TYPE_BOOL, "Reset", reset),
                LOGICS_PORT(BinaryAlarmBlock, LOGICS_TYPE_DEC, "LatchTime", latchTimeIn),
                LOGICS_PORT(BinaryAlarmBlock, LOGICS_TYPE_DEC, "LatchCount", latchCountIn))
  LOGICS_OUTPUTS(LOGICS_PORT(BinaryAlarmBlock, LOGICS_TYPE_BOOL, "Status", status),
                 LOGICS_PORT(BinaryAlarmBlock, LOGICS_TYPE_BOOL, "Latch", latch),
                 LOGICS_PORT(BinaryAlarmBlock, LOGICS_TYPE_DEC, "LatchCounter", latchCounter),
                 LOGICS_PORT(BinaryAlarmBlock, LOGICS_TYPE_DEC, "LatchTimer", latchTimer))
  int Init(LogicsBlock* b) {
    LogicsBlock_GetConstant_WLDEC(b, "LatchTime", &latchTime);
    LogicsBlock_GetConstant_WLDEC(b, "LatchCount", &latchCount);
    return 0;
  }
  void Work(int, double now) {
    if (LogicsBlock_IsTrue(reset)) {
      status = latch = 0;
      latchCounter = latchTimer = 0;
      windowStart = 0;
      return;
    }
    if (!input) return;
    const uint8_t v = *input;
    const double T = latchTimeIn ? *latchTimeIn : latchTime;
    const double N = latchCountIn ? *latchCountIn : latchCount;
    if (latch) {
      status = 1;
      latchTimer = T;
      latchCounter = N + 1;
      return;
    }
    if (T > 0 && (windowStart == 0 || now >= windowStart + T)) {
      // A new window: this turn's input is not looked at, so Status keeps its value until the
      // next turn looks at it.
      windowStart = now;
      latchCounter = 0;
      LogicsBlock_RunBy(block, now);
    } else {
      if (v != previous) {
        if (v == 1) {
          latchCounter += 1;
          if (latchCounter >= N) latch = 1;
        }
        previous = v;
      }
      status = latch ? 1 : (v != 0 ? 1 : 0);
    }
    latchTimer = T > 0 ? std::floor(windowStart + T - now) : 0;
    // A latch shows its counter and timer from the next turn on; the timer counts whole seconds
    // down to the next window.
    if (latch) LogicsBlock_RunBy(block, now);
    else if (T > 0) LogicsBlock_RunBy(block, windowStart + T - latchTimer);
  }
  void Free() {}
};

// Shows a zero delay and nothing else; its texts are kept for the page that names the alarm.
struct AlarmBlock {
  LogicsBlock* block;
  uint8_t* stateIn;
  uint8_t* signIn;
  uint8_t* blockIn;
  double* delayIn;
  uint8_t active;
  uint8_t isSigned;
  uint8_t blocked;
  double counter;
  double delayOut;
  double delay;
  wString title;
  wString description;

  LOGICS_INPUTS(LOGICS_PORT(AlarmBlock, LOGICS_TYPE_BOOL, "State", stateIn),
                LOGICS_PORT(AlarmBlock, LOGICS_TYPE_BOOL, "Sign", signIn),
                LOGICS_PORT(AlarmBlock, LOGICS_TYPE_BOOL, "Block", blockIn),
                LOGICS_PORT(AlarmBlock, LOGICS_TYPE_DEC, "Delay", delayIn))
  LOGICS_OUTPUTS(LOGICS_PORT(AlarmBlock, LOGICS_TYPE_BOOL, "Active", active),
                 LOGICS_PORT(AlarmBlock, LOGICS_TYPE_BOOL, "Signed", isSigned),
                 LOGICS_PORT(AlarmBlock, LOGICS_TYPE_BOOL, "Blocked", blocked),
                 LOGICS_PORT(AlarmBlock, LOGICS_TYPE_DEC, "Counter", counter),
                 LOGICS_PORT(AlarmBlock, LOGICS_TYPE_DEC, "Delay", delayOut))
  int Init(LogicsBlock* b) {
    if (wString_Initialize(&title, 16) != 0 || wString_Initialize(&description, 16) != 0) return -1;
    const char* text = "";
    if (LogicsBlock_GetConstant_STRING(b, "Title", &text) && wString_Set(&title, text) != 0) return -1;
    text = "";
    if (LogicsBlock_GetConstant_STRING(b, "Description", &text) && wString_Set(&description, text) != 0) return -1;
    LogicsBlock_GetConstant_WLDEC(b, "Delay", &delay);
    return 0;
  }
  void Work(int, double) { delayOut = 0; }
  void Free() {
    wString_Dispose(&title);
    wString_Dispose(&description);
  }
};

// A high (Type 0) or low (Type 1) limit alarm: on after the condition has held DelayTime
// seconds, off again only past the Differential.
struct AnalogAlarmBlock {
  LogicsBlock* block;
  double* input;
  double* referenceIn;
  double* referenceShiftIn;
  double* differentialIn;
  double* delayTimeIn;
  uint8_t* disable;
  uint8_t status;
  double timeToAlarm;
  uint32_t type;
  double reference;
  double referenceShift;
  double differential;
  double delayTime;
  double delayStart;  // 0: none

  LOGICS_INPUTS(LOGICS_PORT(AnalogAlarmBlock, LOGICS_TYPE_DEC, "Input", input),
                LOGICS_PORT(AnalogAlarmBlock, LOGICS_TYPE_DEC, "Reference", referenceIn),
                LOGICS_PORT(AnalogAlarmBlock, LOGICS_TYPE_DEC, "ReferenceShift", referenceShiftIn),
                LOGICS_PORT(AnalogAlarmBlock, LOGICS_TYPE_DEC, "Differential", differentialIn),
                LOGICS_PORT(AnalogAlarmBlock, LOGICS_TYPE_DEC, "DelayTime", delayTimeIn),
                LOGICS_PORT(AnalogAlarmBlock, LOGICS_TYPE_BOOL, "Disable", disable))
  LOGICS_OUTPUTS(LOGICS_PORT(AnalogAlarmBlock, LOGICS_TYPE_BOOL, "Status", status),
                 LOGICS_PORT(AnalogAlarmBlock, LOGICS_TYPE_DEC, "TimeToAlarm", timeToAlarm))
  int Init(LogicsBlock* b) {
    LogicsBlock_GetConstant_ENUM(b, "Type", &type);
    LogicsBlock_GetConstant_WLDEC(b, "Reference", &reference);
    LogicsBlock_GetConstant_WLDEC(b, "ReferenceShift", &referenceShift);
    LogicsBlock_GetConstant_WLDEC(b, "Differential", &differential);
    LogicsBlock_GetConstant_WLDEC(b, "DelayTime", &delayTime);
    return 0;
  }
  void Clear() {
    status = 0;
    timeToAlarm = 0;
    delayStart = 0;
  }
  void Work(int, double now) {
    if (!input) return;
    if (LogicsBlock_IsTrue(disable)) return Clear();
    LogicsBlock_Take(reference, referenceIn);
    LogicsBlock_Take(referenceShift, referenceShiftIn);
    LogicsBlock_Take(differential, differentialIn);
    LogicsBlock_Take(delayTime, delayTimeIn);
    const double a = *input;
    const double limit = referenceShift + reference;
    if (status) {
      if ((type == 0 && limit - differential >= a) || (type == 1 && a >= limit + differential)) Clear();
      return;
    }
    const bool condition = (type == 0 && a >= limit) || (type == 1 && a <= limit);
    if (!condition) return Clear();
    if (delayStart > 0) {
      if (now >= delayStart + delayTime) {
        status = 1;
        timeToAlarm = 0;
      } else {
        timeToAlarm = delayStart + delayTime - now;
      }
      return;
    }
    delayStart = now;
    timeToAlarm = delayTime;
  }
  void Free() {}
};

struct MoldRiskBlock;
double Logics_MoldRisk_CalculateRisk(const MoldRiskBlock* state);

// Accumulates Speed times the momentary mould risk over time and raises its alarm above
// TrigThreshold, with TrigHysteresis below it to clear.
struct MoldRiskBlock {
  LogicsBlock* block;
  double* temperature;
  double* humidity;
  double* speedIn;
  double* trigThresholdIn;
  double* trigHysteresisIn;
  double* tempThresholdIn;
  double* humidThresholdIn;
  uint8_t* reset;
  uint8_t alarm;
  double risk;
  double cumulative;
  double speed;
  double trigThreshold;
  double trigHysteresis;
  double tempThreshold;
  double humidThreshold;
  double sum;
  double lastTime;  // 0: none

  LOGICS_INPUTS(LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "Temperature", temperature),
                LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "Humidity", humidity),
                LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "Speed", speedIn),
                LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "TrigThreshold", trigThresholdIn),
                LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "TrigHysteresis", trigHysteresisIn),
                LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "TempThreshold", tempThresholdIn),
                LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "HumidThreshold", humidThresholdIn),
                LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_BOOL, "Reset", reset))
  LOGICS_OUTPUTS(LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "Risk", risk),
                 LOGICS_PORT(MoldRiskBlock, LOGICS_TYPE_DEC, "Cumulative", cumulative))
  int Init(LogicsBlock* b) {
    speed = 1;
    tempThreshold = 20;
    humidThreshold = 60;
    LogicsBlock_GetConstant_WLDEC(b, "Speed", &speed);
    LogicsBlock_GetConstant_WLDEC(b, "TrigThreshold", &trigThreshold);
    LogicsBlock_GetConstant_WLDEC(b, "TrigHysteresis", &trigHysteresis);
    LogicsBlock_GetConstant_WLDEC(b, "TempThreshold", &tempThreshold);
    LogicsBlock_GetConstant_WLDEC(b, "HumidThreshold", &humidThreshold);
    return 0;
  }
  void Work(int, double now) {
    if (!temperature || !humidity || LogicsBlock_IsTrue(reset)) {
      // The running sum is kept: the next computed turn shows it again.
      alarm = 0;
      risk = cumulative = 0;
      lastTime = 0;
      return;
    }
    if (lastTime == 0) {
      lastTime = now;
      return;
    }
    LogicsBlock_Take(speed, speedIn);
    LogicsBlock_Take(trigThreshold, trigThresholdIn);
    LogicsBlock_Take(trigHysteresis, trigHysteresisIn);
    LogicsBlock_Take(tempThreshold, tempThresholdIn);
    LogicsBlock_Take(humidThreshold, humidThresholdIn);
    risk = Logics_MoldRisk_CalculateRisk(this);
    sum += speed * risk * ((now - lastTime) / 1000);
    if (sum > trigThreshold && !alarm) {
      alarm = 1;
      wrintf("ALARM ON: %2.2lf", sum);
    } else if (sum < trigThreshold - trigHysteresis && alarm) {
      alarm = 0;
      wrintf("ALARM OFF: %2.2lf", sum);
    }
    lastTime = now;
    cumulative = sum;
  }
  void Free() {}
};

// The momentary risk. No growth model is fitted in this system, so the risk is 0 and the sum
// only moves when a model is added here.
double Logics_MoldRisk_CalculateRisk(const MoldRiskBlock*) { return 0; }

// The alarm flag answers to every io name under "BOOL"; the DEC outputs go by their names.
uint8_t _MoldRisk_GetOutput(void* state, const char* typeName, const char* ioName, void** address) {
  if (state && typeName && strcmp(typeName, LOGICS_TYPE_BOOL) == 0) {
    *address = &((MoldRiskBlock*)state)->alarm;
    return 1;
  }
  return LogicsBlockType<MoldRiskBlock>::GetOutput(state, typeName, ioName, address);
}

}  // namespace

int Logics_BinaryAlarm_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<BinaryAlarmBlock>::Initialize(block, state);
}
int Logics_Alarm_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<AlarmBlock>::Initialize(block, state);
}
int Logics_AnalogAlarm_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<AnalogAlarmBlock>::Initialize(block, state);
}
int Logics_MoldRisk_Initialize(LogicsBlock* block, void** state) {
  int r = LogicsBlockType<MoldRiskBlock>::Initialize(block, state);
  if (r == 0) block->GetOutputPtr = _MoldRisk_GetOutput;
  return r;
}
