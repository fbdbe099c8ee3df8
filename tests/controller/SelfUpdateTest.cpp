// The whole self-update against a local HTTPS download endpoint with a test CA: the build list,
// the choice, the download with its digest, the replacement of the executable and the reboot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "apps/App.h"
#include "apps/OTA.h"
#include "controller/SelfUpdate.h"
#include "core/VexaCore.h"
#include "core/VexaCoreConfig.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestFiles.h"

namespace {

std::string Md5Hex(const std::string& data) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data.data(), data.size());
  uint8_t d[16];
  MD5_Final(d, &ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

std::string Answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SelfUpdateTest : public HttpClientHarness {
 protected:
  void SetUp() override {
    HttpClientHarness::SetUp();
    ASSERT_TRUE(TestCA::Make());
    TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    Folder_Create("tmp");
    Folder_Create("bin");
    ASSERT_TRUE(WriteTestFile("bin/VexaController", "old build"));
    SelfUpdate_SetExecutable("bin/VexaController");
    VexaCore_ReadConfig(nullptr);
    ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
    OTA_SetEndpoint(("https://localhost:" + std::to_string(server_->Port())).c_str());
    OTA_SetCheckInterval(60000);
    ASSERT_EQ(OTA_Initialize(), 0);
    SelfUpdate_Install();
  }
  void TearDown() override {
    OTA_Dispose();
    OTA_SetEndpoint(nullptr);
    OTA_SetCheckInterval(0);
    SelfUpdate_SetExecutable(nullptr);
    VexaCore_ReleaseConfig();
    HttpClientHarness::TearDown();
  }
  void Target(int32_t version) {
    JSONRef update(json_pack("{s:{s:i}}", "firmware", "version", version));
    ASSERT_EQ(VexaCore_UpdateConfig(update.value), 0);
  }
  // Runs until the server has taken `count` requests in all.
  bool Requests(size_t count) {
    return RunUntil([&] { return server_->Requests().size() >= count; });
  }
  const std::string image_ = std::string(40000, 'N') + "new build";
};

TEST_F(SelfUpdateTest, ANewerTargetIsDownloadedInstalledAndAReboot4sAheadIsArmed) {
  Target(132400);
  server_->Play({{Answer("{\"list\":[{\"name\":\"132400.bin\",\"hash\":\"" + Md5Hex(image_) + "\"}]}")}, true, false});
  FakeClock::Advance(1000);
  ASSERT_TRUE(Requests(1));
  EXPECT_EQ(server_->Requests()[0].rfind(
                "GET /devices/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/stable/?json=true HTTP/1.1\r\n", 0),
            0u);
  ASSERT_TRUE(RunUntil([] { return g_OTA->started == 1; }));  // the list was answered and read
  server_->Play({{Answer(image_)}, true, false});
  ASSERT_TRUE(Requests(2));
  EXPECT_EQ(server_->Requests()[1].rfind("GET /devices/50469327-b707-45bf-b54c-c5d8fd31c66c/hw0/stable/132400.bin ", 0),
            0u);
  ASSERT_TRUE(RunUntil([] { return g_VexaCore.rebootAt != 0; }));
  EXPECT_EQ(g_VexaCore.rebootReason, VEXACORE_REBOOT_SOFTWARE_UPDATE);
  EXPECT_EQ(g_VexaCore.rebootAt, FakeClock::Monotonic() + 4000);
  EXPECT_EQ(ReadTestFile("bin/VexaController"), image_);
  EXPECT_EQ(ReadTestFile("bin/VexaController.tmp"), "old build");
  struct stat st;
  ASSERT_EQ(stat("bin/VexaController", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(File_Exist("bin/VexaController.new"));
  EXPECT_FALSE(File_Exist("tmp/software.bin.part"));
}

TEST_F(SelfUpdateTest, AFailedCopyLeavesTheRunningBuildAndArmsNoReboot) {
  Target(132400);
  ASSERT_EQ(mkdir("bin/VexaController.new", 0700), 0);  // the new file cannot be created
  server_->Play({{Answer("{\"list\":[{\"name\":\"132400.bin\",\"hash\":\"" + Md5Hex(image_) + "\"}]}")}, true, false});
  FakeClock::Advance(1000);
  ASSERT_TRUE(Requests(1));
  ASSERT_TRUE(RunUntil([] { return g_OTA->started == 1; }));  // the list was answered and read
  server_->Play({{Answer(image_)}, true, false});
  ASSERT_TRUE(Requests(2));
  ASSERT_TRUE(RunUntil([] { return g_OTA->started == 0; }));
  Rounds(5);
  EXPECT_EQ(g_VexaCore.rebootAt, 0u);
  EXPECT_EQ(ReadTestFile("bin/VexaController"), "old build");
  // The same build is not tried again before the check interval has passed.
  FakeClock::Advance(2000);
  Rounds(20);
  EXPECT_EQ(server_->Requests().size(), 2u);
}

TEST_F(SelfUpdateTest, NothingNewerWaitsTheCheckIntervalWithBackOff) {
  Target(0);
  server_->Play({{Answer("{\"list\":[{\"name\":\"132000.bin\",\"hash\":\"" + Md5Hex("x") + "\"}]}")}, true, false});
  FakeClock::Advance(1000);
  ASSERT_TRUE(Requests(1));
  Rounds(20);
  FakeClock::Advance(59000);
  Rounds(20);
  EXPECT_EQ(server_->Requests().size(), 1u) << "not once a second";
  FakeClock::Advance(1000);
  ASSERT_TRUE(Requests(2));
  Rounds(20);
  FakeClock::Advance(61000);
  Rounds(20);
  EXPECT_EQ(server_->Requests().size(), 2u) << "the interval doubled";
  FakeClock::Advance(60000);
  ASSERT_TRUE(Requests(3));
}

TEST_F(SelfUpdateTest, StopCancelsARunningDownload) {
  Target(132400);
  server_->Play({{Answer("{\"list\":[{\"name\":\"132400.bin\",\"hash\":\"" + Md5Hex(image_) + "\"}]}")}, true, false});
  FakeClock::Advance(1000);
  ASSERT_TRUE(Requests(1));
  ASSERT_TRUE(RunUntil([] { return g_OTA->started == 1; }));
  server_->Play({{}, false, true});  // the image never comes
  ASSERT_TRUE(Requests(2));
  ASSERT_EQ(OTA_Stop(), 0);
  Rounds(10);
  FakeClock::Advance(20000);
  Rounds(10);
  EXPECT_EQ(g_VexaCore.rebootAt, 0u);
  EXPECT_EQ(ReadTestFile("bin/VexaController"), "old build");
  EXPECT_FALSE(File_Exist("tmp/software.bin.part"));
}

TEST(SelfUpdateReplace, ADigestMismatchLeavesTheExecutable) {
  ASSERT_TRUE(WriteTestFile("VexaController", "running"));
  ASSERT_TRUE(WriteTestFile("download.bin", "tampered"));
  uint8_t digest[16] = {1};
  EXPECT_EQ(SelfUpdate_ReplaceExecutable("download.bin", digest, "VexaController"), -4);
  EXPECT_EQ(ReadTestFile("VexaController"), "running");
  EXPECT_FALSE(File_Exist("VexaController.new"));
  EXPECT_EQ(SelfUpdate_ReplaceExecutable("missing.bin", digest, "VexaController"), -1);
}

}  // namespace
