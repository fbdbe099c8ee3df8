// The serial device network: its port, the loader over the device folder, and "Bind".
#include <gtest/gtest.h>

#include <string>

#include "Libs/Buffer.h"
#include "Libs/Folder.h"
#include "core/Args.h"
#include "devices/Kestrix.h"
#include "devices/KestrixDevice.h"
#include "tests/devices/VirtualManagerFixture.h"
#include "tests/devices/VirtualTestDevice.h"
#include "tests/support/Pty.h"

namespace {

std::string File(const char* remote) {
  return std::string("{\"version\":1,\"type\":\"master\",\"function\":\"STRING(process)\",\"channel\":\"UI8(1)\",") +
         "\"power\":1,\"remote\":\"UUID(" + remote + ")\",\"peripherals\":[]}";
}

class KestrixTest : public VirtualManagerTest {
 protected:
  void SetUp() override {
    VirtualManagerTest::SetUp();
    ASSERT_TRUE(pty_.Open());
  }
  void TearDown() override {
    Kestrix_DisposePtr(&k_);
    Args_Dispose();
    VirtualManagerTest::TearDown();
  }
  int Start(const char* port = nullptr) {
    testing::internal::CaptureStdout();
    int rc = Kestrix_InitializePtr(KESTRIX_FOLDER, port ? port : pty_.path.c_str(), &k_);
    log_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  // A "Bind" request from source with function and channel.
  int Bind(const char* source, uint64_t at) {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 64);
    ComMessage_SetMethodString(&m, "Bind");
    ComValue_Parse(source, &m.src);
    Buffer_AddUInt8(&m.body, 0);
    Buffer_AddComValue(&m.body, ComValue_QuickParse("STRING(process)"));
    Buffer_AddComValue(&m.body, ComValue_QuickParse("UI8(2)"));
    testing::internal::CaptureStdout();
    int rc = Kestrix_MessageReceived(k_, &m, at);
    log_ = testing::internal::GetCapturedStdout();
    ComMessage_Dispose(&m);
    return rc;
  }
  RawPty pty_;
  Kestrix* k_ = nullptr;
  std::string log_;
};

const char kA[] = "4b455354-0000-0000-0000-0a0b0c0d0e01";
const char kB[] = "4b455354-0000-0000-0000-0a0b0c0d0e02";
const char kC[] = "4b455354-0000-0000-0000-0a0b0c0d0e03";

TEST_F(KestrixTest, TheLoaderTakesEveryJsonFileBelowTheFolderAndOneDevicePerRemote) {
  ASSERT_GE(Folder_Create("Kestrix"), 0);
  ASSERT_EQ(Folder_Create("Kestrix/sub"), 0);
  ASSERT_TRUE(WriteTestFile("Kestrix/a.json", File(kA)));
  ASSERT_TRUE(WriteTestFile("Kestrix/b.json", File(kB)));
  ASSERT_TRUE(WriteTestFile("Kestrix/sub/c.json", File(kC)));
  // The ending is compared exactly.
  ASSERT_TRUE(WriteTestFile("Kestrix/d.JSON", File("4b455354-0000-0000-0000-0a0b0c0d0e04")));
  ASSERT_TRUE(WriteTestFile("Kestrix/e.json.old", File("4b455354-0000-0000-0000-0a0b0c0d0e05")));
  // A second file of one field device is not a second device.
  ASSERT_TRUE(WriteTestFile("Kestrix/again.json", File(kA)));
  ASSERT_EQ(Start(), 0) << log_;
  EXPECT_EQ(k_->devices.count, 3u) << log_;
  EXPECT_NE(log_.find("names the device of"), std::string::npos) << log_;
  ComID a;
  ASSERT_TRUE(ComID_Parse(kA, &a));
  ASSERT_NE(Kestrix_GetDevice(k_, &a), nullptr);
  a.Index = 5;
  a.S1 = 3;
  EXPECT_NE(Kestrix_GetDevice(k_, &a), nullptr);
  EXPECT_EQ(Kestrix_GetDevice(k_, nullptr), nullptr);
  EXPECT_EQ(std::string(k_->serial.path.str), pty_.path);
}

TEST_F(KestrixTest, ThePortOptionReplacesTheGivenPortUnlessItIsEmpty) {
  Args_Add("port", "");
  ASSERT_EQ(Start("/dev/ttyUSB0"), 0);
  EXPECT_STREQ(k_->serial.path.str, "/dev/ttyUSB0");
  Kestrix_DisposePtr(&k_);
  Args_Dispose();
  Args_Add("port", pty_.path.c_str());
  ASSERT_EQ(Start("/dev/ttyUSB0"), 0);
  EXPECT_EQ(std::string(k_->serial.path.str), pty_.path);
}

TEST_F(KestrixTest, BindIsTakenOnlyWhileListeningAndOnlyFromAUuidSource) {
  ASSERT_EQ(Start(), 0);
  uint64_t now = FakeClock::Monotonic();
  const std::string source = std::string("UUID(") + kA + ")";
  EXPECT_EQ(Bind(source.c_str(), now), 0);
  EXPECT_EQ(k_->devices.count, 0u);
  Kestrix_ListenForDevices(k_, 30000);
  EXPECT_EQ(Bind("STRING(x/../../etc)", now), 0);
  EXPECT_NE(log_.find("the source is not a UUID value"), std::string::npos) << log_;
  EXPECT_EQ(k_->devices.count, 0u);
  EXPECT_EQ(Bind(source.c_str(), now), 1) << log_;
  ASSERT_EQ(k_->devices.count, 1u);
  // The file is named by the UUID's text, without the value's parentheses.
  EXPECT_NE(ReadTestFile(std::string("Kestrix/") + kA + ".json").find("\"remote\": \"UUID("), std::string::npos);
  // A second Bind of the same field device finds it.
  EXPECT_EQ(Bind(source.c_str(), now + 1000), 1);
  EXPECT_EQ(k_->devices.count, 1u);
  Kestrix_StopListeningForDevices(k_);
  EXPECT_EQ(Bind((std::string("UUID(") + kB + ")").c_str(), now + 2000), 0);
  EXPECT_EQ(k_->devices.count, 1u);
}

}  // namespace
