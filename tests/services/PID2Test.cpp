#include <gtest/gtest.h>

#include <cstring>

#include "services/PID2.h"

namespace {

// A loop with the regulator block's defaults: Kp 1, Ki 0, Kd 0, limits 0..100, sample time 1.
struct PidLoop {
  double input = 0, output = 0, setpoint = 0;
  PID2 pid;
  explicit PidLoop(double Kp = 1, double Ki = 0, double Kd = 0, double integErrLimit = 0, double bias = 0) {
    memset(&pid, 0, sizeof(pid));
    PID2_init(&pid, &input, &output, &setpoint, Kp, Ki, Kd, integErrLimit, bias);
  }
  double Step(double now) {
    PID2_compute(&pid, now);
    return output;
  }
};

TEST(PID2, ProportionalBandSpansTheOutputRange) {
  PidLoop loop;
  loop.setpoint = 0.5;
  // P = 100 / 1 * 0.5 = 50; the integral adds sampleTime * e = 0.5.
  EXPECT_DOUBLE_EQ(loop.Step(1), 50.5);
  EXPECT_DOUBLE_EQ(loop.pid.integral, 0.5);
  EXPECT_EQ(loop.pid.integralActive, 0);
}

TEST(PID2, ClampedOutputReducesTheIntegralByTheExcess) {
  PidLoop loop;
  loop.pid.integral = 10;
  loop.setpoint = 2;  // P = 200, I = 12 -> u = 212
  EXPECT_DOUBLE_EQ(loop.Step(1), 100);
  EXPECT_DOUBLE_EQ(loop.pid.raw, 100);
  EXPECT_DOUBLE_EQ(loop.pid.integral, 12 - 112);
  // Below the lower limit the integral is raised by the shortfall.
  PidLoop low;
  low.setpoint = -1;  // P = -100, I = -1 -> u = -101
  EXPECT_DOUBLE_EQ(low.Step(1), 0);
  EXPECT_DOUBLE_EQ(low.pid.raw, 0);
  EXPECT_DOUBLE_EQ(low.pid.integral, 101 + -1);
}

TEST(PID2, IntegralTimeBranchOnlyAboveTheErrorLimit) {
  struct Case {
    double Ki, error;
    uint8_t active;
    double integral;
  } cases[] = {
      {10, 0.2, 0, 0.2},                       // below the limit: rectangle term
      {10, 0.8, 1, (0 + 0.8) * (100 / 10.0) / 2},  // trapezoid on the stored integral
      {0, 0.2, 0, 0.2},                        // Ki 0 still integrates sampleTime * e
      {0, 0.8, 0, 0.8},
  };
  for (const Case& c : cases) {
    PidLoop loop(1000, c.Ki, 0, 0.5);  // wide band keeps the output inside its limits
    loop.setpoint = c.error;
    loop.Step(1);
    const double G = 100 / 1000.0;
    const double expected = c.active ? (c.error * (G / c.Ki)) / 2 : c.integral;
    EXPECT_EQ(loop.pid.integralActive, c.active) << c.Ki << " " << c.error;
    EXPECT_DOUBLE_EQ(loop.pid.integral, expected) << c.Ki << " " << c.error;
    EXPECT_DOUBLE_EQ(loop.output, G * c.error + expected);
    EXPECT_DOUBLE_EQ(loop.pid.prevIntegErr, c.Ki > 0 && c.active ? c.error : 0);
  }
}

TEST(PID2, SetOutputMovesWithoutABump) {
  PidLoop loop;
  loop.setpoint = 0.1;  // P = 10
  PID2_setOutput(&loop.pid, 40);
  EXPECT_DOUBLE_EQ(loop.output, 40);
  EXPECT_DOUBLE_EQ(loop.pid.lastTime, 0);
  EXPECT_FALSE(PID2_need_compute(&loop.pid, 5));  // only restarts the sample period
  EXPECT_TRUE(PID2_need_compute(&loop.pid, 6));
  // The next computation adds only its own integral increment (sampleTime * e).
  EXPECT_DOUBLE_EQ(loop.Step(6), 40 + 0.1);
  // A position outside the limits is clamped.
  PID2_setOutput(&loop.pid, 150);
  EXPECT_DOUBLE_EQ(loop.output, 100);
}

TEST(PID2, NeedComputeWaitsOneSampleTime) {
  PidLoop loop;
  PID2_setsampletime(&loop.pid, 2);
  EXPECT_FALSE(PID2_need_compute(&loop.pid, 10));
  EXPECT_FALSE(PID2_need_compute(&loop.pid, 11.5));
  EXPECT_TRUE(PID2_need_compute(&loop.pid, 12));
  loop.Step(12);
  EXPECT_FALSE(PID2_need_compute(&loop.pid, 13));
}

TEST(PID2, RefusedSettingsKeepThePreviousValues) {
  PidLoop loop(2, 3, 4);
  PID2_limits(&loop.pid, 50, 50);
  EXPECT_EQ(loop.pid.outMin, 0);
  EXPECT_EQ(loop.pid.outMax, 100);
  PID2_tune(&loop.pid, 5, -1, 6);
  EXPECT_EQ(loop.pid.Kp, 2);
  EXPECT_EQ(loop.pid.Ki, 3);
  EXPECT_EQ(loop.pid.Kd, 4);
  // New limits pull the output into range.
  loop.output = 90;
  PID2_limits(&loop.pid, 10, 80);
  EXPECT_EQ(loop.output, 80);
  loop.output = 5;
  PID2_limits(&loop.pid, 10, 80);
  EXPECT_EQ(loop.output, 10);
}

TEST(PID2, ReverseActionNegatesTheGains) {
  PidLoop loop(2, 3, 4);
  PID2_direction(&loop.pid, 1);
  EXPECT_EQ(loop.pid.Kp, -2);
  PID2_tune(&loop.pid, 5, 6, 7);
  EXPECT_EQ(loop.pid.Kp, -5);
  EXPECT_EQ(loop.pid.Kd, -7);
  PID2_setsampletime(&loop.pid, 3);  // keeps the reversed gains
  EXPECT_EQ(loop.pid.Ki, -6);
  PID2_direction(&loop.pid, 0);
  EXPECT_EQ(loop.pid.Kp, 5);
}

}  // namespace
