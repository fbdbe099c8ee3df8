#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/MD5.h"
#include "Libs/uuid.h"

namespace {

struct ParseCase {
  const char* text;
  int parseL;     // uuid_ParseL
  bool validate;  // uuid_Validate
};

TEST(uuidTest, ParsingIsStrict) {
  const ParseCase cases[] = {
      {"00000000-0000-0000-0000-000000000000", 36, true},
      {"0123abcd-EF01-4567-89ab-CDEF01234567", 36, true},  // either case
      {"0123abcd-ef01-4567-89ab-cdef01234567.json", 36, false},  // a file name: parse reads 36
      {"0123abcd-ef01-4567-89ab-cdef0123456", -1, false},  // 35 characters
      {"0123abcdef01456789abcdef01234567", -1, false},  // 32 digits without dashes
      {"0123abcd0ef0104567089ab0cdef01234567", -2, false},  // no dash at all
      {"0123abcd-ef01-4567089ab-cdef01234567", -2, false},  // one dash missing
      {"0123abc-def01-4567-89ab-cdef01234567", -2, false},  // dash in the wrong place
      {"0123abcg-ef01-4567-89ab-cdef01234567", -3, false},  // not hex
      {" 123abcd-ef01-4567-89ab-cdef01234567", -3, false},  // blank
      {"+123abcd-ef01-4567-89ab-cdef01234567", -3, false},  // sign
      {"0x23abcd-ef01-4567-89ab-cdef01234567", -3, false},  // prefix
      {"0123abcd-ef01-4567-89ab-cdef0123456:", -3, false},  // separator in a group
      {"0123abcd-ef01-4567-89ab-cd:f01234567", -3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uuid id;
    uuid_Clear(&id);
    id.bytes[0] = 0x99;
    uuid_Update(&id);
    EXPECT_EQ(uuid_ParseL(&id, c.text), c.parseL);
    EXPECT_EQ(uuid_Validate(c.text), c.validate);
    uuid other;
    EXPECT_EQ(uuid_Parse(&other, c.text), c.parseL == 36 ? 0 : 1);
    EXPECT_EQ(uuid_tryParse(&other, c.text), c.parseL == 36);
    if (c.parseL != 36) {
      EXPECT_EQ(id.bytes[0], 0x99) << "a failed parse changed the record";
      EXPECT_STREQ(id.text, "99000000-0000-0000-0000-000000000000");
    }
  }
  EXPECT_EQ(uuid_ParseL(nullptr, nullptr), -1);
  EXPECT_FALSE(uuid_Validate(nullptr));
}

TEST(uuidTest, ParsedTextIsCanonicalLowerCase) {
  uuid id;
  ASSERT_EQ(uuid_Parse(&id, "0123ABCD-EF01-4567-89AB-CDEF01234567"), 0);
  EXPECT_STREQ(id.text, "0123abcd-ef01-4567-89ab-cdef01234567");
  EXPECT_EQ(id.bytes[0], 0x01);
  EXPECT_EQ(id.bytes[15], 0x67);
  char plain[33];
  uuid_ToStringEx(id.bytes, plain);
  EXPECT_STREQ(plain, "0123abcdef01456789abcdef01234567");
  ASSERT_EQ(uuid_Parse(&id, "00000000-0000-0000-0000-000000000000"), 0);
  EXPECT_TRUE(uuid_IsEmpty(&id));
}

TEST(uuidTest, RecordOperations) {
  uuid a, b;
  uuid_Generate(&a);
  EXPECT_EQ(a.bytes[6] >> 4, 4);           // version 4
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);      // RFC 4122 variant
  EXPECT_TRUE(uuid_Validate(a.text));
  EXPECT_FALSE(uuid_IsEmpty(&a));
  uuid_Set(&b, &a);
  EXPECT_EQ(uuid_Compare(&a, &b), 0);
  EXPECT_STREQ(a.text, b.text);
  b.bytes[3] ^= 1;
  uuid_Update(&b);
  EXPECT_NE(uuid_Compare(&a, &b), 0);
  EXPECT_EQ(uuid_Compare(&a, &b), -uuid_Compare(&b, &a));

  uuid_Clear(&b);
  EXPECT_STREQ(b.text, "00000000-0000-0000-0000-000000000000");
  const uint8_t four[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  uuid_SetData(&b, four, 4);
  EXPECT_STREQ(b.text, "deadbeef-0000-0000-0000-000000000000");
  uint8_t out[16];
  uuid_Export(out, &b);
  EXPECT_EQ(memcmp(out, uuid_GetData(&b), 16), 0);

  EXPECT_TRUE(uuid_ValidateData(a.bytes, 16));
  EXPECT_FALSE(uuid_ValidateData(a.bytes, 15));
  const uint8_t zero[16] = {};
  EXPECT_FALSE(uuid_ValidateData(zero, 16));
}

TEST(uuidTest, HashOfANameIsItsMd5) {
  uuid a, b;
  uuid_GenerateHash(&a, "Kestrix device 7");
  uuid_GenerateHash(&b, "Kestrix device 7");
  EXPECT_EQ(uuid_Compare(&a, &b), 0);
  uuid_GenerateHash(&b, "abc");
  EXPECT_STREQ(b.text, "90015098-3cd2-4fb0-d696-3f7d28e17f72");
}

}  // namespace
