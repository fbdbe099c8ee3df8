// Damper, SineWave, AnalogFilter and AnalogScaler: blocks that shape a signal over time or
// through a curve. The timed ones keep the time of their last step and spend their first Work
// only recording it, so a block loaded long after its application's start does not jump. See
// AnalogBlocks.h.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/AnalogBlocks.h"
#include "logics/blocks/BlockTemplate.h"

namespace {

// Output moves towards Input in a straight line, at most Span units per Time seconds, and stops on
// reaching it. A Span of 10 over a Time of 5 gives a rate of 2 per second.
struct DamperBlock {
  LogicsBlock* block;
  double* in;
  uint8_t* set;
  uint8_t* pause;
  double* inSpan;
  double* inTime;
  double output;
  double span;
  double time;
  double rate;
  double last;

  LOGICS_INPUTS(LOGICS_PORT(DamperBlock, LOGICS_TYPE_DEC, "Input", in),
                LOGICS_PORT(DamperBlock, LOGICS_TYPE_BOOL, "Set", set),
                LOGICS_PORT(DamperBlock, LOGICS_TYPE_BOOL, "Pause", pause),
                LOGICS_PORT(DamperBlock, LOGICS_TYPE_DEC, "Span", inSpan),
                LOGICS_PORT(DamperBlock, LOGICS_TYPE_DEC, "Time", inTime))
  LOGICS_OUTPUTS(LOGICS_PORT(DamperBlock, LOGICS_TYPE_DEC, "Output", output))
  int Init(LogicsBlock* b) {
    span = time = 1;
    LogicsBlock_GetConstant_WLDEC(b, "Span", &span);
    LogicsBlock_GetConstant_WLDEC(b, "Time", &time);
    rate = span / time;  // a zero Time never reaches the ramp: the input is passed through
    return 0;
  }
  void Work(int, double now) {
    // A last of 0 means that no time has been recorded yet. Without this turn the first step would
    // cover the whole time since the clock began.
    if (last == 0) {
      last = now;
      return;
    }
    if (in) {
      const double x = *in;
      // Set is tested before Pause, so it carries Input to Output even while the block is paused.
      if (LogicsBlock_IsTrue(set)) {
        output = x;
        return;
      }
      if (LogicsBlock_IsTrue(pause)) {
        // The time moves on while Output stands still, so the paused stretch is not made up in one
        // step afterwards.
        last = now;
        return;
      }
      bool changed = false;
      if (inSpan && *inSpan != span) span = *inSpan, changed = true;
      if (inTime && *inTime != time) time = *inTime, changed = true;
      // This test comes before the division below, so a Time of 0 is never divided by here.
      // Leaving the zero state takes a change of Span or Time, which also renews the rate.
      if (span == 0 || time == 0) {
        output = x;
        return;
      }
      if (changed) rate = span / time;
      const double step = rate * (now - last);
      // Plain comparisons: a NaN Output stays NaN here and is cleared below.
      if (x > output) {
        output += step;
        if (output > x) output = x;
      } else {
        output -= step;
        if (output < x) output = x;
      }
      last = now;
    }
    if (std::isnan(output)) output = 0;
  }
  void Free() {}
};

// Phase is kept in degrees and advanced by the time elapsed between turns, so a change of
// Frequency bends the wave from its present point instead of making it jump.
struct SineWaveBlock {
  LogicsBlock* block;
  uint8_t* enable;
  uint8_t* sync;
  uint8_t* pause;
  double* inFrequency;
  double* inAmplitude;
  double* inOffset;
  double output;
  double phase;
  double frequency, amplitude, offset;
  double last;
  uint8_t syncLatch;

