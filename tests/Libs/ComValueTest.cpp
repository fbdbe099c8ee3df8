#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Libs/ComValue.h"
#include "Libs/uuid.h"
#include "tests/support/Capture.h"

namespace {

ComValue Parsed(const char* text) {
  ComValue v;
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

ComValue Make(uint8_t type) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = type;
  ComValue_GetSize(&v);
  return v;
}

ComValue Float(float x) {
  ComValue v = Make(ComValue_Type_FLOAT);
  v.payload.FLOAT = x;
  return v;
}

ComValue Double(double x) {
  ComValue v = Make(ComValue_Type_DOUBLE);
  v.payload.DOUBLE = x;
  return v;
}

struct ParseCase {
  const char* text;
  int result;
  const char* printed;  // ComValue_ToString of the parsed value, for a positive result
};

TEST(ComValueTest, ParseResultsAndTextsOfEveryType) {
  const std::string longText(200, 'x');
  const std::string longString = "STRING(" + longText + ")";
  const std::string cutString = "STRING(" + std::string(128, 'x') + ")";
  const ParseCase cases[] = {
      {"UI8(0)", 6, "UI8(0)"},
      {"UI8( 7)", 7, "UI8(7)"},
      {"UI8(7) and more", 6, "UI8(7)"},
      {"UI8(256)", 8, "UI8(0)"},  // stored modulo the width, as scanf does
      {"UI8(-1)", 7, "UI8(255)"},
      {"UI8(7x)", -7, nullptr},
      {"UI8()", -6, nullptr},
      {"UI9(1)", -4, nullptr},
      {"(1)", -3, nullptr},
      {"ABCDEFGHIJKLMNOP(1)", -3, nullptr},
      {"UI8 1", -2, nullptr},
      {"UI8(1", -5, nullptr},
      {"ui8(1)", -4, nullptr},
      {"UI16(65535)", 11, "UI16(65535)"},
      {"UI16(x)", -8, nullptr},
      {"UI16(1 )", -9, nullptr},
      {"UI32(4294967295)", 16, "UI32(4294967295)"},
      {"UI32()", -10, nullptr},
      {"UI32(1.5)", -11, nullptr},
      {"UI64(18446744073709551615)", 26, "UI64(18446744073709551615)"},
      {"UI64(q)", -12, nullptr},
      {"UI64(1q)", -13, nullptr},
      {"I8(-128)", 8, "I8(-128)"},
      {"I8()", -14, nullptr},
      {"I8(1-)", -15, nullptr},
      {"I16(-32768)", 11, "I16(-32768)"},
      {"I16(z)", -16, nullptr},
      {"I16(2z)", -17, nullptr},
      {"I32(0x10)", 9, "I32(16)"},  // %i reads hexadecimal and octal prefixes
      {"I32(010)", 8, "I32(8)"},
      {"I32(k)", -18, nullptr},
      {"I32(3k)", -19, nullptr},
      {"I64(-9223372036854775808)", 25, "I64(-9223372036854775808)"},
      {"I64()", -20, nullptr},
      {"I64(1 2)", -21, nullptr},
      {"BOOL(True)", 10, "BOOL(True)"},
      {"BOOL(true)", 10, "BOOL(True)"},
      {"BOOL(False)", 11, "BOOL(False)"},
      {"BOOL(false)", 11, "BOOL(False)"},
      {"BOOL(TRUE)", -22, nullptr},
      {"BOOL(FALSE)", -23, nullptr},
      {"BOOL(no)", -24, nullptr},
      {"FLOAT(1.5)", 10, "FLOAT(1.50)"},
      {"FLOAT(x)", -25, nullptr},
      {"FLOAT(1.5x)", -26, nullptr},
      {"DOUBLE(1.5)", 11, "DOUBLE(1.5000)"},
      {"DOUBLE()", -27, nullptr},
      {"DOUBLE(2.5q)", -28, nullptr},
      {"STRING(Core)", 12, "STRING(Core)"},
      {"STRING()", 8, "STRING()"},
      {"STRING(a(b)c)", 13, "STRING(a(b)c)"},  // runs to the last ')'
      {"STRING(x) y (z)", 15, "STRING(x) y (z)"},
      {longString.c_str(), (int)longString.size(), cutString.c_str()},
      {"BUFFER(0a0b0c)", 14, "BUFFER(0a0b0c)"},
      {"BUFFER(0a:0b)", 13, "BUFFER(0a0b)"},
      {"BUFFER(0A0B)", 12, "BUFFER(0a0b)"},
      {"BUFFER()", -29, nullptr},
      {"BUFFER(0a0)", -29, nullptr},  // an odd number of digits
      {"BUFFER(0g)", -29, nullptr},
      {"BUFFER( 0a)", -29, nullptr},
      {"BUFFER(0x0a)", -29, nullptr},
      {"UUID(00112233-4455-6677-8899-aabbccddeeff)", 42, "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
      {"UUID(00112233-4455-6677-8899-AABBCCDDEEFF)", 42, "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
      {"UUID(00112233445566778899aabbccddeeff)", -30, nullptr},
      {"UUID(0011223-34455-6677-8899-aabbccddeeff)", -30, nullptr},
      {"UUID(00112233-4455-6677-8899-aabbccddee)", -30, nullptr},
      {"E48ID(001122334455)", 19, "E48ID(001122334455)"},
      {"E48ID(0011223344)", -31, nullptr},
      {"E48ID(00112233445566)", -32, nullptr},
      {"MAC(00:11:22:33:44:55)", 22, "MAC(001122334455)"},
      {"MAC(0011)", -33, nullptr},
      {"MAC(0011223344556)", -34, nullptr},
      {"MAC(00112233445g)", -33, nullptr},
      {"IP(192.168.1.10)", 16, "IP(192.168.1.10)"},
      {"IP(1.2.3)", -35, nullptr},
      {"IP(1.2.3.4.5)", -36, nullptr},
      {"NONE()", 6, "NONE()"},
      {"NONE(anything)", 14, "NONE()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ComValue v;
    memset(&v, 0xEE, sizeof(v));
    int r = ComValue_Parse(c.text, &v);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(ComValue_Parse(c.text, nullptr), c.result);  // a mere syntax test
    if (r > 0) {
      EXPECT_STREQ(ComValue_ToString(&v), c.printed);
    } else {
      EXPECT_EQ(v.type, 0xEE) << "a failed parse wrote its output";
    }
  }
  EXPECT_EQ(ComValue_Parse(nullptr, nullptr), -1);
}

TEST(ComValueTest, SizeByteAfterParseAndGetSize) {
  ComValue s = Parsed("STRING(Core)");
  EXPECT_EQ(s.size, 128);
  EXPECT_EQ(ComValue_GetSize(&s), 5);
  ComValue b = Parsed("BUFFER(0a0b0c)");
  EXPECT_EQ(b.size, 3);
  EXPECT_EQ(ComValue_GetSize(&b), 3);
  ComValue flag = Parsed("BOOL(True)");
  EXPECT_EQ(flag.size, 0);
  EXPECT_EQ(ComValue_GetSize(&flag), 1);
  ComValue u = Make(ComValue_Type_UI32);
  u.size = 0;
  EXPECT_EQ(ComValue_GetSize(&u), 4);
  EXPECT_EQ(u.size, 4);
  ComValue none = Make(ComValue_Type_NONE);
  EXPECT_EQ(ComValue_GetSize(&none), 0);
  ComValue bad = Make(ComValue_Type_BUFFER);
  bad.size = 200;  // never more than the payload
  EXPECT_EQ(ComValue_GetSize(&bad), 129);
  ComValue unknown = Make(30);
  EXPECT_EQ(ComValue_GetSize(&unknown), 0);
}

TEST(ComValueTest, TextFormsOfStoredValues) {
  ComValue v = Float(1.5f);
  EXPECT_STREQ(ComValue_ToString(&v), "FLOAT(1.50)");
  v = Double(1.5);
  EXPECT_STREQ(ComValue_ToString(&v), "DOUBLE(1.5000)");
  v = Make(ComValue_Type_I8);
  v.payload.data[0] = 0xFF;
  EXPECT_STREQ(ComValue_ToString(&v), "I8(-1)");
  v = Make(ComValue_Type_BOOL);
  v.payload.BOOL = 2;
  EXPECT_STREQ(ComValue_ToString(&v), "BOOL(False)");
  EXPECT_STREQ(ComValue_ToString_ex(&v), "false");
  v.payload.BOOL = 1;
  EXPECT_STREQ(ComValue_ToString_ex(&v), "true");
  v = Parsed("BUFFER(0a0b)");
  EXPECT_STREQ(ComValue_ToString_ex(&v), "0a0b");
  v = Make(ComValue_Type_NONE);
  EXPECT_STREQ(ComValue_ToString_ex(&v), "");
  v = Make(25);
  EXPECT_STREQ(ComValue_ToString(&v), "UNKNOWN()");
  EXPECT_STREQ(ComValue_ToString_ex(&v), "");
  EXPECT_STREQ(ComValue_ToString(nullptr), "NULL()");
  // A STRING payload without a NUL prints at most 128 characters.
  v = Make(ComValue_Type_STRING);
  memset(v.payload.STRING, 'y', sizeof(v.payload.STRING));
  EXPECT_EQ(strlen(ComValue_ToString_ex(&v)), 128u);
}

TEST(ComValueTest, TypeTable) {
  EXPECT_STREQ(ComValue_Type_ToString(ComValue_Type_MAC), "MAC");
  EXPECT_STREQ(ComValue_Type_ToString(18), "UNKNOWN");
  EXPECT_EQ(ComValue_Type_Parse("DOUBLE"), ComValue_Type_DOUBLE);
  EXPECT_EQ(ComValue_Type_Parse("double"), ComValue_Type_NONE);
  EXPECT_EQ(ComValue_GetBitSize(ComValue_Type_STRING), 1024);
  EXPECT_EQ(ComValue_GetBitSize(ComValue_Type_BUFFER), 136);
  EXPECT_EQ(ComValue_GetBitSize(ComValue_Type_BOOL), 1);
  ComValue b = Make(ComValue_Type_BOOL), f = Make(ComValue_Type_FLOAT), u = Make(ComValue_Type_UI64);
  EXPECT_FALSE(ComValue_IsNumber(&b));
  EXPECT_TRUE(ComValue_IsNumber(&f));
  EXPECT_TRUE(ComValue_IsNumber(&u));
}

struct CompareCase {
  const char* name;
  ComValue a, b;
  int result;
  int exact = -1;  // ComValue_CompareExact where it differs from result
};

TEST(ComValueTest, Compare) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ComValue bool2 = Make(ComValue_Type_BOOL), bool1 = Make(ComValue_Type_BOOL);
  bool2.payload.BOOL = 2;
  bool1.payload.BOOL = 1;
  ComValue buf3 = Parsed("BUFFER(0a0b0c)"), buf2 = Parsed("BUFFER(0a0b)");
  const CompareCase cases[] = {
      {"floats within 0.01", Float(1.000f), Float(1.009f), 0, 1},
      {"floats 0.02 apart", Float(1.0f), Float(1.02f), 1},
      {"float against double, float tolerance", Float(1.0f), Double(1.005), 0, 1},
      {"double against float, double tolerance", Double(1.0), Float(1.005f), 1},
      {"doubles within 0.0001", Double(1.0), Double(1.00005), 0, 1},
      {"doubles 0.001 apart", Double(1.0), Double(1.001), 1},
      {"NaN against a number", Float(nan), Float(1.0f), 1},
      {"number against NaN", Double(2.0), Double((double)nan), 1},
      {"NaN against NaN", Float(nan), Double((double)nan), 0},
      {"float 21.5 and 21.505", Float(21.5f), Float(21.505f), 0, 1},
      {"float and double of one magnitude", Float(21.5f), Double(21.5), 0},
      {"equal infinities", Double(INFINITY), Double(INFINITY), 0},
      {"different types", Parsed("UI8(1)"), Parsed("UI16(1)"), 1},
      {"equal integers", Parsed("I64(-5)"), Parsed("I64(-5)"), 0},
      {"different integers", Parsed("UI32(5)"), Parsed("UI32(6)"), 1},
      {"BOOL bytes 2 and 1", bool2, bool1, 1},
      {"none", Make(ComValue_Type_NONE), Make(ComValue_Type_NONE), 0},
      {"equal strings", Parsed("STRING(ab)"), Parsed("STRING(ab)"), 0},
      {"different strings", Parsed("STRING(ab)"), Parsed("STRING(abc)"), 1},
      {"buffers of different sizes", buf3, buf2, 1},
      {"equal buffers", buf2, Parsed("BUFFER(0a:0b)"), 0},
      {"different UUIDs", Parsed("UUID(00112233-4455-6677-8899-aabbccddeeff)"),
       Parsed("UUID(00112233-4455-6677-8899-aabbccddeefe)"), 1},
      {"equal IPs", Parsed("IP(10.0.0.1)"), Parsed("IP(10.0.0.1)"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComValue_Compare(&c.a, &c.b), c.result);
    EXPECT_EQ(ComValue_CompareExact(&c.a, &c.b), c.exact < 0 ? c.result : c.exact);
  }
  ComValue x = Parsed("UI8(1)");
  EXPECT_EQ(ComValue_Compare(nullptr, nullptr), 0);
  EXPECT_EQ(ComValue_Compare(&x, nullptr), 1);
}

TEST(ComValueTest, ConversionsOutOfAValueSaturateFloatingValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ComValue big = Double(1e20), neg = Double(-1.0), n = Double(nan), mid = Double(-3.9);
  EXPECT_EQ(ComValue_ToInt32(&big), INT32_MAX);
  EXPECT_EQ(ComValue_ToUInt32(&big), UINT32_MAX);
  EXPECT_EQ(ComValue_ToInt64(&big), INT64_MAX);
  EXPECT_EQ(ComValue_ToUInt64(&big), UINT64_MAX);
  EXPECT_EQ(ComValue_ToUInt32(&neg), 0u);
  EXPECT_EQ(ComValue_ToUInt64(&neg), 0u);
  EXPECT_EQ(ComValue_ToInt32(&n), 0);
  EXPECT_EQ(ComValue_ToUInt64(&n), 0u);
  EXPECT_EQ(ComValue_ToInt32(&mid), -3);  // truncated toward zero
  ComValue hugeNeg = Float(-1e30f);
  EXPECT_EQ(ComValue_ToInt64(&hugeNeg), INT64_MIN);

  // Integers widen by their own signedness and narrow to their low bits.
  ComValue i8 = Parsed("I8(-1)"), u64 = Parsed("UI64(4294967297)"), u8 = Parsed("UI8(200)");
  EXPECT_EQ(ComValue_ToUInt32(&i8), 0xFFFFFFFFu);
  EXPECT_EQ(ComValue_ToInt64(&i8), -1);
  EXPECT_EQ(ComValue_ToInt32(&u64), 1);
  EXPECT_EQ(ComValue_ToInt32(&u8), 200);
  EXPECT_EQ(ComValue_ToDouble(&i8), -1.0);
  ComValue t = Parsed("BOOL(True)");
  EXPECT_EQ(ComValue_ToInt32(&t), 1);
  EXPECT_EQ(ComValue_ToFloat(&t), 1.0f);
  ComValue s = Parsed("STRING(12)");
  EXPECT_EQ(ComValue_ToInt32(&s), 0);
  EXPECT_EQ(ComValue_ToDouble(&s), 0.0);

  uuid id;
  ComValue u = Parsed("UUID(00112233-4455-6677-8899-aabbccddeeff)");
  EXPECT_EQ(ComValue_ToUUID(&u, &id), 0);
  EXPECT_STREQ(id.text, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(ComValue_ToUUID(&u, nullptr), -1);
  EXPECT_EQ(ComValue_ToUUID(&s, &id), -2);
}

TEST(ComValueTest, ToBool) {
  struct Case {
    const char* text;
    bool result;
  } cases[] = {{"I32(-5)", false}, {"I32(5)", true},     {"UI8(0)", false},     {"UI64(7)", true},
               {"FLOAT(0.99)", false}, {"FLOAT(1)", true}, {"DOUBLE(nan)", true}, {"STRING(yes)", false},
               {"STRING(True)", true}, {"STRING(true)", true}, {"BOOL(True)", true}, {"IP(1.1.1.1)", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ComValue v = Parsed(c.text);
    EXPECT_EQ(ComValue_ToBool(&v), c.result);
  }
}

TEST(ComValueTest, SetSmartConvertsIntoTheTargetType) {
  ComValue dst = Parsed("UI8(0)"), src = Double(300.7);
  EXPECT_EQ(ComValue_SetSmart(&dst, &src), 0);
  EXPECT_EQ(dst.payload.UI8, 255);  // a floating source saturates
  src = Parsed("UI32(300)");
  EXPECT_EQ(ComValue_SetSmart(&dst, &src), 0);
  EXPECT_EQ(dst.payload.UI8, 44);  // an integer source keeps its low bits
  dst = Parsed("I8(0)");
  src = Double(-1000);
  ComValue_SetSmart(&dst, &src);
  EXPECT_EQ(dst.payload.I8, -128);
  dst = Parsed("UI64(0)");
  src = Parsed("I8(-1)");
  ComValue_SetSmart(&dst, &src);
  EXPECT_EQ(dst.payload.UI64, UINT64_MAX);
  dst = Parsed("STRING(old)");
  src = Float(1.5f);
  EXPECT_EQ(ComValue_SetSmart(&dst, &src), 0);
  EXPECT_STREQ(dst.payload.STRING, "1.50");
  dst = Parsed("BOOL(False)");
  src = Parsed("STRING(True)");
  ComValue_SetSmart(&dst, &src);
  EXPECT_EQ(dst.payload.BOOL, 1);
  dst = Parsed("DOUBLE(0)");
  src = Parsed("I16(-7)");
  ComValue_SetSmart(&dst, &src);
  EXPECT_EQ(dst.payload.DOUBLE, -7.0);
  for (const char* target : {"NONE()", "BUFFER(00)", "UUID(00112233-4455-6677-8899-aabbccddeeff)", "E48ID(001122334455)",
                             "MAC(001122334455)", "IP(1.2.3.4)"}) {
    SCOPED_TRACE(target);
    dst = Parsed(target);
    ComValue before = dst;
    EXPECT_EQ(ComValue_SetSmart(&dst, &src), -1);
    EXPECT_EQ(memcmp(&before, &dst, sizeof(dst)), 0);
  }
}

TEST(ComValueTest, SetFloatAndSetDouble) {
  ComValue v = Parsed("UI8(0)");
  v.size = 77;
  ComValue_SetFloat(&v, 0, 300.0f);
  EXPECT_EQ(v.payload.UI8, 255);
  EXPECT_EQ(v.size, 77);  // left as it was
  v = Parsed("I16(0)");
  ComValue_SetFloat(&v, 0, -12.9f);
  EXPECT_EQ(v.payload.I16, -12);
  v = Parsed("UI32(0)");
  ComValue_SetFloat(&v, 0, -5.0f);
  EXPECT_EQ(v.payload.UI32, 0u);
  v = Parsed("BOOL(False)");
  ComValue_SetFloat(&v, 0, 1.0f);
  EXPECT_EQ(v.payload.BOOL, 1);
  ComValue_SetFloat(&v, 0, 0.5f);
  EXPECT_EQ(v.payload.BOOL, 0);
  v = Parsed("STRING(x)");
  ComValue_SetFloat(&v, 0, 2.25f);
  EXPECT_STREQ(v.payload.STRING, "2.25");
  ComValue_SetDouble(&v, 0, 2.25);
  EXPECT_STREQ(v.payload.STRING, "2.2500");
  ComValue_SetDouble(&v, 0, 1e300);  // a text too long for the payload is cut
  EXPECT_EQ(strlen(v.payload.STRING), 128u);
  v = Parsed("IP(1.2.3.4)");
  ComValue_SetFloat(&v, 0, 5.0f);
  EXPECT_STREQ(ComValue_ToString(&v), "IP(1.2.3.4)");
  ComValue_SetFloat(&v, 1, 5.0f);
  EXPECT_STREQ(ComValue_ToString(&v), "FLOAT(5.00)");
  ComValue_SetDouble(&v, 1, 5.0);
  EXPECT_STREQ(ComValue_ToString(&v), "DOUBLE(5.0000)");
}

TEST(ComValueTest, Arithmetic) {
  ComValue v = Parsed("UI8(254)");
  ComValue_Increment(&v, 1);
  EXPECT_EQ(v.payload.UI8, 255);
  ComValue_Increment(&v, 1);
  EXPECT_EQ(v.payload.UI8, 255);  // saturates at the type's limit
  v = Double(0.5);
  ComValue_Increment(&v, 0.25);
  EXPECT_EQ(v.payload.DOUBLE, 0.75);
  v = Parsed("UI64(0)");
  for (int i = 0; i < 3; i++) ComValue_Increment(&v, 1);
  EXPECT_EQ(v.payload.UI64, 3u);
  v = Parsed("I8(-127)");
  ComValue_Decrement(&v, 5);
  EXPECT_EQ(v.payload.I8, -128);
  v = Float(1.5f);
  ComValue_Decrement(&v, 1);
  EXPECT_EQ(v.payload.FLOAT, 0.5f);
  v = Parsed("I32(-7)");
  ComValue_Multiply(&v, 2.5);
  EXPECT_EQ(v.payload.I32, -17);
  v = Parsed("STRING(abc)");
  ComValue_Increment(&v, 1);
  EXPECT_STREQ(v.payload.STRING, "abc");

  ComValue a = Parsed("UI8(5)"), b = Parsed("UI8(7)"), out = Make(ComValue_Type_UI8);
  EXPECT_EQ(ComValue_GetDelta(&a, &b, &out), 0);
  EXPECT_EQ(out.payload.UI8, 254);
  a = Parsed("I64(-9223372036854775808)");
  b = Parsed("I64(1)");
  EXPECT_EQ(ComValue_GetDelta(&a, &b, &out), 0);
  EXPECT_EQ(out.payload.I64, INT64_MAX);  // wraps in the type's width
  a = Parsed("BOOL(True)");
  b = Parsed("BOOL(False)");
  ComValue_GetDelta(&a, &b, &out);
  EXPECT_EQ(out.payload.BOOL, 1);
  a = Double(2.5);
  b = Double(1.0);
  ComValue_GetDelta(&a, &b, &out);
  EXPECT_EQ(out.payload.DOUBLE, 1.5);
  b = Float(1.0f);
  EXPECT_EQ(ComValue_GetDelta(&a, &b, &out), 1);
}

// One representative value of every type, as text.
const char* const kEveryType[] = {
    "NONE()", "UI8(200)", "UI16(513)", "UI32(4000000000)", "UI64(18446744073709551615)", "I8(-100)", "I16(-30000)",
    "I32(-2000000000)", "I64(-9000000000000000000)", "BOOL(True)", "FLOAT(-2.50)", "DOUBLE(3.1416)",
    "STRING(Hello (world))", "BUFFER(00ff10)", "UUID(50469327-b707-45bf-b54c-c5d8fd31c66c)", "E48ID(0a0b0c0d0e0f)",
    "MAC(001122334455)", "IP(192.168.1.10)"};

TEST(ComValueTest, EveryTypeThroughTextAndStorageFormAndBack) {
  for (const char* text : kEveryType) {
    SCOPED_TRACE(text);
    ComValue v = Parsed(text);
    EXPECT_STREQ(ComValue_ToString(&v), text);

    uint8_t stored[COMVALUE_PAYLOAD_SIZE];
    int n = ComValue_WriteToBuffer(&v, stored, sizeof(stored));
    ASSERT_GE(n, 0);
    ComValue back = Make(v.type);
    back.size = v.size;  // the storage form does not keep the size byte
    EXPECT_EQ(ComValue_ReadFromBuffer(&back, stored, (uint32_t)n), n);
    EXPECT_EQ(ComValue_Compare(&v, &back), 0);
    EXPECT_STREQ(ComValue_ToString(&back), text);
  }
}

TEST(ComValueTest, StorageFormSizesAndSoundness) {
  uint8_t out[200];
  ComValue d = Double(1.0);
  EXPECT_EQ(ComValue_WriteToBuffer(&d, out, 8), 8);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ComValue_WriteToBuffer(&d, out, 7), -2);
  ComValue s = Parsed("STRING(x)");
  EXPECT_EQ(ComValue_WriteToBuffer(&s, out, 128), -2);
  EXPECT_EQ(ComValue_WriteToBuffer(&s, out, 129), 129);
  ComValue unknown = Make(18);
  EXPECT_EQ(ComValue_WriteToBuffer(&unknown, out, sizeof(out)), -1);
  EXPECT_EQ(ComValue_ReadFromBuffer(&unknown, out, sizeof(out)), -1);
  EXPECT_EQ(ComValue_ReadFromBuffer(&d, out, 7), -2);
  ComValue bool2 = Make(ComValue_Type_BOOL);
  bool2.payload.BOOL = 2;
  EXPECT_EQ(ComValue_WriteToBuffer(&bool2, out, 1), 1);
  EXPECT_EQ(out[0], 0);

  // Outside bytes: a STRING is terminated inside its payload, a BOOL is 0 or 1.
  memset(out, 'z', sizeof(out));
  ComValue str = Make(ComValue_Type_STRING);
  EXPECT_EQ(ComValue_ReadFromBuffer(&str, out, 129), 129);
  EXPECT_EQ(strlen(str.payload.STRING), 128u);
  for (uint8_t byte : {0, 1, 2, 0x80, 0xFF}) {
    ComValue b = Make(ComValue_Type_BOOL);
    EXPECT_EQ(ComValue_ReadFromBuffer(&b, &byte, 1), 1);
    EXPECT_EQ(b.payload.BOOL, byte == 1 ? 1 : 0);
  }
}

TEST(ComValueTest, SetStringLimits) {
  ComValue v = Parsed("UI8(3)");
  std::string t128(128, 'a'), t129(129, 'b');
  EXPECT_EQ(ComValue_SetString(&v, t129.c_str(), 0), -1);
  EXPECT_EQ(v.type, ComValue_Type_UI8);  // untouched
  EXPECT_EQ(ComValue_SetString(&v, t129.c_str(), 1), 0);
  EXPECT_EQ(strlen(v.payload.STRING), 128u);
  EXPECT_EQ(v.size, 129);
  EXPECT_EQ(ComValue_SetString(&v, t128.c_str(), 0), 0);
  EXPECT_EQ(ComValue_SetString(&v, "ab", 0), 0);
  EXPECT_EQ(v.size, 3);
  EXPECT_EQ(v.payload.STRING[3], 0);  // cleared behind the text
  EXPECT_EQ(ComValue_SetUInt8(&v, 9)->payload.UI8, 9);
  EXPECT_EQ(v.size, 1);
}

TEST(ComValueTest, QuickParseLogsFailuresAndKeepsThePreviousValue) {
  ASSERT_NE(ComValue_QuickParse("UI16(7)"), nullptr);
  EXPECT_EQ(ComValue_QuickParse("UI16(8)"), &g_ComValue);
  CaptureStdout();
  EXPECT_EQ(ComValue_QuickParse("UI16(x)"), nullptr);
  fflush(stdout);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("ComValue_QuickParse: Failed to parse string: \"UI16(x)\" error: -8\r\n"), std::string::npos);
  EXPECT_EQ(g_ComValue.payload.UI16, 8);
}

TEST(ComValueTest, ParseJSONReadsAStringMember) {
  json_t* doc = json_pack("{s:s, s:i}", "value", "I16(-4)", "number", 5);
  ASSERT_NE(doc, nullptr);
  ComValue v;
  EXPECT_EQ(ComValue_ParseJSON(doc, "value", &v), 7);
  EXPECT_EQ(v.payload.I16, -4);
  EXPECT_EQ(ComValue_ParseJSON(doc, "number", &v), -1);
  EXPECT_EQ(ComValue_ParseJSON(doc, "missing", &v), -1);
  EXPECT_EQ(v.type, ComValue_Type_NONE);  // cleared first
  json_decref(doc);
}

TEST(ComValueTest, RandomizeFillsThePayloadByType) {
  ComValue v = Parsed("STRING(keep)");
  ComValue_Randomize(&v, ComValue_Type_STRING);
  EXPECT_STREQ(v.payload.STRING, "keep");
  bool anyNonZero = false;
  for (int i = 0; i < 4 && !anyNonZero; i++) {
    ComValue_Clear(&v);
    ComValue_Randomize(&v, ComValue_Type_UUID);
    for (uint8_t b : v.payload.UUID) anyNonZero |= b != 0;
  }
  EXPECT_TRUE(anyNonZero);
  for (int i = 0; i < 20; i++) {
    ComValue_Randomize(&v, ComValue_Type_BOOL);
    EXPECT_LE(v.payload.BOOL, 1);
  }
  EXPECT_EQ(std::string(ComValue_RandomizeToString(ComValue_Type_MAC)).size(), 17u);
}

}  // namespace

namespace {

// Titles with Swedish letters (two bytes each) and a three-byte sign: a cut at 128 bytes must not
// split one, or the text could no longer be sent as JSON.
TEST(ComValueStringCut, ALongTextIsCutAtTheLastWholeCharacterWithinTheLimit) {
  auto repeat = [](const char* piece, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += piece;
    return s;
  };
  const std::string a127(127, 'a'), a126(126, 'a');
  struct {
    const char* name;
    std::string text;
    std::string kept;
  } cases[] = {
      {"two_byte_letter_across_the_limit", a127 + "\xc3\xa5" "x", a127},
      {"two_byte_letter_ending_at_the_limit", a126 + "\xc3\xa4" "x", a126 + "\xc3\xa4"},
      {"three_byte_sign_across_the_limit", a126 + "\xe2\x82\xac" "x", a126},
      {"only_two_byte_letters", repeat("\xc3\xb6", 70), repeat("\xc3\xb6", 64)},
      {"ascii_is_cut_at_the_limit", std::string(200, 'b'), std::string(128, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComValue v;
    ASSERT_EQ(ComValue_SetString(&v, c.text.c_str(), 1), 0);
    EXPECT_EQ(std::string(v.payload.STRING), c.kept);
    json_t* encoded = json_string(v.payload.STRING);  // refuses text that is not UTF-8
    EXPECT_NE(encoded, nullptr);
    json_decref(encoded);
    EXPECT_EQ(ComValue_SetString(&v, c.text.c_str(), 0), -1);
    ComValue parsed;
    ASSERT_GT(ComValue_Parse(("STRING(" + c.text + ")").c_str(), &parsed), 0);
    EXPECT_EQ(std::string(parsed.payload.STRING), c.kept);
  }
}

}  // namespace
