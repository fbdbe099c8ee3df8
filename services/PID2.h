// PID2: the controller's PID loop, a small record that points at a measured value, a setpoint
// and an output owned by its user (the PID regulator block). Kp is a proportional band: the
// error that moves the output through its whole range, so the proportional gain is
// (outMax - outMin) / Kp. The integral is held in output units and is corrected by exactly the
// overshoot whenever the output is clamped (back-calculation anti-windup), and PID2_setOutput
// moves the output without a bump by rewriting the integral. The record owns nothing; a record
// is all zeros before PID2_init. Times are the caller's seconds.
#pragma once

#include <cstdint>

struct PID2 {
  double* input;
  double* output;
  double* setpoint;
  double raw;            // last total before the integral-time correction, or the clamp limit
  double Kp;             // proportional band
  double Ki;             // integral time (used only when above 0)
  double Kd;             // derivative factor
  double outMax;
  double outMin;
  double integErrLimit;  // smallest |error| the integral-time branch integrates
  double bias;
  double integral;
  double prevIntegErr;
  double prevErr;
  double lastTime;       // 0: no computation yet
  double sampleTime;
  int32_t direction;     // 0 direct, 1 reverse (gains stored negated)
  uint8_t integralActive;
};

// Sets up the record: sample time 1 s, limits 0..100, direct action, the given gains. 0.
int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double Kp, double Ki, double Kd,
              double integErrLimit, double bias);
// Whether a computation is due; the first call after init or PID2_setOutput only records now.
bool PID2_need_compute(PID2* pid, double now);
// Computes and writes the output. 1.
int PID2_compute(PID2* pid, double now);
// Moves the output to x (clamped to the limits) and adjusts the integral so the next
// computation continues from there.
void PID2_setOutput(PID2* pid, double x);
// Sets the gains; ignored when any of them is below 0.
void PID2_tune(PID2* pid, double Kp, double Ki, double Kd);
void PID2_setsampletime(PID2* pid, double seconds);
// Sets the output limits and pulls the output into them; ignored (only logged) unless min < max.
void PID2_limits(PID2* pid, double min, double max);
// 0 direct, 1 reverse.
void PID2_direction(PID2* pid, int32_t direction);
