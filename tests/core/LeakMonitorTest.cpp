/*
 * Feeds LeakTracker with invented allocations and samples LeakMonitor on a hand-driven clock, then
 * checks streaks, rates, severities, notifications and the printed report. The fixture registers
 * one allocation site and takes a baseline; after that a test either grows the site by one block
 * per sample or samples it unchanged. Notifications are collected in a global list that SetUp
 * clears. The last test calls the core's logging callback directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Libs/LeakTracker.h"
#include "core/LeakMonitor.h"
#include "core/VexaCore.h"
#include "tests/support/Capture.h"

namespace {

std::vector<LeakMonitor_Notification> g_notes;
// Copies the record, but taskName within it is copied as a pointer.
void Record(const LeakMonitor_Notification* n) { g_notes.push_back(*n); }

// A tracker fed with made-up blocks and a monitor sampled every 5 s of a driven clock.
class LeakMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    g_notes.clear();
    CaptureStdout();
    LeakTracker_Init();
    LeakMonitor_Init(Record);
    // Pushes text still buffered by stdio into the capture before it ends; otherwise it would show
    // up later among the test's output.
    fflush(stdout);
    CapturedStdout();
    LeakTracker_OnAlloc(Fake(), 16);  // the site exists before the first sample
    Sample();                         // the baseline
  }
  void TearDown() override {
    CaptureStdout();
    LeakMonitor_Dispose();
    fflush(stdout);
    CapturedStdout();
  }
  // Gives a new address 16 bytes further on for each block, 0x100000, then 0x100010, with no
  // memory behind it.
  void* Fake() { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x100000 + 16 * next_++)); }
  void Sample() {
    // now_ is the time at which the next sample is due. Moving it on by one interval afterwards
    // keeps each call exactly on time.
    LeakMonitor_Work(now_);
    now_ += LEAKMONITOR_INTERVAL_MS;
  }
  // One sample in which the site gains one block carrying bytesPerSecond x 5 s.
  void Grow(double bytesPerSecond) {
    // The monitor sees bytes per interval, so 8192 B/s becomes one block of 40960 bytes. Fractions
    // are rounded to whole bytes.
    LeakTracker_OnAlloc(Fake(), (uint64_t)std::llround(bytesPerSecond * 5));
    Sample();
  }
  // The fixture creates a single site, so its entry is the first one.
  const LeakMonitor_Entry& Entry() { return *LeakMonitor_GetEntry(0); }

  uint64_t now_ = 1000000;
  uint64_t next_ = 0;
};

// Severity s is reached at a rate of s x 983040 / 12000 = s x 81.92 B/s; the middle of a band
// keeps float rounding away from its edges.
double RateFor(double severity) { return 81.92 * severity; }

TEST_F(LeakMonitorTest, FiveRisingSamplesFlagASiteAndSustainedGrowthApproachesSeverity100) {
  // Four rising samples are one short of the flag, and until then the severity stays 0.
  for (int i = 0; i < 4; i++) Grow(8192);
  EXPECT_TRUE(g_notes.empty());
  EXPECT_EQ(Entry().severity, 0);
  Grow(8192);
  ASSERT_EQ(g_notes.size(), 1u);
  EXPECT_EQ(Entry().state, LEAKMONITOR_STATE_FLAGGED);
  EXPECT_EQ(g_notes[0].hash, LEAKTRACKER_EMPTY_HASH);
  // 2457.6 B/s divided by 81.92 is severity 30. The factor 0.3 appears once, so the smoothed rate
  // starts at the fifth rise; smoothing over all five would already give 0.83 of the full rate.
  EXPECT_EQ(g_notes[0].severity, 30) << "rate 0.3 x 8192: 400 s to exhaustion";
  EXPECT_NEAR(g_notes[0].secondsToOom, 400u, 1u);
  // The block from SetUp and the five grown here.
  EXPECT_EQ(g_notes[0].outstanding, 6);
  EXPECT_STREQ(g_notes[0].taskName, "");

  // After 60 more samples the smoothed rate has practically reached 8192 B/s, which uses up 983040
  // bytes in 120 s. The bounds of 99 leave room for a result just under 100.
  for (int i = 0; i < 60; i++) Grow(8192);
  EXPECT_NEAR(Entry().rate, 8192.0, 1.0);
  EXPECT_GE(Entry().severity, 99);
  EXPECT_GE(LeakMonitor_GetMaxSeverity(), 99);
  LeakMonitor_Summary s;
  LeakMonitor_GetSummary(&s);
  EXPECT_EQ(s.leakers, 1);
  EXPECT_EQ(s.freeHeap, LEAKMONITOR_FREE_HEAP);
  EXPECT_NEAR(s.combinedSecondsToOom, 120u, 1u);
}

TEST_F(LeakMonitorTest, AFlaggedSiteThatStopsGrowingGetsOneAllClear) {
  for (int i = 0; i < 10; i++) Grow(1000);  // streak 10
  ASSERT_EQ(g_notes.size(), 1u);
  std::vector<int> streaks;
  // The second condition ends the loop after ten samples if no all-clear comes.
  while (g_notes.size() == 1u && streaks.size() < 10) {
    Sample();
    streaks.push_back(Entry().streak);
  }
  // The site stays flagged at 8 and 6; the all-clear comes at 4, the first value below the five
  // rises that flagged it.
  EXPECT_EQ(streaks, (std::vector<int>{8, 6, 4})) << "the streak falls by 2 per quiet sample";
  ASSERT_EQ(g_notes.size(), 2u);
  EXPECT_EQ(g_notes[1].severity, 0);
  EXPECT_EQ(Entry().state, LEAKMONITOR_STATE_QUIET);
  for (int i = 0; i < 5; i++) Sample();
  EXPECT_EQ(g_notes.size(), 2u);
}

TEST_F(LeakMonitorTest, ANewNotificationNeedsAMinuteAndASeverityChangeOfTen) {
  for (int i = 0; i < 30; i++) Grow(RateFor(20.5));
  // Flagged at severity 6 (rate 0.3 x 1679); 60 s later the rate has risen to severity 20.
  ASSERT_EQ(g_notes.size(), 2u);
  EXPECT_EQ(g_notes[0].severity, 6);
  EXPECT_EQ(g_notes[1].severity, 20);
  // These samples span 200 s, so the minute has long passed and just the size of the change, 29
  // against the reported 20, holds the message back.
  for (int i = 0; i < 40; i++) Grow(RateFor(29.5));
  EXPECT_EQ(Entry().severity, 29);
  EXPECT_EQ(g_notes.size(), 2u) << "a change of 9 is not reported";
  // Severity 30 is compared with the last one reported, 20, and not with the 29 measured in
  // between. The difference of 10 is enough.
  for (int i = 0; i < 10; i++) Grow(RateFor(30.5));
  ASSERT_EQ(g_notes.size(), 3u);
  EXPECT_EQ(g_notes[2].severity, 30);
}

TEST_F(LeakMonitorTest, PausedOrEarlyWorkTakesNoSample) {
  LeakTracker_OnAlloc(Fake(), 16);
  LeakMonitor_Work(now_ - 1);  // before the next sample time
  EXPECT_EQ(Entry().streak, 0);
  LeakMonitor_Pause();
  // The clock still moves on while paused, so the sample after the resume is due at its time.
  Sample();
  EXPECT_EQ(Entry().streak, 0);
  LeakMonitor_Resume();
  Sample();
  // The block added before the pause is counted now, as one rise against the baseline.
  EXPECT_EQ(Entry().streak, 1);
}

TEST_F(LeakMonitorTest, ActiveReport) {
  std::string out;
  auto capture = [&out] {
    CaptureStdout();
    LeakMonitor_DumpActive();
    fflush(stdout);
    out = CapturedStdout();
  };
  capture();
  EXPECT_NE(out.find("── Active confirmed leaks ──\n"), std::string::npos);
  EXPECT_NE(out.find("  (none)\n"), std::string::npos);
  for (int i = 0; i < 5; i++) Grow(8192);
  capture();
  // The time to exhaustion lies at 400 s or a fraction below, and is printed as whole seconds
  // beginning with 39.
  EXPECT_NE(out.find("\n  [0] hash=0x811c9dc5  severity=30  outstanding=6  rate=2457.6 B/s  streak=5  oom_in=39"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("s  state=FLAGGED\n"), std::string::npos);
  EXPECT_NE(out.find("  Confirmed leakers:    1\n"), std::string::npos);
  EXPECT_NE(out.find("  Combined OOM in:      39"), std::string::npos);
  EXPECT_NE(out.find("  Combined severity:    30\n"), std::string::npos);
  EXPECT_NE(out.find("  Free heap:            1048576\n"), std::string::npos);
}

TEST(LeakConsoleTest, TheCoreCallbackLogsOneLine) {
  LeakMonitor_Notification n{};
  n.severity = 42;
  n.outstanding = 7;
  n.rate = 12.5f;
  n.secondsToOom = 99;
  // An empty task name is logged as NULL, and the rate is printed with two decimals.
  n.taskName = "";
  CaptureStdout();
  VexaCore_LeakMonitorCallback(&n);
  fflush(stdout);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("LeakMonitor Notification: severity=42, outstanding=7, bytes/sec=12.50, est_time_to_oom=99 sec, "
                     "task=NULL\r\n"),
            std::string::npos);
}

}  // namespace
