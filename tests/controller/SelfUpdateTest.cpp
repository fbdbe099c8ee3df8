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
#include "tests/support/TestOptions.h"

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
  // Installs big as build 132400 through the stepped copy.
  void CopyAcrossTurns(const std::string& big);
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
  EXPECT_FALSE(File_Exist(SELFUPDATE_DOWNLOAD_PATH));
  // The new build is on trial from its first start on.
  SelfUpdate_Record record;
  ASSERT_EQ(SelfUpdate_ReadRecord(&record), 0);
  EXPECT_EQ(record.phase, SelfUpdate_Phase_Installed);
  EXPECT_EQ(record.build, 132400u);
  EXPECT_EQ(record.previous, OTA_RUNNING_BUILD);
  EXPECT_EQ(record.target, 132400u);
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

TEST_F(SelfUpdateTest, AnImageOfManyStepsIsCopiedAcrossTurnsAndChecked) {
  CopyAcrossTurns(std::string(3 * SELFUPDATE_STEP_BYTES + 17, 'B'));
}

// Beyond two pieces the copy also waits, turn by turn, for the sync of the piece before, which
// runs on the sync thread.
TEST_F(SelfUpdateTest, AnImageOfSeveralSyncedPiecesIsCopiedWhole) {
  CopyAcrossTurns(std::string(2 * SELFUPDATE_FLUSH_BYTES + 17, 'C'));
}

void SelfUpdateTest::CopyAcrossTurns(const std::string& big) {
  Target(132400);
  server_->Play({{Answer("{\"list\":[{\"name\":\"132400.bin\",\"hash\":\"" + Md5Hex(big) + "\"}]}")}, true, false});
  FakeClock::Advance(1000);
  ASSERT_TRUE(Requests(1));
  ASSERT_TRUE(RunUntil([] { return g_OTA->started == 1; }));
  server_->Play({{Answer(big)}, true, false});
  ASSERT_TRUE(RunUntil([] { return SelfUpdate_Replacing(); }));
  Round();
  EXPECT_TRUE(SelfUpdate_Replacing()) << "one step per turn";
  EXPECT_EQ(ReadTestFile("bin/VexaController"), "old build");
  ASSERT_TRUE(RunUntil([] { return g_VexaCore.rebootAt != 0; }));
  EXPECT_EQ(ReadTestFile("bin/VexaController"), big);
}

TEST_F(SelfUpdateTest, ARolledBackBuildIsNotDownloadedUntilTheTargetChanges) {
  SelfUpdate_Record refused = {};
  refused.refusedBuild = refused.refusedTarget = 132400;
  ASSERT_EQ(SelfUpdate_WriteRecord(&refused), 0);
  Target(132400);
  uint8_t hash[16] = {};
  g_OTA->version = 132400;
  const std::string url = "https://localhost:" + std::to_string(server_->Port()) + "/x.bin";
  EXPECT_EQ(VexaController_OTAStart(url.c_str(), hash), -3);
  // The target moves on (and back): the refusal is gone once it was seen changed.
  Target(0);
  g_OTA->version = 132500;
  EXPECT_EQ(VexaController_OTAStart(url.c_str(), hash), 0);
  EXPECT_EQ(VexaController_OTAStop(), 0);
  Target(132400);
  g_OTA->version = 132400;
  EXPECT_EQ(VexaController_OTAStart(url.c_str(), hash), 0);
  EXPECT_EQ(VexaController_OTAStop(), 0);
  Rounds(5);
}

TEST_F(SelfUpdateTest, OnlyAnHttpsImageUrlIsFetched) {
  NewServer();
  ASSERT_TRUE(server_->StartPlain());
  uint8_t hash[16] = {};
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/132400.bin";
  EXPECT_EQ(VexaController_OTAStart(url.c_str(), hash), -2);
  Rounds(10);
  EXPECT_EQ(server_->Connections(), 0);
}

// The start-up's verdict on what the record says, for the running build and for another one.
TEST(SelfUpdateBoot, AStartedBuildThatStartsAgainIsRolledBackAndRefused) {
  struct {
    const char* name;
    SelfUpdate_Phase phase;
    uint32_t build;
    int result;
    SelfUpdate_Phase after;
    uint32_t refused;
    const char* executable;
  } cases[] = {
      {"first start on trial", SelfUpdate_Phase_Installed, OTA_RUNNING_BUILD, 0, SelfUpdate_Phase_Started, 0, "new"},
      {"second start without coming online", SelfUpdate_Phase_Started, OTA_RUNNING_BUILD, 1, SelfUpdate_Phase_None,
       OTA_RUNNING_BUILD, "former"},
      {"came online", SelfUpdate_Phase_Online, OTA_RUNNING_BUILD, 0, SelfUpdate_Phase_None, 0, "new"},
      {"never started: the rename did not happen", SelfUpdate_Phase_Installed, 7, 0, SelfUpdate_Phase_None, 0, "new"},
      {"undone by other means", SelfUpdate_Phase_Started, 7, 0, SelfUpdate_Phase_None, 7, "new"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteTestFile("VexaController", "new"));
    ASSERT_TRUE(WriteTestFile("VexaController.tmp", "former"));
    SelfUpdate_SetExecutable("VexaController");
    SelfUpdate_Record r = {};
    r.phase = c.phase;
    r.build = c.build;
    r.previous = 100;
    r.target = c.build;
    ASSERT_EQ(SelfUpdate_WriteRecord(&r), 0);
    EXPECT_EQ(SelfUpdate_Boot(), c.result);
    ASSERT_EQ(SelfUpdate_ReadRecord(&r), 0);
    EXPECT_EQ(r.phase, c.after);
    EXPECT_EQ(r.refusedBuild, c.refused);
    EXPECT_EQ(ReadTestFile("VexaController"), c.executable);
    SelfUpdate_SetExecutable(nullptr);
  }
}