  LOGICS_INPUTS(LOGICS_PORT(SineWaveBlock, LOGICS_TYPE_BOOL, "Enable", enable),
                LOGICS_PORT(SineWaveBlock, LOGICS_TYPE_BOOL, "Sync", sync),
                LOGICS_PORT(SineWaveBlock, LOGICS_TYPE_BOOL, "Pause", pause),
                LOGICS_PORT(SineWaveBlock, LOGICS_TYPE_DEC, "Frequency", inFrequency),
                LOGICS_PORT(SineWaveBlock, LOGICS_TYPE_DEC, "Amplitude", inAmplitude),
                LOGICS_PORT(SineWaveBlock, LOGICS_TYPE_DEC, "Offset", inOffset))
  LOGICS_OUTPUTS(LOGICS_PORT(SineWaveBlock, LOGICS_TYPE_DEC, "Output", output),
                 LOGICS_PORT(SineWaveBlock, LOGICS_TYPE_DEC, "Phase", phase))
  int Init(LogicsBlock* b) {
    frequency = amplitude = offset = 1;
    LogicsBlock_GetConstant_WLDEC(b, "Frequency", &frequency);
    LogicsBlock_GetConstant_WLDEC(b, "Amplitude", &amplitude);
    LogicsBlock_GetConstant_WLDEC(b, "Offset", &offset);
    return 0;
  }
  void Work(int, double now) {
    // An unlinked Enable counts as on.
    if (enable && *enable == 0) {
      output = phase = 0;
      return;
    }
    if (sync) {
      // Each rising edge of Sync restarts the wave at phase 0.
      if (!syncLatch && *sync == 1) {
        // Moving last as well makes the elapsed time below 0, so unless paused, Output equals
        // Offset in this turn. The latch keeps a Sync that stays at 1 from restarting the wave
        // again.
        last = now;
        phase = 0;
        syncLatch = 1;
      } else if (syncLatch && *sync == 0) {
        syncLatch = 0;
      }
    }
    if (LogicsBlock_IsTrue(pause)) {
      last = now;
      return;
    }
    if (inFrequency) frequency = *inFrequency;
    if (inAmplitude) amplitude = *inAmplitude;
    if (inOffset) offset = *inOffset;
    if (last == 0) {
      // Rounding down lines the wave up with whole seconds of the clock: a first turn at 12.3
      // records 12, and a next turn at 12.5 advances by half a second. While now is below 1 the
      // result is still 0 and the recording repeats.
      last = std::floor(now);
      return;
    }
    constexpr double kPi = 3.141592653589793;
    // Frequency is in cycles per second. At 0.25, one second adds 90 degrees, so 300 becomes 390
    // and wraps to 30. fmod keeps the sign, so a negative Frequency runs through negative phases.
    phase = std::fmod(phase + 360 * frequency * (now - last), 360);
    output = std::sin(kPi * phase / 180) * amplitude + offset;
    last = now;
  }
  void Free() {}
};

// Each turn moves Output by a fraction of its distance to Input; a larger strength means a smaller
// fraction and a smoother signal.
struct AnalogFilterBlock {
  LogicsBlock* block;
  double* in;
  uint8_t* bypass;
  double* inLevel;
  double* inThreshold;
  double* inAggression;
  double output;
  double strength;
  double startupTime, level, threshold, aggression;
  double startDeadline;
  double last;

  LOGICS_INPUTS(LOGICS_PORT(AnalogFilterBlock, LOGICS_TYPE_DEC, "Input", in),
                LOGICS_PORT(AnalogFilterBlock, LOGICS_TYPE_BOOL, "Bypass", bypass),
                LOGICS_PORT(AnalogFilterBlock, LOGICS_TYPE_DEC, "Level", inLevel),
                LOGICS_PORT(AnalogFilterBlock, LOGICS_TYPE_DEC, "Threshold", inThreshold),
                LOGICS_PORT(AnalogFilterBlock, LOGICS_TYPE_DEC, "Aggression", inAggression))
  LOGICS_OUTPUTS(LOGICS_PORT(AnalogFilterBlock, LOGICS_TYPE_DEC, "Output", output),
                 LOGICS_PORT(AnalogFilterBlock, LOGICS_TYPE_DEC, "Strength", strength))
  int Init(LogicsBlock* b) {
    startupTime = level = threshold = aggression = 10;
    LogicsBlock_GetConstant_WLDEC(b, "StartupTime", &startupTime);
    LogicsBlock_GetConstant_WLDEC(b, "Level", &level);
    LogicsBlock_GetConstant_WLDEC(b, "Threshold", &threshold);
    LogicsBlock_GetConstant_WLDEC(b, "Aggression", &aggression);
    // Work stores Output under this same key, so the filter resumes from its last stored value.
    LogicsBlock_GetStorage_WLDEC(b, "output", &output);
    return 0;
  }
  void Work(int pulse, double now) {
    if (!in) return;
    if (inLevel) level = *inLevel;
    if (inThreshold) threshold = *inThreshold;
    if (inAggression) aggression = *inAggression;
    // The restored Output holds during the start-up time, while the input settles.
    if (startDeadline == 0) {
      startDeadline = now + startupTime;
      return;
    }
    if (now < startDeadline) return;
    const double x = *in;
    if (last == 0) last = now;
    if (LogicsBlock_IsTrue(bypass)) {
      output = x;
    } else {
      const double dt = (now - last) / 1000;
      const double d = x - output;
      // Small differences are damped more. With all three settings at 10 and no time elapsed, an
      // Output of 50 and Input 72 give strength 10 and a move of 22 / 11 = 2; Input 54 lies within
      // Threshold, so strength is 20 and the move 4 / 21, about 0.19.
      double k = level;
      if (threshold > std::fabs(d)) k += aggression;
      k = (1 + dt) * k;
      strength = k;
      output = output + d / (1 + k);
    }
    // This also runs under Bypass, so the bypassed time does not count when filtering resumes.
    last = now;
    if (pulse >= 0) LogicsBlock_SetStorage_WLDEC(block, "output", output, 0);
  }
  void Free() {}
};

struct CurvePoint {
  double x;
  double y;
};

// The curve is parsed once, in Init, and stays fixed; Work interpolates between neighbouring
// points.
struct AnalogScalerBlock {
  LogicsBlock* block;
  double* in;
  double output;
  uint8_t error;
  uint8_t saturatedHigh;
  uint8_t saturatedLow;
  wString curve;
  CurvePoint* points;  // ascending by x
  uint32_t count;
  uint8_t curveInvalid;

