// json-parser and jansson cannot share a translation unit: their type names collide.
#include <gtest/gtest.h>

#include <cstring>

#include <json.h>

#include "Libs/JSON/json_extend.h"

namespace {

// The getters tell their failures apart: -1 for a root that is no object, -2 for a missing name,
// -3 for a null root or a value of the wrong type, -4 for a text that does not convert.
TEST(JSONParserByKeyTest, Getters) {
  const char text[] = R"({"i": 3, "d": 2.9, "s": "12", "sx": "12x", "so": "99999999999", "neg": "-1",
                          "t": "true", "T": "TRUE", "F": "False", "b": false, "a": [1], "str": "x", "i": 4})";
  json_value* v = json_parse(text, strlen(text));
  ASSERT_NE(v, nullptr);
  int32_t i = 0;
  EXPECT_EQ(json_extend_getIntValueByName(v, "i", &i), 0);
  EXPECT_EQ(i, 3) << "the first member of a repeated name";
  EXPECT_EQ(json_extend_getIntValueByName(v, "d", &i), 0);
  // The fraction is cut off, not rounded: 2.9 gives 2.
  EXPECT_EQ(i, 2);
  EXPECT_EQ(json_extend_getIntValueByName(v, "s", &i), 0);
  EXPECT_EQ(i, 12);
  EXPECT_EQ(json_extend_getIntValueByName(v, "sx", &i), -4);
  EXPECT_EQ(json_extend_getIntValueByName(v, "so", &i), -4) << "overflow";
  EXPECT_EQ(json_extend_getIntValueByName(v, "a", &i), -3);
  EXPECT_EQ(json_extend_getIntValueByName(v, "zz", &i), -2);
  EXPECT_EQ(json_extend_getIntValueByName(nullptr, "i", &i), -3);
  // The first member's value is the number 3, which has no members of its own.
  EXPECT_EQ(json_extend_getIntValueByName(v->u.object.values[0].value, "i", &i), -1);
  uint32_t u = 0;
  // Refused instead of wrapping around to 4294967295.
  EXPECT_EQ(json_extend_getUIntValueByName(v, "neg", &u), -4);
  int64_t l = 0;
  // The text that overflowed 32 bits, whose largest value is 2147483647, fits into 64.
  EXPECT_EQ(json_extend_getLngValueByName(v, "so", &l), 0);
  EXPECT_EQ(l, 99999999999ll);
  uint8_t b = 9;
  EXPECT_EQ(json_extend_getBoolValueByName(v, "t", &b), 0);
  EXPECT_EQ(b, 1);
  // "true" and "False" are accepted, yet "TRUE" is not, so the comparison does not simply ignore
  // case.
  EXPECT_EQ(json_extend_getBoolValueByName(v, "T", &b), -4);
  EXPECT_EQ(json_extend_getBoolValueByName(v, "F", &b), 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(json_extend_getBoolValueByName(v, "i", &b), 0);
  EXPECT_EQ(b, 1);
  double d = 0;
  EXPECT_EQ(json_extend_getDblValueByName(v, "s", &d), 0);
  EXPECT_EQ(d, 12);
  const char* s = "old";
  EXPECT_EQ(json_extend_getStringValueByName(v, "i", &s), -3);
  // A failed call clears the caller's pointer, so the old text cannot be taken for a result.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(json_extend_getStringValueByName(v, "str", &s), 0);
  EXPECT_STREQ(s, "x");
  json_value* node = v;
  EXPECT_EQ(json_extend_getNodeByName(v, "zz", &node), -2);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(json_extend_getArrayByName(v, "a", &node), 0);
  // The null entry is passed over and the name is found in the second object.
  json_value* values[] = {nullptr, v};
  EXPECT_EQ(json_extend_getIntValueByName_(values, 2, "i", &i), 0);
  json_value_free(v);
}

}  // namespace
