// The exact value text: a FLOAT or DOUBLE in the shortest text that reads back to the very same
// value, in the usual "TYPE(value)" form, so that a stored setpoint comes back unrounded.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Libs/ComValue.h"

namespace {

ComValue Double(double x) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetDouble(&v, 1, x);
  return v;
}

ComValue Float(float x) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetFloat(&v, 1, x);
  return v;
}

struct ExactCase {
  ComValue value;
  const char* text;
};

TEST(ComValueExactText, FloatingValuesReadBackToTheSameBitsInTheirShortestText) {
  const double inf = std::numeric_limits<double>::infinity();
  const ExactCase cases[] = {
      {Double(-2.718281828), "DOUBLE(-2.718281828)"},
      {Double(0.1), "DOUBLE(0.1)"},
      {Double(2.5), "DOUBLE(2.5)"},
      {Double(1e-300), "DOUBLE(1e-300)"},
      {Double(5e-324), "DOUBLE(5e-324)"},
      {Double(DBL_MAX), "DOUBLE(1.7976931348623157e+308)"},
      {Double(123456789012345678.0), "DOUBLE(123456789012345680)"},
      {Double(-0.0), "DOUBLE(-0)"},
      {Double(inf), "DOUBLE(inf)"},
      {Double(-inf), "DOUBLE(-inf)"},
      {Double(std::nan("")), "DOUBLE(nan)"},
      {Float(3.14159274f), "FLOAT(3.1415927)"},
      {Float(0.1f), "FLOAT(0.1)"},
      {Float(-2.718281828f), "FLOAT(-2.7182817)"},
      {Float(16777216.0f), "FLOAT(16777216)"},
      {Float(1e-45f), "FLOAT(1e-45)"},
      {Float(FLT_MAX), "FLOAT(3.4028235e+38)"},
  };
  for (const ExactCase& c : cases) {
    std::string text = ComValue_ToExactString(&c.value);
    EXPECT_EQ(text, c.text);
    ComValue back;
    ASSERT_GT(ComValue_Parse(text.c_str(), &back), 0) << text;
    EXPECT_EQ(back.type, c.value.type) << text;
    if (c.value.type == ComValue_Type_DOUBLE && std::isnan(c.value.payload.DOUBLE)) {
      EXPECT_TRUE(std::isnan(back.payload.DOUBLE)) << text;
    } else if (c.value.type == ComValue_Type_DOUBLE) {
      EXPECT_EQ(memcmp(&back.payload.DOUBLE, &c.value.payload.DOUBLE, sizeof(double)), 0) << text;
    } else {
      EXPECT_EQ(memcmp(&back.payload.FLOAT, &c.value.payload.FLOAT, sizeof(float)), 0) << text;
    }
  }
}

// Only the numbers of FLOAT and DOUBLE are written differently; everything else is the value
// text of ComValue_ToString.
TEST(ComValueExactText, OtherTypesKeepTheirText) {
  for (const char* text : {"UI16(5)", "I64(-9223372036854775808)", "BOOL(True)", "STRING(2.5)"}) {
    ComValue v;
    ASSERT_GT(ComValue_Parse(text, &v), 0) << text;
    std::string usual = ComValue_ToString(&v);
    EXPECT_EQ(std::string(ComValue_ToExactString(&v)), usual) << text;
  }
  EXPECT_STREQ(ComValue_ToExactString(nullptr), "NULL()");
}

}  // namespace
