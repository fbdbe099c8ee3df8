// Math, If, Span, Min, Max, Average, Dewpoint and Constant: stateless computations on their
// inputs (or, while an input is unconnected, on the constant of the same name). See
// AnalogBlocks.h.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Libs/wString.h"
#include "logics/LogicsBlock.h"
#include "logics/blocks/AnalogBlocks.h"
#include "logics/blocks/BlockTemplate.h"

namespace {

// Math and If: the operation's "Type" and the operands' constants.
int _ReadOperands(LogicsBlock* b, uint32_t& type, double& input1, double& input2) {
  // The fields are not preset here, so until these reads they hold the zeros of the fresh record.
  // Both callers return this 0 from Init, so Math and If never refuse to load over their
  // constants.
  LogicsBlock_GetConstant_ENUM(b, "Type", &type);
  LogicsBlock_GetConstant_WLDEC(b, "Input1", &input1);
  LogicsBlock_GetConstant_WLDEC(b, "Input2", &input2);
  return 0;
}

// Operations 0 to 4 combine both operands, 5 to 9 use only the first. A type above 9 matches no
// case, so the output keeps its initial 0.
struct MathBlock {
  LogicsBlock* block;
  double* in1;
  double* in2;
  double output;
  uint8_t error;
  uint32_t type;
  double input1;
  double input2;

  LOGICS_INPUTS(LOGICS_PORT(MathBlock, LOGICS_TYPE_DEC, "Input1", in1),
                LOGICS_PORT(MathBlock, LOGICS_TYPE_DEC, "Input2", in2))
  LOGICS_OUTPUTS(LOGICS_PORT(MathBlock, LOGICS_TYPE_DEC, "Output", output),
                 LOGICS_PORT(MathBlock, LOGICS_TYPE_BOOL, "Error", error))
  int Init(LogicsBlock* b) { return _ReadOperands(b, type, input1, input2); }
  void Work(int, double) {
    LogicsBlock_Take(input1, in1);
    LogicsBlock_Take(input2, in2);
    const double a = input1, b = input2;
    switch (type) {
      case 0: output = a + b; break;
      case 1: output = a - b; break;
      case 2: output = a * b; break;
      // A zero in either operand gives 0, so a division by zero yields neither infinity nor NaN:
      // 7.5 / 2 is 3.75, 7.5 / 0 is 0.
      case 3: output = (a == 0 || b == 0) ? 0 : a / b; break;
      // The remainder keeps the fraction and takes the sign of the first operand: 7.5 and 2 give
      // 1.5, -7 and 3 give -1.
      case 4: output = (a == 0 || b == 0) ? 0 : std::fmod(a, b); break;
      case 5: output = std::fabs(a); break;
      // Rounds toward negative infinity, so -2.5 becomes -3, while the ceiling in the next case
      // makes it -2.
      case 6: output = std::floor(a); break;
      case 7: output = std::ceil(a); break;
      // Sine and cosine read the operand as radians.
      case 8: output = std::sin(a); break;
      case 9: output = std::cos(a); break;
      default: break;
    }
    // Only a NaN raises Error. An infinite result passes with Error 0, and so does a division by
    // zero, which has already been turned into 0.
    error = std::isnan(output) ? 1 : 0;
  }
  void Free() {}
};

struct IfBlock {
  LogicsBlock* block;
  double* in1;
  double* in2;
  uint8_t output;
  uint32_t type;
  double input1;
  double input2;

  LOGICS_INPUTS(LOGICS_PORT(IfBlock, LOGICS_TYPE_DEC, "Input1", in1),
                LOGICS_PORT(IfBlock, LOGICS_TYPE_DEC, "Input2", in2))
  LOGICS_OUTPUTS(LOGICS_PORT(IfBlock, LOGICS_TYPE_BOOL, "Output", output))
  int Init(LogicsBlock* b) { return _ReadOperands(b, type, input1, input2); }
  void Work(int, double) {
    LogicsBlock_Take(input1, in1);
    LogicsBlock_Take(input2, in2);
    const double a = input1, b = input2;  // every comparison with a NaN is false
    switch (type) {
      // Equality is exact, without a tolerance: a computed 0.1 + 0.2 does not equal 0.3.
      case 0: output = a == b; break;
      case 1: output = a > b; break;
      case 2: output = a < b; break;
      case 3: output = a >= b; break;
      case 4: output = a <= b; break;
      default: break;
    }
  }
  void Free() {}
};

// Maps Input linearly from X1..X2 onto Y1..Y2. Interpolation needs X1 below X2; if X1 is the
// larger, every ordinary input falls into one of the two outer branches.
struct SpanBlock {
  LogicsBlock* block;
  double* in;
  double* inX1;
  double* inX2;
  double* inY1;
  double* inY2;
  double output;
  double x1, x2, y1, y2;
  uint8_t y1Clamp;
  uint8_t y2Clamp;

