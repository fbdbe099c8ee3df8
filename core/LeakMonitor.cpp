// Leak monitor. Entry i of the monitor table watches entry i of the tracker's site table; a
// site that is recycled and claimed by another hash restarts its watch from a fresh baseline.
// A site "grows" while its outstanding count keeps rising (a streak that rises by one per
// rising sample and falls by two otherwise); the byte growth rate is smoothed and turned into
// a severity: 100 means the memory above the reserve would be gone in 120 s.
#include "core/LeakMonitor.h"

#include <cstdio>
#include <cstring>

#include "Libs/LeakTracker.h"
#include "Libs/wrintf.h"

namespace {

LeakMonitor_Entry s_entries[LEAKTRACKER_MAX_STACKS];
LeakMonitor_Callback s_callback = nullptr;
bool s_active = false;
bool s_paused = false;
uint64_t s_nextSample = 0;

}  // namespace

static uint64_t lm_get_free_heap(void) { return LEAKMONITOR_FREE_HEAP; }

static uint64_t lm_available(void) {
  uint64_t free = lm_get_free_heap();
  return free > LEAKMONITOR_RESERVE ? free - LEAKMONITOR_RESERVE : 0;
}

static int lm_clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

static uint32_t lm_mask_pc(uint32_t word) { return (word & 0x3FFFFFFFu) | 0x40000000u; }

// 12000 / secondsToOom, clamped to 1..100 (severity 100 = 120 s left).
static uint8_t lm_severity_of(double seconds) {
  double s = seconds > 0 ? (LEAKMONITOR_OTA_SECONDS * 100.0) / seconds : 100.0;
  if (s > 100.0) s = 100.0;
  return (uint8_t)lm_clamp((int)s, 1, 100);
}

static void lm_send_notification(LeakMonitor_Entry& e, const LeakTracker_Stack& site, uint64_t now) {
  if (!s_callback) return;
  static uint32_t masked[LEAKTRACKER_BT_DEPTH];
  int depth = site.depth < 0 ? 0 : (site.depth > LEAKTRACKER_BT_DEPTH ? LEAKTRACKER_BT_DEPTH : site.depth);
  for (int i = 0; i < depth; i++) masked[i] = lm_mask_pc(site.frames[i]);
  uint64_t available = lm_available();
  LeakMonitor_Notification n;
  n.hash = e.hash;
  n.severity = e.severity;
  n.outstanding = site.outstanding;
  n.rate = e.rate;
  double secs = (e.rate > 0 && available > 0) ? (double)available / e.rate : 0.0;
  n.secondsToOom = secs >= 4294967295.0 ? UINT32_MAX : (uint32_t)secs;
  n.frames = masked;
  n.frameInfo = site.frameInfo;
  n.depth = depth;
  n.taskName = site.taskName;
  e.lastNotified = now;
  e.notifiedSeverity = e.severity;
  s_callback(&n);
}

static void lm_process_entry(LeakMonitor_Entry& e, const LeakTracker_Stack& site, uint64_t now) {
  int32_t count = site.outstanding;
  uint64_t bytes = site.outstandingBytes;

  if (count - e.lastOutstanding > 0) {
    e.streak++;
  } else {
    e.streak -= 2;
    if (e.streak < 0) e.streak = 0;
  }
  bool growing = e.streak >= LEAKMONITOR_STREAK;

  if (growing) {
    uint64_t growth = bytes > e.lastBytes ? bytes - e.lastBytes : 0;
    double perSecond = (double)growth / (LEAKMONITOR_INTERVAL_MS / 1000.0);
    e.rate = perSecond > 0 ? (float)(0.3 * perSecond + 0.7 * e.rate) : (float)(0.5 * e.rate);
    uint64_t available = lm_available();
    if (available == 0) {
      e.severity = 100;
    } else if (e.rate <= 0) {
      e.severity = 1;
    } else {
      e.severity = lm_severity_of((double)available / e.rate);
    }
  } else {
    e.rate = (float)(0.5 * e.rate);
    e.severity = 0;
  }

  if (e.state == LEAKMONITOR_STATE_QUIET && growing) {
    e.state = LEAKMONITOR_STATE_FLAGGED;
    lm_send_notification(e, site, now);
  } else if (e.state == LEAKMONITOR_STATE_FLAGGED && !growing) {
    e.state = LEAKMONITOR_STATE_QUIET;
    e.severity = 0;
    lm_send_notification(e, site, now);
  } else if (e.state == LEAKMONITOR_STATE_FLAGGED && growing && now - e.lastNotified >= LEAKMONITOR_RENOTIFY_MS) {
    int delta = (int)e.severity - (int)e.notifiedSeverity;
    if (delta >= LEAKMONITOR_RENOTIFY_DELTA || delta <= -LEAKMONITOR_RENOTIFY_DELTA) lm_send_notification(e, site, now);
  }

  e.lastOutstanding = count;
  e.lastBytes = bytes;
}

static void lm_sample_tick(uint64_t now) {
  if (!LeakTracker_IsInitialized()) return;
  const LeakTracker_Stack* sites = LeakTracker_GetStacks();
  for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++) {
    const LeakTracker_Stack& site = sites[i];
    LeakMonitor_Entry& e = s_entries[i];
    if (site.hash == 0) {
      if (e.hash != 0) memset(&e, 0, sizeof(e));
    } else if (site.hash != e.hash) {
      memset(&e, 0, sizeof(e));
      e.hash = site.hash;
      e.lastOutstanding = site.outstanding;
      e.lastBytes = site.outstandingBytes;
    } else {
      lm_process_entry(e, site, now);
    }
  }
}

