#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Libs/LeakTracker.h"
#include "Libs/WAllocator.h"
#include "tests/support/Capture.h"

namespace {

// The tracker never dereferences the addresses it is given, so tests register made-up ones.
void* Fake(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

uint32_t SlotOf(uint64_t address) { return (((uint32_t)address >> 3) * 0x9E3779B1u) & 0x3FFFu; }

class LeakTrackerTest : public testing::Test {
 protected:
  void SetUp() override {
    CaptureStdout();
    LeakTracker_Init();
    fflush(stdout);
    CapturedStdout();
  }
  const LeakTracker_Stack& Site() { return LeakTracker_GetStacks()[0]; }
  const LeakTracker_Counters& Counters() { return *LeakTracker_GetCounters(); }
  static std::string Capture(void (*fn)()) {
    CaptureStdout();
    fn();
    fflush(stdout);
    return CapturedStdout();
  }
};

TEST_F(LeakTrackerTest, AllBlocksShareTheEmptyBacktraceSite) {
  void* a = WAllocator_Alloc(10);
  void* b = WAllocator_Alloc(20);
  void* c = WAllocator_Alloc(30);
  WAllocator_Free(b);
  EXPECT_EQ(Counters().totalAllocCalls, 3);
  EXPECT_EQ(Counters().totalFreeCalls, 1);
  EXPECT_EQ(Counters().backtraceFailures, 3);
  EXPECT_EQ(Site().hash, LEAKTRACKER_EMPTY_HASH);
  EXPECT_EQ(Site().outstanding, 2);
  EXPECT_EQ(Site().outstandingBytes, 40u);
  EXPECT_EQ(Site().peakBytes, 60u);
  EXPECT_EQ(LeakTracker_GetStacks()[1].hash, 0u);

  WAllocator_Free(a);
  WAllocator_Free(c);
  EXPECT_EQ(Site().hash, 0u) << "a site without blocks is freed for reuse";
  EXPECT_EQ(Counters().sitesRecycled, 1);
}

TEST_F(LeakTrackerTest, AnUnknownReleaseCountsAsUnmatchedAndChangesNothingElse) {
  LeakTracker_OnAlloc(Fake(0x1000), 8);
  LeakTracker_Counters before = Counters();
  LeakTracker_OnFree(Fake(0x2000));
  EXPECT_EQ(Counters().unmatchedFrees, before.unmatchedFrees + 1);
  EXPECT_EQ(Counters().totalFreeCalls, before.totalFreeCalls + 1);
  EXPECT_EQ(Site().outstanding, 1);
  EXPECT_EQ(Site().outstandingBytes, 8u);
  LeakTracker_OnFree(nullptr);
  EXPECT_EQ(Counters().totalFreeCalls, before.totalFreeCalls + 1);
}

// Blocks whose home slots collide form one probe run; removing any of them must keep the
// others findable, also when the run wraps around the end of the table.
TEST_F(LeakTrackerTest, RemovingFromAProbeRunKeepsTheOtherBlocksFindable) {
  uint64_t atEnd = 0x10;
  while (SlotOf(atEnd) != 0x3FFF) atEnd += 8;
  uint64_t atStart = 0x10;
  while (SlotOf(atStart) != 0) atStart += 8;
  const uint64_t step = 0x20000;  // same home slot
  struct Case {
    const char* name;
    std::vector<uint64_t> blocks;
    std::vector<size_t> releaseOrder;
  } cases[] = {
      {"first of three", {0x1000, 0x1000 + step, 0x1000 + 2 * step}, {0, 1, 2}},
      {"middle of three", {0x1000, 0x1000 + step, 0x1000 + 2 * step}, {1, 2, 0}},
      {"run wrapping the table end", {atEnd, atEnd + step, atEnd + 2 * step, atStart}, {0, 3, 1, 2}},
      {"home slot after the hole", {atEnd, atStart, atEnd + step, atStart + step}, {1, 0, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeakTracker_Init();
    for (uint64_t b : c.blocks) LeakTracker_OnAlloc(Fake(b), 4);
    for (size_t i : c.releaseOrder) LeakTracker_OnFree(Fake(c.blocks[i]));
    EXPECT_EQ(Counters().unmatchedFrees, 0);
    EXPECT_EQ(Site().outstanding, 0);
    EXPECT_EQ(Counters().sitesRecycled, 1);
  }
}

TEST_F(LeakTrackerTest, CountsStayRightAcrossPointerTableOverflow) {
  CaptureStdout();
  const int extra = 10;
  const int total = LEAKTRACKER_PTR_LIMIT + extra;
  for (int i = 0; i < total; i++) LeakTracker_OnAlloc(Fake(0x100000 + 16ull * (uint64_t)i), 2);
  EXPECT_EQ(Counters().totalAllocCalls, total);
  EXPECT_EQ(Counters().ptrOverflows, extra);
  EXPECT_EQ(Site().outstanding, LEAKTRACKER_PTR_LIMIT) << "only stored blocks are counted";
  EXPECT_EQ(Site().outstandingBytes, 2u * LEAKTRACKER_PTR_LIMIT);

  for (int i = 0; i < total; i++) LeakTracker_OnFree(Fake(0x100000 + 16ull * (uint64_t)i));
  EXPECT_EQ(Counters().unmatchedFrees, extra);
  EXPECT_EQ(Site().hash, 0u);
  EXPECT_EQ(Counters().sitesRecycled, 1);

  // After the overflow the table works as before.
  LeakTracker_OnAlloc(Fake(0x5000), 7);
  EXPECT_EQ(Site().outstanding, 1);
  LeakTracker_OnFree(Fake(0x5000));
  EXPECT_EQ(Counters().unmatchedFrees, extra);
  fflush(stdout);
  std::string out = CapturedStdout();
  EXPECT_EQ(out, "");
}

TEST_F(LeakTrackerTest, ABlockRegisteredTwiceIsCountedOnce) {
  LeakTracker_OnAlloc(Fake(0x3000), 10);
  LeakTracker_OnAlloc(Fake(0x3000), 30);  // its release never reached the tracker
  EXPECT_EQ(Site().outstanding, 1);
  EXPECT_EQ(Site().outstandingBytes, 30u);
  LeakTracker_OnFree(Fake(0x3000));
  EXPECT_EQ(Site().hash, 0u);
  EXPECT_EQ(Counters().unmatchedFrees, 0);
}

TEST_F(LeakTrackerTest, ReallocationMovesTheRegistration) {
  void* p = lt_malloc(16);
  void* q = lt_realloc(p, 4096);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Site().outstanding, 1);
  EXPECT_EQ(Site().outstandingBytes, 4096u);
  void* r = lt_calloc(4, 8);
  EXPECT_EQ(Site().outstandingBytes, 4096u + 32u);
  lt_free(q);
  lt_free(r);
  EXPECT_EQ(Counters().unmatchedFrees, 0);
  EXPECT_EQ(Site().hash, 0u);
}

TEST_F(LeakTrackerTest, StatisticsReport) {
  LeakTracker_OnAlloc(Fake(0x1000), 100);
  LeakTracker_OnAlloc(Fake(0x2000), 28);
  LeakTracker_OnFree(Fake(0x9000));
  std::string out = Capture(LeakTracker_DumpStats);
  const char* lines[] = {
      "\n[LeakTracker] ── Statistics ──\n",  "  Total alloc calls:    2\n",       "  Total free calls:     1\n",
      "  Unmatched frees:      1\n",           "  Stack table overflows: 0 / 2048\n", "  Ptr table overflows:  0 / 16384\n",
      "  Backtrace failures:   2\n",           "  Stacks recycled:      0\n",       "  Active stack entries: 1 / 2048\n",
      "  Estimated leaked:     128 bytes\n",
  };
  // Each line ends in its own line end and no second one.
  for (const char* line : lines) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(out.find(std::string(line) + "\r\n"), std::string::npos) << line;
  }
}

TEST_F(LeakTrackerTest, TopReportAndFinalReport) {
  EXPECT_EQ(Capture([] { LeakTracker_DumpTop(0); }), "");
  LeakTracker_OnAlloc(Fake(0x1000), 100);
  std::string top = Capture([] { LeakTracker_DumpTop(5); });
  EXPECT_NE(top.find("── Top 5 leak candidates (by outstanding count) ──\n"), std::string::npos);
  EXPECT_NE(top.find("── Leak #1 ─"), std::string::npos);
  EXPECT_EQ(top.find("── Leak #2 ─"), std::string::npos) << "only one site exists";
  EXPECT_NE(top.find("  Hash:         0x811c9dc5\n"), std::string::npos);
  EXPECT_NE(top.find("  Outstanding:  1 allocations, 100 bytes\n"), std::string::npos);
  EXPECT_NE(top.find("  Backtrace:    (not available)\n"), std::string::npos);

  std::string final = Capture(LeakTracker_Dispose);
  EXPECT_NE(final.find("[LeakTracker] FINAL LEAK REPORT\n"), std::string::npos);
  EXPECT_NE(final.find("── Leak #1 ─"), std::string::npos);
  EXPECT_FALSE(LeakTracker_IsInitialized());
  EXPECT_EQ(Capture(LeakTracker_Dispose), "");
  LeakTracker_OnFree(Fake(0x1000));  // ignored while not initialised
  EXPECT_EQ(Counters().totalFreeCalls, 0);
}

}  // namespace
