// Thermostat and PIDRegulator: see AlarmBlocks.h. Both keep the last linked setpoint (and the
// regulator its last linked gains and limits) after a link is gone.
//
// The regulator embeds a PID2 record whose input, setpoint and output point into its own state
// record, which never moves once allocated. A measurement or hand position that is not a number
// never reaches the controller: one NaN in its integral would stay there, and the regulator
// would show 0 until the process restarts.
#include <cmath>

#include "Libs/Saturate.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/AlarmBlocks.h"
#include "logics/blocks/BlockTemplate.h"
#include "services/PID2.h"

namespace {

// Two-point control around SetPoint with Hysteresis on each side; between the two points
// Active keeps its value.
struct ThermostatBlock {
  LogicsBlock* block;
  // The input pointers are null while nothing is linked; the values in use are kept apart in
  // setPoint and hysteresis.
  double* temperature;
  double* setPointIn;
  double* hysteresisIn;
  uint8_t active;
  uint8_t error;
  double setPoint;
  double hysteresis;
  // 0 is heating, which switches on when cold; otherwise the same two points work the other way
  // round.
  uint8_t cooling;

  LOGICS_INPUTS(LOGICS_PORT(ThermostatBlock, LOGICS_TYPE_DEC, "Temperature", temperature),
                LOGICS_PORT(ThermostatBlock, LOGICS_TYPE_DEC, "SetPoint", setPointIn),
                LOGICS_PORT(ThermostatBlock, LOGICS_TYPE_DEC, "Hysteresis", hysteresisIn))
  LOGICS_OUTPUTS(LOGICS_PORT(ThermostatBlock, LOGICS_TYPE_BOOL, "Active", active),
                 LOGICS_PORT(ThermostatBlock, LOGICS_TYPE_BOOL, "Error", error))
  int Init(LogicsBlock* b) {
    setPoint = 20;
    hysteresis = 2;
    LogicsBlock_GetConstant_WLDEC(b, "SetPoint", &setPoint);
    LogicsBlock_GetConstant_WLDEC(b, "Hysteresis", &hysteresis);
    LogicsBlock_GetConstant_BOOL(b, "Cooling", &cooling);
    return 0;
  }
  // With the defaults 20 and 2, heating switches on at 18 or below and off at 22 or above; at 21
  // it stays as it was.
  void Work(int, double) {
    // With no temperature linked, Active and Error keep their last values.
    if (!temperature) return;
    const double t = *temperature;
    // Comparisons with NaN are false, so without this branch Active would simply hold, perhaps
    // switched on, for as long as the measurement was missing.
    if (std::isnan(t)) {
      active = 0;
      error = 1;
      return;
    }
    error = 0;
    // The setpoint and hysteresis are taken before the two points are worked out, so a change
    // counts on the same turn.
    LogicsBlock_Take(setPoint, setPointIn);
    LogicsBlock_Take(hysteresis, hysteresisIn);
    const bool low = t <= setPoint - hysteresis, high = t >= setPoint + hysteresis;
    // With a hysteresis of 0 and a temperature equal to the setpoint, low and high are both true.
    // Both modes test their switch-on point first, so Active becomes 1.
    if (!cooling) {
      if (low)
        active = 1;
      else if (high)
        active = 0;
    } else {
      if (high)
        active = 1;
      else if (low)
        active = 0;
    }
  }
  void Free() {}
};

// A turn copies the measurement into measured, lets the controller write undamped, ramps damped
// towards it and publishes the result as output. Hand operation through Pilot and Position skips
// the ramp.
struct PIDRegulatorBlock {
  LogicsBlock* block;
  double* temperature;
  double* setPointIn;
  double* proportionalIn;
  double* integralIn;
  double* derivativeIn;
  double* lowLimitIn;
  double* highLimitIn;
  double* position;
  uint8_t* pilot;
  double output;
  double raw;
  double error;
  uint8_t integralActive;
  double setPoint;
  double proportional;
  double integral;
  double derivative;
  double lowLimit;
  double highLimit;
  double integrErrLimit;
  double offset;
  double sampleTime;
  double deadZone;
  double damping;
  uint32_t direction;  // read, not applied: the controller runs in direct action
  // The controller reads measured and setPoint and writes undamped through the addresses given to
  // it in Init, so these must stay fields of this record.
  double measured;
  double undamped;
  // Set by the first calculation, which waits for neither the dead zone nor the sample time.
  uint8_t computedOnce;
  PID2 pid;
  // The position of the ramp in full precision; output carries it in hundredths.
  double damped;
  double lastDamping;  // 0: none
  double rate;         // output units per second

