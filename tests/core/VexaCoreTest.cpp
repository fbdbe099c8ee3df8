/*
 * Drives the core on a fake clock and checks its start-up, timed jobs, log, time zone handling and
 * shutdown order. The fixture starts a local resolver, passes its address as an option and only
 * then initializes the core; tests alternate VexaCore_Work with clock steps and read g_VexaCore
 * and the captured output. The time zone, button and file-size tests call their functions without
 * starting a core. TZ, the hooks and g_VexaCore outlive a single test, which is why several tests
 * put a value back or preset one.
 */
#include <gtest/gtest.h>

#include <memory>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/SystemTime.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "tests/support/Capture.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestOptions.h"

namespace {

// Takes the place of the worker's sleep, so a round costs no real time and the clock moves only
// through FakeClock::Advance.
void NoSleep(uint32_t) {}


// A core started in the test's own working directory with a driven clock.
class VexaCoreTest : public testing::Test {
 protected:
  // The core's resolver is the DNS stand-in: nothing the core does may reach a host elsewhere.
  void Start() {
    FakeClock::Install(1000000, 1767225600000ull);
    StateMachineWorker_SetSleep(NoSleep);
    ASSERT_TRUE(dns_.Start(""));
    // The option can only be built here, once the resolver runs, which is why options_ is a
    // pointer. It has to exist before VexaCore_Init.
    options_ = std::make_unique<TestOptions>(std::vector<std::string>{dns_.Option()});
    CaptureStdout();
    VexaCore_Init(nullptr);
  }
  std::string Output() {
    // Text from printf may still sit in the stdio buffer; without the flush the capture could miss
    // the last lines.
    fflush(stdout);
    return CapturedStdout();
  }
  void TearDown() override {
    // Also runs for the log test, which never starts a core, and after the hook test, which has
    // already disposed it, so VexaCore_Dispose must cope with both.
    VexaCore_Dispose();
    StateMachineWorker_SetSleep(nullptr);
    options_.reset();
  }
  DnsStandIn dns_;
  std::unique_ptr<TestOptions> options_;
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  }
};

TEST_F(VexaCoreTest, FirstBootArmsAReboot30SecondsAheadAndCountsDownOncePerSecond) {
  Start();
  EXPECT_EQ(g_VexaCore.firstBoot, 1);
  EXPECT_EQ(g_VexaCore.rebootReason, VEXACORE_REBOOT_FIRST_BOOT);
  // Each pass runs rounds at 0 and 500 ms of its second, so 60 rounds take place up to 29500 ms
  // and none may set rebootNow. The clock then stands at 30000 ms, and the next round must set it.
  for (int i = 0; i < 30; i++) {
    VexaCore_Work();
    FakeClock::Advance(500);
    VexaCore_Work();
    FakeClock::Advance(500);
    ASSERT_EQ(g_VexaCore.rebootNow, 0) << i;
  }
  VexaCore_Work();
  EXPECT_EQ(g_VexaCore.rebootNow, 1);
  std::string out = Output();
  // Two rounds a second but one line a second: 30 lines, from 30000 down to 1000 ms.
  EXPECT_EQ(Count(out, "Rebooting in "), 30u);
  const std::string why = " ms (reason: 2, the first start: certs/ did not exist, the keys are new)...\r\n";
  EXPECT_NE(out.find("Rebooting in 30000" + why), std::string::npos);
  EXPECT_NE(out.find("Rebooting in 1000" + why), std::string::npos);
}

TEST_F(VexaCoreTest, ALaterBootArmsNothingAndChecksForUpdatesOnceAfter30Seconds) {
  // An existing certs folder is what makes this a later boot.
  ASSERT_EQ(mkdir("certs", 0700), 0);
  Start();
  EXPECT_EQ(g_VexaCore.firstBoot, 0);
  EXPECT_EQ(g_VexaCore.rebootAt, 0u);
  VexaCore_Work();
  // The limit is tested to the millisecond: nothing at 29999 ms, the check at 30000 ms. The round
  // at 90000 ms shows that it does not repeat.
  FakeClock::Advance(29999);
  VexaCore_Work();
  EXPECT_EQ(g_VexaCore.otaChecked, 0);
  FakeClock::Advance(1);
  VexaCore_Work();
  FakeClock::Advance(60000);
  VexaCore_Work();
  std::string out = Output();
  EXPECT_EQ(Count(out, "Checking for OTA updates...\r\n"), 1u);
  EXPECT_EQ(out.find("Rebooting"), std::string::npos);
}

