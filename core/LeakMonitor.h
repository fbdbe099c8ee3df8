// Leak monitor: samples the leak tracker's site table every 5000 ms from the main loop,
// decides which sites keep growing, rates how soon that growth would use up the memory it
// assumes to be free, and tells the core through a notification callback. Static tables only.
#pragma once

#include <cstdint>

#define LEAKMONITOR_INTERVAL_MS 5000u
#define LEAKMONITOR_STREAK 5             // a site grows once its streak reaches this
#define LEAKMONITOR_FREE_HEAP 1048576u   // the free-heap figure the ratings assume (1 MiB)
#define LEAKMONITOR_RESERVE 65536u
#define LEAKMONITOR_OTA_SECONDS 120      // severity 100: this many seconds to exhaustion
#define LEAKMONITOR_RENOTIFY_MS 60000u
#define LEAKMONITOR_RENOTIFY_DELTA 10

#define LEAKMONITOR_STATE_QUIET 0
#define LEAKMONITOR_STATE_FLAGGED 2

// Handed to the callback; valid during the call only.
struct LeakMonitor_Notification {
  uint32_t hash;
  uint8_t severity;          // 0 (all clear) to 100
  int32_t outstanding;
  float rate;                // bytes per second
  uint32_t secondsToOom;     // 0 when not computable
  const uint32_t* frames;    // masked program-counter words of the site
  const uint32_t* frameInfo;
  int32_t depth;
  const char* taskName;
};

typedef void (*LeakMonitor_Callback)(const LeakMonitor_Notification* report);

struct LeakMonitor_Entry {
  uint32_t hash;  // the site watched; 0 none
  int32_t lastOutstanding;
  uint64_t lastBytes;
  int32_t streak;
  float rate;
  uint8_t severity;
  uint8_t notifiedSeverity;
  int32_t state;
  uint64_t lastNotified;
};

struct LeakMonitor_Summary {
  int32_t leakers;
  int32_t totalOutstanding;
  float combinedRate;
  uint32_t combinedSecondsToOom;
  uint8_t combinedSeverity;
  uint8_t maxSeverity;
  uint64_t freeHeap;
};

// Stores the callback (may be empty), clears the table and starts sampling (logs one line).
void LeakMonitor_Init(LeakMonitor_Callback callback);
// Samples once when active, not paused and nowMonotonicMs has reached the next sample time.
void LeakMonitor_Work(uint64_t nowMonotonicMs);
// The monotonic time of the next sample; UINT64_MAX while the monitor is not sampling.
uint64_t LeakMonitor_NextDue(void);
void LeakMonitor_Pause(void);
void LeakMonitor_Resume(void);
// The highest severity in the table; 0 when not active.
uint8_t LeakMonitor_GetMaxSeverity(void);
// Fills the summary of the flagged sites; all zero when not active.
void LeakMonitor_GetSummary(LeakMonitor_Summary* summary);
// The active-leak report (console key l).
void LeakMonitor_DumpActive(void);
// Final report, then inactive.
void LeakMonitor_Dispose(void);
// Entry i of the table (watching site i), for inspection; none beyond the table.
const LeakMonitor_Entry* LeakMonitor_GetEntry(int index);
