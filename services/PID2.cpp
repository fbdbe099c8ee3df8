// PID2: see PID2.h. The order of the floating-point operations follows the regulator's
// documented formulas term by term, so that stored block states and recorded trends computed
// by earlier builds are reproduced exactly.
#include "services/PID2.h"

#include <cmath>
#include <cstring>

#include "Libs/wrintf.h"

// Runs a PID regulator that reads its input and setpoint and writes its output through pointers
// given at init, which must stay valid while it is used. PID2_need_compute tells whether the
// sample time has passed; PID2_compute then works out the output and keeps the integral and the
// error for the next round. PID2_setOutput forces an output and adapts the integral to it.
int PID2_init(PID2* pid, double* input, double* output, double* setpoint, double Kp, double Ki, double Kd,
              double integErrLimit, double bias) {
  pid->input = input;
  pid->output = output;
  pid->setpoint = setpoint;
  pid->sampleTime = 1;
  pid->integErrLimit = integErrLimit;
  pid->bias = bias;
  pid->integral = 0;
  pid->prevIntegErr = 0;
  pid->prevErr = 0;
  // Clamps *output, so the pointer has to be set before this.
  PID2_limits(pid, 0, 100);
  PID2_direction(pid, 0);
  // Comes after the direction, which decides the sign of the stored gains.
  PID2_tune(pid, Kp, Ki, Kd);
  pid->lastTime = 0;
  pid->integralActive = 0;
  return 0;
}

bool PID2_need_compute(PID2* pid, double now) {
  // 0 means the clock is not running; the first call only starts it.
  if (pid->lastTime == 0) {
    pid->lastTime = now;
    return false;
  }
  return now - pid->lastTime >= pid->sampleTime;
}

int PID2_compute(PID2* pid, double now) {
  const double e = *pid->setpoint - *pid->input;
  // Kp acts as a proportional band, so a larger one weakens the response: a span of 100 and Kp 50
  // give G 2.
  const double G = (pid->outMax - pid->outMin) / pid->Kp;
  const double P = G * e;
  double I = pid->integral + pid->sampleTime * e;
  const double D = pid->Kd * ((e - pid->prevErr) / pid->sampleTime);
  double u = pid->bias + ((P + I) + D);
  pid->raw = u;
  pid->integralActive = 0;
  if (u > pid->outMax) {
    I = I - (u - pid->outMax);
    u = pid->outMax;
    pid->raw = pid->outMax;
  } else if (u < pid->outMin) {
    I = (pid->outMin - u) + I;
    u = pid->outMin;
    pid->raw = pid->outMin;
  } else if (pid->Ki > 0) {
    const double m = std::fabs(e) >= pid->integErrLimit ? e : 0;
    if (m != 0) {
      pid->integralActive = 1;
      // Replaces the sum above with a trapezoid step: errors 4 and 6 with G 2 and Ki 10 add 10 *
      // 0.2 / 2 = 1.
      I = ((pid->prevIntegErr + m) * (G / pid->Ki)) / 2 + pid->integral;
      u = pid->bias + ((P + I) + D);
    }
    pid->prevIntegErr = m;
  }
  pid->integral = I;
  pid->prevErr = e;
  pid->lastTime = now;
  *pid->output = u;
  return 1;
}

void PID2_setOutput(PID2* pid, double x) {
  if (x < pid->outMin)
    x = pid->outMin;
  else if (x > pid->outMax)
    x = pid->outMax;
  const double e = *pid->setpoint - *pid->input;
  const double P = ((pid->outMax - pid->outMin) / pid->Kp) * e;
  const double D = pid->Kd * ((e - pid->prevErr) / pid->sampleTime);
  // Solves for the integral that makes the terms add up to x, so control resumes from there
  // without a jump.
  pid->integral = pid->integral - ((pid->bias + ((P + pid->integral) + D)) - x);
  pid->lastTime = 0;
  *pid->output = pid->bias + ((P + pid->integral) + D);
}

void PID2_tune(PID2* pid, double Kp, double Ki, double Kd) {
  // One negative gain rejects all three.
  if (Kp < 0 || Ki < 0 || Kd < 0) return;
  const double sign = pid->direction == 1 ? -1 : 1;
  pid->Kp = sign * Kp;
  pid->Ki = sign * Ki;
  pid->Kd = sign * Kd;
}

void PID2_setsampletime(PID2* pid, double seconds) {
  wrintf("PID2_setsampletime: %2.2lf\r\n", seconds);
  pid->sampleTime = seconds;
  PID2_tune(pid, pid->Kp, pid->Ki, pid->Kd);
}

void PID2_limits(PID2* pid, double min, double max) {
  wrintf("PID2_limits: %2.2lf - %2.2lf\r\n", min, max);
  if (min >= max) return;
  pid->outMin = min;
  pid->outMax = max;
  if (!pid->output) return;
  if (*pid->output > max)
    *pid->output = max;
  else if (*pid->output < min)
    *pid->output = min;
}

void PID2_direction(PID2* pid, int32_t direction) {
  // Flips the signs only on a change, so repeating a direction is harmless.
  if (direction != pid->direction) {
    pid->Kp = -pid->Kp;
    pid->Ki = -pid->Ki;
    pid->Kd = -pid->Kd;
  }
  pid->direction = direction;
}