  LOGICS_INPUTS(
      LOGICS_PORT(SpanBlock, LOGICS_TYPE_DEC, "Input", in), LOGICS_PORT(SpanBlock, LOGICS_TYPE_DEC, "X1", inX1),
      LOGICS_PORT(SpanBlock, LOGICS_TYPE_DEC, "X2", inX2), LOGICS_PORT(SpanBlock, LOGICS_TYPE_DEC, "Y1", inY1),
      LOGICS_PORT(SpanBlock, LOGICS_TYPE_DEC, "Y2", inY2))
  LOGICS_OUTPUTS(LOGICS_PORT(SpanBlock, LOGICS_TYPE_DEC, "Output", output))
  int Init(LogicsBlock* b) {
    LogicsBlock_GetConstant_WLDEC(b, "X1", &x1);
    LogicsBlock_GetConstant_WLDEC(b, "X2", &x2);
    LogicsBlock_GetConstant_WLDEC(b, "Y1", &y1);
    LogicsBlock_GetConstant_WLDEC(b, "Y2", &y2);
    // Both sides clamp by default; this must precede the reads below, which may replace it.
    y1Clamp = y2Clamp = 1;
    LogicsBlock_GetConstant_BOOL(b, "Y1Clamp", &y1Clamp);
    LogicsBlock_GetConstant_BOOL(b, "Y2Clamp", &y2Clamp);
    return 0;
  }
  void Work(int, double) {
    // Input has no constant to fall back on, so without a link the output holds its last value and
    // linked span limits are not taken over either.
    if (!in) return;
    LogicsBlock_Take(x1, inX1);
    LogicsBlock_Take(x2, inX2);
    LogicsBlock_Take(y1, inY1);
    LogicsBlock_Take(y2, inY2);
    // With X 0..10 and Y 20..40, an input of 5 gives 20 + 20 * 5 / 10 = 30. An input of 12 gives
    // 40 when Y2Clamp is set and 12 when it is not. The zero-width test guards the division and is
    // reached when x, X1 and X2 are all equal.
    const double x = *in;
    // Outside the span an unclamped side passes the input through; it does not extrapolate.
    if (x < x1) output = y1Clamp ? y1 : x;
    else if (x > x2) output = y2Clamp ? y2 : x;
    else if (x2 - x1 == 0) output = y1Clamp ? y1 : x;
    else output = y1 + (y2 - y1) * (x - x1) / (x2 - x1);
  }
  void Free() {}
};

// Min and Max differ only in the comparison; on a tie or a NaN both take the second operand.
template <bool kMax>
struct ExtremeBlock {
  LogicsBlock* block;
  double* in1;
  double* in2;
  double output;
  uint8_t selected;
  double input1, input2, factor1, factor2;

  LOGICS_INPUTS(LOGICS_PORT(ExtremeBlock, LOGICS_TYPE_DEC, "Input1", in1),
                LOGICS_PORT(ExtremeBlock, LOGICS_TYPE_DEC, "Input2", in2))
  LOGICS_OUTPUTS(LOGICS_PORT(ExtremeBlock, LOGICS_TYPE_DEC, "Output", output),
                 LOGICS_PORT(ExtremeBlock, LOGICS_TYPE_BOOL, "Selected", selected))
  int Init(LogicsBlock* b) {
    // A factor of 1 is neutral, so a block without factor constants compares the plain operands.
    input1 = input2 = factor1 = factor2 = 1;
    LogicsBlock_GetConstant_WLDEC(b, "Input1", &input1);
    LogicsBlock_GetConstant_WLDEC(b, "Input2", &input2);
    LogicsBlock_GetConstant_WLDEC(b, "Factor1", &factor1);
    LogicsBlock_GetConstant_WLDEC(b, "Factor2", &factor2);
    return 0;
  }
  void Work(int, double) {
    // A connected input does not overwrite the constant: unlinking falls back to it.
    const double a = factor1 * (in1 ? *in1 : input1);
    // The factor scales the constant as well as a linked value. For Min, 4 with factor 2 against
    // 10 with factor 1 compares 8 with 10 and outputs the scaled 8, not the 4.
    const double b = factor2 * (in2 ? *in2 : input2);
    // Min swaps the operands instead of negating the Max test; a negation would hand ties to the
    // first operand.
    const bool first = kMax ? a > b : b > a;
    output = first ? a : b;
    // Selected is 0 for the first operand and 1 for the second.
    selected = first ? 0 : 1;
  }
  void Free() {}
};

// Percent is the share of Input1, and Input2 gets the rest: 10 and 20 at 25 percent give 2.5 + 15
// = 17.5. The share is not limited to 0..100, so 150 percent gives 15 - 10 = 5.
struct AverageBlock {
  LogicsBlock* block;
  double* in1;
  double* in2;
  double* inPercent;
  double output;
  double input1, input2;
  double weight;