  LOGICS_INPUTS(LOGICS_PORT(AnalogScalerBlock, LOGICS_TYPE_DEC, "Input", in))
  LOGICS_OUTPUTS(LOGICS_PORT(AnalogScalerBlock, LOGICS_TYPE_DEC, "Output", output),
                 LOGICS_PORT(AnalogScalerBlock, LOGICS_TYPE_BOOL, "Error", error),
                 LOGICS_PORT(AnalogScalerBlock, LOGICS_TYPE_BOOL, "SaturatedHigh", saturatedHigh),
                 LOGICS_PORT(AnalogScalerBlock, LOGICS_TYPE_BOOL, "SaturatedLow", saturatedLow))

  void Insert(double x, double y) {
    uint32_t at = 0;
    while (at < count && !(points[at].x > x)) {
      if (points[at].x == x) {
        curveInvalid = 1;  // the later point of an x is dropped
        return;
      }
      at++;
    }
    memmove(points + at + 1, points + at, (count - at) * sizeof(CurvePoint));
    points[at] = {x, y};
    count++;
  }

  // "x>y" pieces separated by ';'; empty pieces are skipped, a bad piece marks the curve invalid
  // and the good ones are kept.
  void Parse(const char* text) {
    if (!*text) {
      curveInvalid = 1;
      return;
    }
    // One slot per separator plus one is an upper limit, since a piece adds at most one point:
    // "0>0;10>100;" reserves three and fills two.
    uint32_t pieces = 1;
    for (const char* c = text; *c; c++) pieces += *c == ';';
    points = (CurvePoint*)WAllocator_Calloc((uint32_t)(pieces * sizeof(CurvePoint)));
    if (!points) {
      curveInvalid = 1;
      return;
    }
    const char* p = text;
    while (*p) {
      const char* end = strchr(p, ';');
      const size_t n = end ? (size_t)(end - p) : strlen(p);
      if (n > 0) {
        char piece[128];
        double x = 0, y = 0;
        // A piece of 128 characters or more is rejected whole instead of being cut, and the test
        // below then keeps sscanf away from the unfilled buffer.
        if (n < sizeof(piece)) {
          memcpy(piece, p, n);
          piece[n] = 0;
        }
        if (n < sizeof(piece) && sscanf(piece, "%lf>%lf", &x, &y) == 2) Insert(x, y);
        else curveInvalid = 1;
      }
      p += n;
      if (*p == ';') p++;
    }
  }

  int Init(LogicsBlock* b) {
    if (wString_Initialize(&curve, 32) != 0) return -1;
    const char* text = "";
    LogicsBlock_GetConstant_STRING(b, "Curve", &text);
    wString_Set(&curve, text);
    Parse(curve.str);
    return 0;
  }

  void Work(int, double) {
    if (!in) return;
    // One bad piece stops the whole curve: Error is set and Output is not computed, even though
    // good points were kept.
    if (curveInvalid) {
      error = 1;
      return;
    }
    error = saturatedHigh = saturatedLow = 0;
    const double x = *in;
    const CurvePoint* lower = nullptr;
    const CurvePoint* upper = nullptr;
    // Once the upper point is found the lower one is final too.
    for (uint32_t i = 0; i < count && !upper; i++) {
      // An x equal to a point takes it as the upper one, so hitting the first point exactly gives
      // its y without SaturatedLow.
      if (points[i].x >= x) upper = &points[i];
      else if (x >= points[i].x) lower = &points[i];
    }
    // This happens when the curve holds no points, as with ";" alone, or when x is NaN. Output
    // keeps its last value.
    if (!lower && !upper) {
      error = 1;
    } else if (!lower) {
      output = upper->y;
      saturatedLow = upper->x != x;
    } else if (!upper) {
      output = lower->y;
      saturatedHigh = lower->x != x;
    } else {
      // Points differ in x, so the divisor is not 0. Between 0>0 and 10>100, an x of 2.5 gives 25.
      output = lower->y + (upper->y - lower->y) * (x - lower->x) / (upper->x - lower->x);
    }
  }

  void Free() {
    WAllocator_Free(points);
    points = nullptr;
    wString_Dispose(&curve);
  }
};

}  // namespace

int Logics_Damper_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<DamperBlock>::Initialize(block, state);
}
int Logics_SineWave_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<SineWaveBlock>::Initialize(block, state);
}
int Logics_AnalogFilter_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<AnalogFilterBlock>::Initialize(block, state);
}
int Logics_AnalogScaler_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<AnalogScalerBlock>::Initialize(block, state);
}
