#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/uuid.h"
#include "tests/support/Capture.h"

namespace {

const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST(ComIDTest, DeviceIdentityFromTheMacAddress) {
  ComID id;
  memset(&id, 0xAB, sizeof(id));
  ComID_FromMAC(&id, kMac);
  EXPECT_STREQ(ComID_ToString(&id), "50469327-0000-0000-0000-001122334455");
  EXPECT_STREQ(ComID_ToShortString(&id), "50469327-001122334455");
  EXPECT_EQ(id.S2, 0);
  EXPECT_EQ(id.Index, 0);
}

struct UnpackCase {
  const char* name;
  uint8_t type, valueType, reserved, s1;
  bool valid;
};

TEST(ComIDTest, UnpackAcceptsOnlyValidPackedForms) {
  const UnpackCase cases[] = {
      {"Type 10", 10, 1, 0, 0, false},
      {"ValueType 18", 1, 18, 0, 0, false},
      {"device with a value type", 0, 3, 0, 0, false},
      {"reserved byte set", 1, 1, 1, 0, false},
      {"S1 of 8", 1, 1, 0, 8, false},
      {"largest valid", 9, 17, 0, 7, true},
      {"the device itself", 0, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t packed[16] = {0x50, 0x46, 0x93, 0x27, 0x01, 0x02, c.type, c.valueType, c.reserved, c.s1,
                          1,    2,    3,    4,    5,    6};
    ComID id;
    ComID_Clear(&id);
    id.S2 = 0x5A;
    EXPECT_EQ(ComID_Unpack(packed, &id), c.valid);
    if (c.valid) {
      EXPECT_EQ(id.Index, 0x0102);
      EXPECT_EQ(id.Type, c.type);
      EXPECT_EQ(id.ValueType, c.valueType);
      EXPECT_EQ(id.S1, c.s1);
      EXPECT_EQ(id.DeviceID[5], 6);
      EXPECT_EQ(id.S2, 0x5A);  // not carried, not touched
      uint8_t again[16];
      ComID_Pack(&id, again);
      EXPECT_EQ(memcmp(again, packed, 16), 0);
    }
  }
}

TEST(ComIDTest, PackCarriesOnlyTheLowBitsOfItsFields) {
  ComID id;
  ComID_FromMAC(&id, kMac);
  id.S1 = 0xFF;
  id.Type = 0x105;
  id.ValueType = 0x203;
  id.Index = 0xA1B2;
  uint8_t packed[16];
  ComID_Pack(&id, packed);
  EXPECT_EQ(packed[4], 0xA1);
  EXPECT_EQ(packed[5], 0xB2);
  EXPECT_EQ(packed[6], 0x05);
  EXPECT_EQ(packed[7], 0x03);
  EXPECT_EQ(packed[8], 0x00);
  EXPECT_EQ(packed[9], 0x07);

  ComID other = id;
  other.S2 = 9;
  other.S1 = 0x07;
  EXPECT_TRUE(ComID_Compare(&id, &other));  // S2 and the upper S1 bits take no part
  other.Index++;
  EXPECT_FALSE(ComID_Compare(&id, &other));
}

TEST(ComIDTest, ParseNeedsExactly36StrictCharactersOfAValidPackedForm) {
  ComID id;
  EXPECT_TRUE(ComID_Parse("50469327-0001-0203-0005-001122334455", &id));
  EXPECT_EQ(id.Index, 1);
  EXPECT_EQ(id.Type, 2);
  EXPECT_EQ(id.ValueType, 3);
  EXPECT_EQ(id.S1, 5);
  EXPECT_TRUE(ComID_Parse("50469327-0001-0203-0005-00112233AABB", &id));  // upper case
  EXPECT_STREQ(ComID_ToString(&id), "50469327-0001-0203-0005-00112233aabb");
  EXPECT_FALSE(ComID_Parse("50469327-0001-0203-0005-00112233445", &id));    // 35
  EXPECT_FALSE(ComID_Parse("50469327-0001-0203-0005-0011223344556", &id));  // 37
  EXPECT_FALSE(ComID_Parse("50469327-0001-0203-0005-0011223344 5", &id));
  EXPECT_FALSE(ComID_Parse("50469327-0001-0a03-0005-001122334455", &id));  // Type 10
  EXPECT_FALSE(ComID_Parse("50469327x0001-0203-0005-001122334455", &id));
  EXPECT_FALSE(ComID_Parse(nullptr, &id));
  EXPECT_FALSE(ComID_Parse("50469327-0001-0203-0005-001122334455", nullptr));
}

TEST(ComIDTest, TravelsAsAUuidValue) {
  ComID id, back;
  ASSERT_TRUE(ComID_Parse("50469327-0007-0301-0003-001122334455", &id));
  ComValue v;
  ComID_ToComValue(&id, &v);
  EXPECT_EQ(v.type, ComValue_Type_UUID);
  EXPECT_STREQ(ComValue_ToString(&v), "UUID(50469327-0007-0301-0003-001122334455)");
  ComID_Clear(&back);
  EXPECT_EQ(ComID_FromComValue(&back, &v), 0);
  EXPECT_TRUE(ComID_Compare(&id, &back));

  uuid u;
  EXPECT_EQ(ComID_ToUUID(&id, &u), 0);
  EXPECT_STREQ(u.text, "50469327-0007-0301-0003-001122334455");

  EXPECT_EQ(ComID_FromComValue(nullptr, &v), -1);
  EXPECT_EQ(ComID_FromComValue(&back, nullptr), -1);
  v.payload.UUID[6] = 10;
  EXPECT_EQ(ComID_FromComValue(&back, &v), -3);
  v.type = ComValue_Type_STRING;
  EXPECT_EQ(ComID_FromComValue(&back, &v), -2);
}

TEST(ComIDTest, PrintfLogsEveryField) {
  ComID id;
  ComID_FromMAC(&id, kMac);
  id.S1 = 5;
  id.S2 = 0x42;
  CaptureStdout();
  ComID_Printf("self", &id);
  ComID_Printf("none", nullptr);
  fflush(stdout);
  std::string out = CapturedStdout();
  for (const char* line : {"-----------ComID(self)-----------\r\n", "Full: 50469327-0000-0000-0005-001122334455\r\n",
                           "Short: 50469327-001122334455\r\n", "deviceType: 50469327\r\n", "Index: 0\r\n", "Type: 0\r\n",
                           "ValueType: 0\r\n", "S2: 42\r\n", "S1: 05 (writable=1, readable=0, eventMode=1)\r\n",
                           "DeviceID: 001122334455\r\n", "-------------------------------\r\n",
                           "-----------ComID(none)-----------\r\n", "NULL\r\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

}  // namespace