// A "certs" that is a symbolic link is refused as "apps" is: it is no first boot that would
// fill it, and nothing is created where it points.
TEST_F(VexaCoreTest, AKeyFolderThatIsASymbolicLinkIsRefusedNotFollowed) {
  ASSERT_EQ(mkdir("elsewhere", 0700), 0);
  ASSERT_EQ(symlink("elsewhere", "certs"), 0);
  Start();
  std::string out = Output();
  EXPECT_EQ(g_VexaCore.firstBoot, 0);
  EXPECT_NE(out.find("certs refused: certs is a symbolic link"), std::string::npos) << out;
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report the folder behind it, hiding a
  // link that had been kept or replaced.
  ASSERT_EQ(lstat("certs", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(Folder_isEmpty("elsewhere"));
}

TEST_F(VexaCoreTest, StartUpLogsItsVersionAndCreatesItsFolders) {
  Start();
  std::string out = Output();
  EXPECT_NE(out.find("Initializing VexaCore v2.4.203 (132299)\r\n"), std::string::npos);
  EXPECT_NE(out.find("Scheduler_Initialize: 0\r\n"), std::string::npos);
  // The whole file is compared, so start-up may write just this one line to the log. The stamp is
  // the fake clock's start in UTC.
  EXPECT_EQ(ReadTestFile("vexa.log"), "2026-01-01 00:00:00 - Initializing VexaCore v2.4.203 (132299)\r\n");
  struct stat st;
  ASSERT_EQ(stat("tmp", &st), 0);
  // The mask drops the file type bits and keeps the permissions. The key folder must be open to
  // its owner alone, unlike tmp.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat("certs", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(VEXACORE_BUILD, 132299u);
}

TEST_F(VexaCoreTest, TheLogIsCappedWithOneOlderCopy) {
  ASSERT_TRUE(WriteTestFile(VEXACORE_LOG_OLD_FILE, "oldest"));
  // A file of exactly VEXACORE_LOG_MAX_BYTES already counts as full, so the next entry moves it
  // over the older copy and begins a new file.
  ASSERT_TRUE(WriteTestFile(VEXACORE_LOG_FILE, std::string(VEXACORE_LOG_MAX_BYTES, 'x')));
  VexaCore_Log("after the cap");
  std::string fresh = ReadTestFile(VEXACORE_LOG_FILE);
  // The first match must lie at the very end, so the new log holds this entry once and nothing
  // after it.
  EXPECT_EQ(fresh.find(" - after the cap\r\n"), fresh.size() - std::string(" - after the cap\r\n").size()) << fresh;
  EXPECT_EQ(ReadTestFile(VEXACORE_LOG_OLD_FILE).size(), (size_t)VEXACORE_LOG_MAX_BYTES);
  VexaCore_Log("below the cap");
  std::string grown = ReadTestFile(VEXACORE_LOG_FILE);
  // rfind with position 0 can only match at the start, which makes this a "begins with" check.
  EXPECT_EQ(grown.rfind(fresh, 0), 0u) << "a log below the cap is appended to";
  EXPECT_NE(grown.find(" - below the cap\r\n"), std::string::npos);
}

// A write past a file-size limit must fail like any other, not end the process with SIGXFSZ.
TEST(VexaCoreLimitTest, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
  // The limit and the signal setting apply to a whole process, and a lowered hard limit cannot
  // normally be raised again, so a child takes them on and the test process keeps its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    VexaCore_IgnoreFileSizeSignal();
    // 4000 bytes do not fit under the limit of 1000. With SIGXFSZ ignored the system reports an
    // error to the writer, which must come back as -2.
    int rc = File_WriteStringToPath("big.log", std::string(4000, 'x').c_str(), 1);
    // _exit leaves without running exit handlers or flushing stdio buffers inherited from the
    // parent, which would otherwise be written twice.
    _exit(rc == -2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(VexaCoreTest, WithoutAHardwareAddressTheDeviceTypeBytesStandIn) {
  Start();
  Output();
  const uint8_t expected[6] = {0xc5, 0xd8, 0xfd, 0x31, 0xc6, 0x6c};
  EXPECT_EQ(memcmp(g_VexaCore.device.DeviceID, expected, 6), 0);
  const uint8_t type[4] = {0x50, 0x46, 0x93, 0x27};
  EXPECT_EQ(memcmp(g_VexaCore.device.deviceType, type, 4), 0);
  EXPECT_EQ(g_VexaCore.device.Index, 0);
}

TEST_F(VexaCoreTest, TheDefaultTimeZoneIsAppliedInTheFirstRound) {
  Start();
  // Plants a different zone after start-up, so the check below passes only if the round itself
  // sets TZ, not because of a value left by an earlier test.
  setenv("TZ", "UTC0", 1);
  VexaCore_Work();
  EXPECT_EQ(g_VexaCore.tzApplied, 1);
  EXPECT_STREQ(getenv("TZ"), VEXACORE_DEFAULT_TZ);
  std::string out = Output();
  EXPECT_NE(out.find("Setting timezone to CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00\r\n"), std::string::npos);
}

// The place of a slash matters: "EST5EDT,M3.2.0/2,M11.1.0/2" has it after the comma, before a
// changeover time, and is accepted, while "CET-1/x,M3.5.0/2" also has one before the comma and is
// refused.
TEST(VexaCoreTimezoneTest, PosixRulesThatNameNoFileAreApplied) {
  std::string longRule(129, 'A');
  struct Case {
    const char* rule;
    bool posix;
  } cases[] = {
      {"CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", true},
      {"EST5EDT", true},
      {"<+03>-3", true},
      {":Europe/Stockholm", false},
      {"/etc/passwd", false},
      // A rule that could name a file is refused wherever the path part stands.
      {"../x", false},
      {"../../../etc/passwd", false},
      {"a/b", false},
      {"CET-1CEST..,M3.5.0", false},
      {"CET-1/x,M3.5.0/2", false},
      {"EST5EDT,M3.2.0/2,M11.1.0/2", true},
      {"", false},
      {nullptr, false},
      {"CET -1", false},
      {"CET\n-1", false},
      {"CET\x7f", false},
      {longRule.c_str(), false},
  };
  // No zone database: only the POSIX rules can be applied.
  setenv("TZDIR", "no-zone-database", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule ? c.rule : "(null)");
    EXPECT_EQ(VexaCore_IsPosixTZ(c.rule), c.posix);
    CaptureStdout();
    const char* applied = VexaCore_ApplyTimezone(c.rule);
    fflush(stdout);
    std::string out = CapturedStdout();
    // A refused rule does not leave the previous zone in force: TZ falls back to the default, and
    // the returned text matches it.
    EXPECT_STREQ(getenv("TZ"), c.posix ? c.rule : VEXACORE_DEFAULT_TZ);
    EXPECT_STREQ(applied, getenv("TZ"));
    EXPECT_EQ(out.find("Invalid timezone rule") != std::string::npos, !c.posix);
  }
  unsetenv("TZDIR");
}

// A zone database made by the test: what each kind of name resolves to decides. Nothing is
// opened, so the FIFO and the device do not block.
TEST(VexaCoreTimezoneTest, AZoneNameIsAppliedWhenItResolvesToARegularFileOfTheDatabase) {
  ASSERT_EQ(mkdir("zones", 0755), 0);
  ASSERT_EQ(mkdir("zones/Europe", 0755), 0);
  ASSERT_EQ(mkdir("zones/Etc", 0755), 0);
  ASSERT_TRUE(WriteTestFile("zones/Europe/Stockholm", "TZif"));
  ASSERT_TRUE(WriteTestFile("zones/Etc/GMT+1", "TZif"));
  ASSERT_EQ(symlink("Stockholm", "zones/Europe/Mariehamn"), 0);       // a link inside the database
  ASSERT_EQ(symlink("../Europe/Stockholm", "zones/Etc/Sweden"), 0);   // a relative one across it
  ASSERT_TRUE(WriteTestFile("outside", "TZif"));
  ASSERT_EQ(symlink("../../outside", "zones/Europe/Outside"), 0);     // a link out of it
  ASSERT_EQ(mkfifo("zones/Europe/Fifo", 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", "zones/Europe/Zero"), 0);
  ASSERT_EQ(symlink("Nowhere", "zones/Europe/Dangling"), 0);
  setenv("TZDIR", "zones", 1);
  struct Case {
    const char* name;
    bool applied;
  } cases[] = {
      {"Europe/Stockholm", true},   {":Europe/Stockholm", true}, {"Europe/Mariehamn", true},
      {"Etc/Sweden", true},         {"Etc/GMT+1", true},         {"Europe/Outside", false},
      {"Europe/Fifo", false},       {"Europe/Zero", false},      {"Europe/Dangling", false},
      {"Europe/Missing", false},    {"Etc/", false},             {"Europe/../Europe/Stockholm", false},
      {"Europe//Stockholm", false}, {"/Europe/Stockholm", false}, {"Europe/Stockholm/", false},
      {"Europe/Stock holm", false}, {"./Europe/Stockholm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VexaCore_IsZoneName(c.name), c.applied);
    // Each name in the table contains a slash that rules it out as a POSIX rule, so the general
    // check has to agree with the zone name check.
    EXPECT_EQ(VexaCore_IsTimezone(c.name), c.applied);
    CaptureStdout();
    const char* applied = VexaCore_ApplyTimezone(c.name);
    fflush(stdout);
    CapturedStdout();
    // An accepted name is applied as given, so ":Europe/Stockholm" keeps its colon in TZ.
    EXPECT_STREQ(applied, c.applied ? c.name : VEXACORE_DEFAULT_TZ);
    EXPECT_STREQ(getenv("TZ"), applied);
  }
  // A folder of the database is no zone (the same text passes as a POSIX rule without offset).
  EXPECT_FALSE(VexaCore_IsZoneName("Europe"));
  // Without this, later tests in the same process would look for zones in this small database
  // instead of the system's.
  unsetenv("TZDIR");
}

// The system's own database (script/bootstrap installs tzdata): local time follows the name.
TEST(VexaCoreTimezoneTest, LocalTimeFollowsAZoneNameOfTheSystemDatabase) {
  // Two moments half a year apart tell a real zone from a fixed offset: 12:00 UTC is 14 and 13
  // o'clock in Stockholm, but 21 both times in Tokyo, which has no summer time.
  const time_t summer = 1782907200;  // 2026-07-01 12:00 UTC
  const time_t winter = 1768478400;  // 2026-01-15 12:00 UTC
  struct Case {
    const char* name;
    int summerHour, winterHour;
  } cases[] = {{"Europe/Stockholm", 14, 13}, {"Asia/Tokyo", 21, 21}, {"America/New_York", 8, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    EXPECT_STREQ(VexaCore_ApplyTimezone(c.name), c.name);
    CapturedStdout();
    struct tm t {};
    // localtime_r is not required to read TZ again, so the hour is right only if
    // VexaCore_ApplyTimezone has already loaded the new zone.
    ASSERT_NE(localtime_r(&summer, &t), nullptr);
    EXPECT_EQ(t.tm_hour, c.summerHour);
    ASSERT_NE(localtime_r(&winter, &t), nullptr);
    EXPECT_EQ(t.tm_hour, c.winterHour);
  }
  CaptureStdout();
  // Otherwise New York, the last zone of the table, would stay in force for later tests.
  VexaCore_ApplyTimezone(VEXACORE_DEFAULT_TZ);
  CapturedStdout();
}

TEST(VexaCoreButtonTest, OneRegisteredObject) {
  int a = 0, b = 0;
  // No core is started here, so the slot is emptied by hand.
  g_VexaCore.button = nullptr;
  EXPECT_EQ(VexaCore_RegisterButton(nullptr), -1);
  EXPECT_EQ(VexaCore_RegisterButton(&a), 0);
  EXPECT_EQ(VexaCore_RegisterButton(&b), -2);
  // Only the object that holds the slot can release it; &b gets -2 and &a stays registered.
  EXPECT_EQ(VexaCore_UnregisterButton(&b), -2);
  EXPECT_EQ(VexaCore_UnregisterButton(&a), 0);
  EXPECT_EQ(g_VexaCore.button, nullptr);
  EXPECT_STREQ(BoolStr(1), "True");
  // Only 1 gives "True"; other non-zero values do not count as true here.
  EXPECT_STREQ(BoolStr(2), "False");
}

}  // namespace

namespace {

std::string g_order;
// The comma operator appends the mark first and then yields 0 as the hook's result.
int ComUp() { return g_order += "com+ ", 0; }
void ComDown() { g_order += "com- "; }
int AppsUp() { return g_order += "apps+ ", 0; }
void AppsDown() { g_order += "apps- "; }

TEST_F(VexaCoreTest, TheAppRegistryComesUpAfterTheCloudAndGoesDownFirst) {
  g_order.clear();
  // The hooks must be in place before Start, because VexaCore_Init is what calls the two that
  // bring things up.
  VexaCore_SetComHooks(ComUp, ComDown);
  VexaCore_SetAppsHooks(AppsUp, AppsDown);
  Start();
  VexaCore_Dispose();
  Output();
  // Cleared before TearDown disposes the core a second time, so that call finds no hooks and later
  // tests start without them.
  VexaCore_SetComHooks(nullptr, nullptr);
  VexaCore_SetAppsHooks(nullptr, nullptr);
  EXPECT_EQ(g_order, "com+ apps+ apps- com- ");
}

}  // namespace