// A kill during an update leaves its download and its new file; the next start removes them,
// whatever the trial's state, and keeps the executable and the former build a rollback needs.
TEST(SelfUpdateBoot, AStartRemovesWhatAnUpdateCutShortLeftBehind) {
  struct {
    const char* name;
    SelfUpdate_Phase phase;
    int result;
    const char* executable;
  } cases[] = {
      {"no trial", SelfUpdate_Phase_None, 0, "running"},
      {"killed during the copy of a build on trial", SelfUpdate_Phase_Installed, 0, "running"},
      {"a rollback still finds the former build", SelfUpdate_Phase_Started, 1, "former"},
  };
  const char* leftovers[] = {"VexaController.new", "VexaController.tmp.new", "tmp/software.bin",
                             "tmp/software.bin.part"};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder_Create("tmp");
    ASSERT_TRUE(WriteTestFile("VexaController", "running"));
    ASSERT_TRUE(WriteTestFile("VexaController.tmp", "former"));
    for (const char* f : leftovers) ASSERT_TRUE(WriteTestFile(f, std::string(100000, 'x')));
    SelfUpdate_SetExecutable("VexaController");
    SelfUpdate_Record r = {};
    r.phase = c.phase;
    r.build = c.phase == SelfUpdate_Phase_None ? 0 : OTA_RUNNING_BUILD;
    r.previous = 100;
    ASSERT_EQ(SelfUpdate_WriteRecord(&r), 0);
    EXPECT_EQ(SelfUpdate_Boot(), c.result);
    for (const char* f : leftovers) EXPECT_FALSE(File_Exist(f)) << f;
    EXPECT_EQ(ReadTestFile("VexaController"), c.executable);
    if (c.result == 0) {
      EXPECT_EQ(ReadTestFile("VexaController.tmp"), "former");
    }
    SelfUpdate_SetExecutable(nullptr);
  }
}

// Without a health process the build on trial judges itself when its time is up: without a cloud
// a run that long is enough; with a cloud it must have reached the auth server.
TEST(SelfUpdateTrial, WithoutAHealthProcessTheBuildJudgesItselfWhenTheTimeIsUp) {
  struct {
    const char* name;
    std::vector<std::string> options;
    const char* executable;
    bool reboot;
  } cases[] = {
      {"no cloud: it stays", {"update_trial_ms=5000"}, "new", false},
      {"a cloud never reached: rolled back", {"update_trial_ms=5000", "cloud=127.0.0.1:9"}, "former", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOptions options(c.options);
    FakeClock::Install();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep([](uint32_t) {});
    memset(&g_VexaCore, 0, sizeof(g_VexaCore));
    VexaCore_ReadConfig(nullptr);
    ASSERT_EQ(OTA_Initialize(), 0);
    ASSERT_TRUE(WriteTestFile("VexaController", "new"));
    ASSERT_TRUE(WriteTestFile("VexaController.tmp", "former"));
    SelfUpdate_SetExecutable("VexaController");
    SelfUpdate_Record r = {};
    r.phase = SelfUpdate_Phase_Installed;
    r.build = OTA_RUNNING_BUILD;
    r.previous = 100;
    r.target = OTA_RUNNING_BUILD;
    ASSERT_EQ(SelfUpdate_WriteRecord(&r), 0);
    ASSERT_EQ(SelfUpdate_Boot(), 0);
    SelfUpdate_Install();
    auto run = [] {
      for (int i = 0; i < 10; ++i) {
        uint64_t now = FakeClock::Monotonic();
        StateMachineWorker_Work(&now);
      }
    };
    run();
    FakeClock::Advance(4000);
    run();
    EXPECT_EQ(SelfUpdate_TrialPhase(), SelfUpdate_Phase_Started);
    FakeClock::Advance(1000);
    run();
    EXPECT_EQ(SelfUpdate_TrialPhase(), SelfUpdate_Phase_None);
    EXPECT_EQ(ReadTestFile("VexaController"), c.executable);
    EXPECT_EQ(g_VexaCore.rebootAt != 0, c.reboot);
    OTA_Dispose();
    SelfUpdate_SetExecutable(nullptr);
    VexaCore_ReleaseConfig();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
  }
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
