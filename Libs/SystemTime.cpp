// Clock layer. The previous readings are kept so that a wall clock that goes back can be
// reported; the reversed value is still returned and becomes the new reference.
#include "Libs/SystemTime.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

uint8_t g_SystemTimeMS_IsSet = 0;

static uint64_t s_lastWallMs = 0;
static uint32_t s_lastWallSec = 0;
static uint64_t s_lastMonotonicMs = 0;

static uint64_t _SystemTime_RealWall(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The nanoseconds are divided as a floating quotient and truncated toward zero.
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)((double)ts.tv_nsec / 1000000.0);
}

static uint64_t _SystemTime_RealMonotonic(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static int _SystemTime_RealSetter(uint64_t ms) {
  struct timeval tv;
  tv.tv_sec = (time_t)(ms / 1000u);
  tv.tv_usec = (suseconds_t)((ms % 1000u) * 1000u);
  return settimeofday(&tv, nullptr) < 0 ? -1 : 0;
}

static SystemTime_Source s_wallSource = _SystemTime_RealWall;
static SystemTime_Source s_monotonicSource = _SystemTime_RealMonotonic;
static SystemTime_WallSetter s_wallSetter = _SystemTime_RealSetter;

void SystemTime_SetSources(SystemTime_Source monotonicMs, SystemTime_Source wallMs) {
  s_monotonicSource = monotonicMs ? monotonicMs : _SystemTime_RealMonotonic;
  s_wallSource = wallMs ? wallMs : _SystemTime_RealWall;
}

void SystemTime_SetWallSetter(SystemTime_WallSetter setter) {
  s_wallSetter = setter ? setter : _SystemTime_RealSetter;
}

void SystemTime_ResetState(void) {
  s_lastWallMs = 0;
  s_lastWallSec = 0;
  s_lastMonotonicMs = 0;
  g_SystemTimeMS_IsSet = 0;
}

uint64_t SystemTimeMS(uint64_t* out) {
  uint64_t ms = s_wallSource();
  if (ms < s_lastWallMs) {
    printf("Warning! SystemTimeMS har been reversed by %" PRIu64 " ms!\r\n", s_lastWallMs - ms);
  }
  s_lastWallMs = ms;
  if (out) *out = ms;
  return ms;
}

uint32_t SystemTime(void) {
  uint64_t sec64 = s_wallSource() / 1000u;
  uint32_t sec = sec64 > UINT32_MAX ? UINT32_MAX : (uint32_t)sec64;
  if (sec < s_lastWallSec) printf("Warning! SystemTime har been reversed!\r\n");
  s_lastWallSec = sec;
  return sec;
}

uint64_t SystemMonotonicMS(uint64_t* out) {
  uint64_t ms = s_monotonicSource();
  s_lastMonotonicMs = ms;
  if (out) *out = ms;
  return ms;
}

uint32_t SystemMonotonic(void) {
  uint64_t sec = SystemMonotonicMS(nullptr) / 1000u;
  return sec > UINT32_MAX ? UINT32_MAX : (uint32_t)sec;
}

uint64_t abs_uint64(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

int SetSystemTimeMS(const uint64_t* ms) {
  // An empty target used to mean "set the clock to 1970"; it is refused instead.
  if (!ms) return -1;
  uint64_t target = *ms;
  if (abs_uint64(target, SystemTimeMS(nullptr)) < 1000u) return 1;
  if (s_wallSetter(target) < 0) return -1;
  if (target != 0) g_SystemTimeMS_IsSet = 1;
  return 0;
}