void LeakMonitor_Init(LeakMonitor_Callback callback) {
  s_callback = callback;
  memset(s_entries, 0, sizeof(s_entries));
  s_paused = false;
  s_active = true;
  s_nextSample = 0;
  wrintf("[LeakMonitor] Initialized (interval=%ds, streak=%d, OTA=%ds, reserve=%u)\n",
         (int)(LEAKMONITOR_INTERVAL_MS / 1000u), LEAKMONITOR_STREAK, LEAKMONITOR_OTA_SECONDS, LEAKMONITOR_RESERVE);
}

void LeakMonitor_Work(uint64_t nowMonotonicMs) {
  if (!s_active || s_paused || nowMonotonicMs < s_nextSample) return;
  s_nextSample = nowMonotonicMs + LEAKMONITOR_INTERVAL_MS;
  lm_sample_tick(nowMonotonicMs);
}

uint64_t LeakMonitor_NextDue(void) { return (!s_active || s_paused) ? UINT64_MAX : s_nextSample; }

void LeakMonitor_Pause(void) { s_paused = true; }
void LeakMonitor_Resume(void) { s_paused = false; }

uint8_t LeakMonitor_GetMaxSeverity(void) {
  if (!s_active) return 0;
  uint8_t max = 0;
  for (const auto& e : s_entries) max = e.severity > max ? e.severity : max;
  return max;
}

void LeakMonitor_GetSummary(LeakMonitor_Summary* summary) {
  if (!summary) return;
  memset(summary, 0, sizeof(*summary));
  if (!s_active) return;
  double rateSum = 0;
  for (const auto& e : s_entries) {
    if (e.state == 0 || e.severity == 0) continue;
    summary->leakers++;
    summary->totalOutstanding += e.lastOutstanding;
    rateSum += e.rate;
    if (e.severity > summary->maxSeverity) summary->maxSeverity = e.severity;
  }
  summary->combinedRate = (float)rateSum;
  summary->freeHeap = lm_get_free_heap();
  if (rateSum > 0 && summary->freeHeap > LEAKMONITOR_RESERVE) {
    double secs = (double)(summary->freeHeap - LEAKMONITOR_RESERVE) / rateSum;
    summary->combinedSecondsToOom = secs >= 4294967295.0 ? UINT32_MAX : (uint32_t)secs;
    summary->combinedSeverity = lm_severity_of((double)summary->combinedSecondsToOom);
  } else if (summary->leakers > 0 && summary->freeHeap <= LEAKMONITOR_RESERVE) {
    summary->combinedSecondsToOom = 0;
    summary->combinedSeverity = 100;
  }
}

void LeakMonitor_DumpActive(void) {
  if (!s_active) {
    wrintf("[LeakMonitor] Not active\n");
    return;
  }
  wrintf("\n[LeakMonitor] ── Active confirmed leaks ──\n");
  const LeakTracker_Stack* sites = LeakTracker_GetStacks();
  uint64_t available = lm_available();
  int printed = 0;
  for (int i = 0; i < LEAKTRACKER_MAX_STACKS; i++) {
    const LeakMonitor_Entry& e = s_entries[i];
    if (e.state == 0 || e.severity == 0) continue;
    char line[512];
    int len = snprintf(line, sizeof(line), "\n  [%d] hash=0x%08x  severity=%u  outstanding=%d  rate=%.1f B/s  streak=%d",
                       i, e.hash, (unsigned)e.severity, e.lastOutstanding, (double)e.rate, e.streak);
    if (e.rate > 0 && available > 0) {
      len += snprintf(line + len, sizeof(line) - (size_t)len, "  oom_in=%ds", (int)((double)available / e.rate));
    }
    len += snprintf(line + len, sizeof(line) - (size_t)len, "  state=%s", "FLAGGED");
    const LeakTracker_Stack& site = sites[i];
    if (site.hash == e.hash && site.depth > 0) {
      len += snprintf(line + len, sizeof(line) - (size_t)len, "\n    Backtrace:");
      for (int f = 0; f < site.depth && f < LEAKTRACKER_BT_DEPTH && len < (int)sizeof(line); f++) {
        len += snprintf(line + len, sizeof(line) - (size_t)len, " 0x%08x:0x%08x", lm_mask_pc(site.frames[f]),
                        site.frameInfo[f]);
      }
    }
    wrintf("%s\n", line);
    printed++;
  }
  if (printed == 0) {
    wrintf("  (none)\n");
    return;
  }
  LeakMonitor_Summary s;
  LeakMonitor_GetSummary(&s);
  wrintf("\n  ── Summary ──\n");
  wrintf("  Confirmed leakers:    %d\n", s.leakers);
  wrintf("  Total outstanding:    %d\n", s.totalOutstanding);
  wrintf("  Combined rate:        %.1f B/s\n", (double)s.combinedRate);
  wrintf("  Combined OOM in:      %us\n", s.combinedSecondsToOom);
  wrintf("  Combined severity:    %u\n", (unsigned)s.combinedSeverity);
  wrintf("  Max single severity:  %u\n", (unsigned)s.maxSeverity);
  wrintf("  Free heap:            %u\n", (unsigned)s.freeHeap);
}

void LeakMonitor_Dispose(void) {
  if (!s_active) return;
  wrintf("[LeakMonitor] Final state:\n");
  LeakMonitor_DumpActive();
  s_active = false;
  s_callback = nullptr;
  wrintf("[LeakMonitor] Disposed\n");
}

const LeakMonitor_Entry* LeakMonitor_GetEntry(int index) {
  if (index < 0 || index >= LEAKTRACKER_MAX_STACKS) return nullptr;
  return &s_entries[index];
}