  LOGICS_INPUTS(LOGICS_PORT(AverageBlock, LOGICS_TYPE_DEC, "Input1", in1),
                LOGICS_PORT(AverageBlock, LOGICS_TYPE_DEC, "Input2", in2),
                LOGICS_PORT(AverageBlock, LOGICS_TYPE_DEC, "Percent", inPercent))
  LOGICS_OUTPUTS(LOGICS_PORT(AverageBlock, LOGICS_TYPE_DEC, "Output", output))
  int Init(LogicsBlock* b) {
    input1 = input2 = 1;
    double percent = 50;
    LogicsBlock_GetConstant_WLDEC(b, "Input1", &input1);
    LogicsBlock_GetConstant_WLDEC(b, "Input2", &input2);
    LogicsBlock_GetConstant_WLDEC(b, "Percent", &percent);
    weight = percent / 100;
    return 0;
  }
  void Work(int, double) {
    LogicsBlock_Take(input1, in1);
    LogicsBlock_Take(input2, in2);
    // The weight is kept as a fraction, hence the division here as in Init. A linked Percent
    // overwrites it, and the last value remains after unlinking.
    if (inPercent) weight = *inPercent / 100;
    output = input1 * weight + input2 * (1 - weight);
  }
  void Free() {}
};

struct DewpointBlock {
  LogicsBlock* block;
  double* temperature;
  double* humidity;
  double output;

  LOGICS_INPUTS(LOGICS_PORT(DewpointBlock, LOGICS_TYPE_DEC, "Temperature", temperature),
                LOGICS_PORT(DewpointBlock, LOGICS_TYPE_DEC, "Humidity", humidity))
  LOGICS_OUTPUTS(LOGICS_PORT(DewpointBlock, LOGICS_TYPE_DEC, "Output", output))
  int Init(LogicsBlock*) { return 0; }
  void Work(int, double) {
    // Neither input has a constant, so the output holds its last value until both are linked.
    if (!temperature || !humidity) return;
    const double t = *temperature, rh = *humidity;
    // The logarithm below needs a positive humidity; zero or less gives an output of 0.
    if (rh <= 0) {
      output = 0;
      return;
    }
    // The Magnus constants; b is held in single precision, which the published results show.
    constexpr double a = 17.625;
    constexpr double b = (double)243.04f;
    // At 20 degrees and 50 percent, gamma is -0.693 + 1.340 = 0.647 and the output about 9.26. At
    // 100 percent the logarithm is 0 and the output equals the temperature.
    const double gamma = std::log(rh / 100) + a * t / (b + t);
    output = b * gamma / (a - gamma);
  }
  void Free() {}
};

struct ConstantBlock {
  // Leaves the block's Work operation unset by the wrapper: Init computes all three outputs once
  // and they do not change afterwards.
  static constexpr bool kNoWork = true;
  LogicsBlock* block;
  uint8_t boolean;
  double decimal;
  wString string;

  LOGICS_NO_INPUTS
  LOGICS_OUTPUTS(LOGICS_PORT(ConstantBlock, LOGICS_TYPE_BOOL, "Boolean", boolean),
                 LOGICS_PORT(ConstantBlock, LOGICS_TYPE_DEC, "Decimal", decimal),
                 LOGICS_PORT(ConstantBlock, LOGICS_TYPE_STRING, "String", string))
  int Init(LogicsBlock* b) {
    // On failure the wrapper still calls Free, which then disposes this string in its half-made
    // state.
    if (wString_Initialize(&string, 16) != 0) return -1;
    const char* text = "";
    LogicsBlock_GetConstant_STRING(b, "Value", &text);
    wString_Set(&string, text);
    // Only these three spellings count as true. The text "1" gives Boolean 0 and Decimal 1, while
    // "true" gives Boolean 1 and Decimal 0.
    boolean = strcmp(text, "true") == 0 || strcmp(text, "True") == 0 || strcmp(text, "TRUE") == 0;
    decimal = strtod(text, nullptr);  // 0 when the text does not begin with a number
    return 0;
  }
  void Work(int, double) {}
  // The wrapper frees the record right after this call, so the string's storage has to be released
  // here.
  void Free() { wString_Dispose(&string); }
};

}  // namespace

int Logics_Math_Initialize(LogicsBlock* block, void** state) { return LogicsBlockType<MathBlock>::Initialize(block, state); }
int Logics_If_Initialize(LogicsBlock* block, void** state) { return LogicsBlockType<IfBlock>::Initialize(block, state); }
int Logics_Span_Initialize(LogicsBlock* block, void** state) { return LogicsBlockType<SpanBlock>::Initialize(block, state); }
// Min and Max share one template; the flag is fixed at compile time, so each has its own Work
// without a runtime switch.
int Logics_Min_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<ExtremeBlock<false>>::Initialize(block, state);
}
int Logics_Max_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<ExtremeBlock<true>>::Initialize(block, state);
}
int Logics_Average_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<AverageBlock>::Initialize(block, state);
}
int Logics_Dewpoint_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<DewpointBlock>::Initialize(block, state);
}
int Logics_Constant_Initialize(LogicsBlock* block, void** state) {
  return LogicsBlockType<ConstantBlock>::Initialize(block, state);
}