  LOGICS_INPUTS(LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Temperature", temperature),
                LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "SetPoint", setPointIn),
                LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Proportional", proportionalIn),
                LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Integral", integralIn),
                LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Derivative", derivativeIn),
                LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "LowLimit", lowLimitIn),
                LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "HighLimit", highLimitIn),
                LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Position", position),
                LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_BOOL, "Pilot", pilot))
  LOGICS_OUTPUTS(LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Output", output),
                 LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Undamped", undamped),
                 LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Raw", raw),
                 LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_DEC, "Error", error),
                 LOGICS_PORT(PIDRegulatorBlock, LOGICS_TYPE_BOOL, "IntegralActive", integralActive))
  int Init(LogicsBlock* b) {
    setPoint = 20;
    proportional = 1;
    integral = 1200;
    derivative = 1;
    highLimit = 100;
    sampleTime = 1;
    damping = 100;
    LogicsBlock_GetConstant_WLDEC(b, "SetPoint", &setPoint);
    LogicsBlock_GetConstant_WLDEC(b, "Proportional", &proportional);
    LogicsBlock_GetConstant_WLDEC(b, "Integral", &integral);
    LogicsBlock_GetConstant_WLDEC(b, "Derivative", &derivative);
    LogicsBlock_GetConstant_WLDEC(b, "LowLimit", &lowLimit);
    LogicsBlock_GetConstant_WLDEC(b, "HighLimit", &highLimit);
    LogicsBlock_GetConstant_WLDEC(b, "IntegrErrLimit", &integrErrLimit);
    LogicsBlock_GetConstant_WLDEC(b, "Offset", &offset);
    LogicsBlock_GetConstant_WLDEC(b, "SampleTime", &sampleTime);
    LogicsBlock_GetConstant_WLDEC(b, "DeadZone", &deadZone);
    LogicsBlock_GetConstant_WLDEC(b, "Damping", &damping);
    LogicsBlock_GetConstant_ENUM(b, "Direction", &direction);
    // Written as a negated test so that NaN is replaced by 1 as well as zero and negative values.
    if (!(derivative > 0)) derivative = 1;
    PID2_init(&pid, &measured, &undamped, &setPoint, proportional, integral, derivative, integrErrLimit, offset);
    PID2_limits(&pid, lowLimit, highLimit);
    PID2_setsampletime(&pid, sampleTime);
    rate = 1;
    // Damping is the number of seconds the ramp takes across the whole range: limits 0 and 100
    // with damping 50 give 2 units per second. The test avoids a division by zero and a rate of 0,
    // which would freeze the ramp.
    if (damping > 0 && highLimit != lowLimit) rate = std::fabs(highLimit - lowLimit) / damping;
    return 0;
  }
  // A linked value that differs replaces the working one; true when it did.
  static bool _Change(double& working, const double* slot) {
    // Reports a change only for a value that differs, so steady links do not retune the controller
    // on every turn.
    if (!slot || *slot == working) return false;
    working = *slot;
    return true;
  }
  void Work(int, double now) {
    // Without a measurement the controller is not run and Output shows 0, while its internal state
    // stays for when the link returns.
    if (!temperature) {
      output = 0;
      error = 0;
      return Finish();
    }
    measured = *temperature;
    LogicsBlock_Take(setPoint, setPointIn);
    bool gains = _Change(proportional, proportionalIn);
    // The call stands to the left of || on purpose: the other way round, a change already found
    // would skip it and the new value would not be taken this turn.
    gains = _Change(integral, integralIn) || gains;
    // A linked derivative that is zero, negative or NaN is ignored and the last good one stays,
    // the same rule as in Init.
    if (derivativeIn && *derivativeIn > 0) gains = _Change(derivative, derivativeIn) || gains;
    bool limits = _Change(lowLimit, lowLimitIn);
    limits = _Change(highLimit, highLimitIn) || limits;
    if (limits) PID2_limits(&pid, lowLimit, highLimit);
    if (gains || limits) PID2_tune(&pid, proportional, integral, derivative);
    // Hand operation needs both inputs linked; Pilot alone does nothing.
    const bool piloted = pilot && position && *pilot == 1;
    if (piloted && !std::isnan(*position)) PID2_setOutput(&pid, *position);
    if (!computedOnce) {
      if (!std::isnan(measured)) {
        PID2_compute(&pid, now);
        computedOnce = 1;
      }
    } else if (std::fabs(measured - setPoint) > deadZone && PID2_need_compute(&pid, now)) {
      // A NaN measurement makes the dead zone comparison false, so it does not get here. Inside
      // the dead zone undamped keeps its value: with setpoint 20 and dead zone 0.5, a reading of
      // 20.4 calculates nothing.
      PID2_compute(&pid, now);
    }
    integralActive = pid.integralActive;
    if (piloted) {
      output = undamped;
      // The ramp is moved along with the hand value, so automatic operation later starts from
      // there and not from an older position.
      damped = output;
    } else if (damping > 0) {
      // On the first damped turn there is no earlier time, so dt is 0 and the ramp does not move
      // yet.
      const double dt = lastDamping > 0 ? now - lastDamping : 0;
      lastDamping = now;
      // The limits may have changed since the last turn, so the ramp is first brought back inside
      // them.
      if (damped < lowLimit) damped = lowLimit;
      if (damped > highLimit) damped = highLimit;
      // At 1 unit per second and 0.5 s since the last turn, a ramp at 40 heading for 45 moves to
      // 40.5. The fmin and fmax below stop it at the target instead of overshooting.
      const double step = rate * dt;
      if (undamped > damped)
        damped = std::fmin(damped + step, undamped);
      else if (undamped < damped)
        damped = std::fmax(damped - step, undamped);
      // Only the published value is cut to hundredths. If damped were cut too, steps smaller than
      // 0.01 would be lost and the ramp could stand still.
      output = (double)Saturate_Cast<int64_t>(damped * 100) / 100;
    } else {
      output = undamped;
    }
    // Positive when the measurement is above the setpoint: 22 against 20 gives 2.
    error = measured - setPoint;
    Finish();
  }
  // Both paths through Work end here, so NaN is replaced in output and undamped, and raw is
  // refreshed even without a measurement.
  void Finish() {
    if (std::isnan(output)) output = 0;
    if (std::isnan(undamped)) undamped = 0;
    raw = pid.raw;
  }
  void Free() {}
};

}  // namespace

int Logics_Thermostat_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<ThermostatBlock>::Initialize(block, state);
}
int Logics_PIDRegulator_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<PIDRegulatorBlock>::Initialize(block, state);
}
