// The clock layer: every read of the wall clock and of the monotonic clock in the controller
// goes through these functions, and so does every change of the wall clock. Tests replace the
// sources (SystemTime_SetSources) and the setter (SystemTime_SetWallSetter) instead of touching
// the real clocks; production code never calls clock_gettime or settimeofday itself.
#pragma once

#include <cstdint>

// 1 once SetSystemTimeMS has set the wall clock to a non-zero time.
extern uint8_t g_SystemTimeMS_IsSet;

// Wall clock (CLOCK_REALTIME) in ms since the Unix epoch; also stored in *out when given.
// A reading smaller than the previous one is reported on the console.
uint64_t SystemTimeMS(uint64_t* out);
// Wall clock in whole seconds.
uint32_t SystemTime(void);
// Monotonic clock (CLOCK_MONOTONIC) in ms; also stored in *out when given.
uint64_t SystemMonotonicMS(uint64_t* out);
// Monotonic clock in whole seconds.
uint32_t SystemMonotonic(void);

// Sets the wall clock to *ms (epoch ms).
// Results: 0 set; 1 nothing to do (within 1000 ms of the current wall clock);
//         -1 the system refused, or ms is empty (the clock is left alone).
int SetSystemTimeMS(const uint64_t* ms);

// |a - b| without wrapping.
uint64_t abs_uint64(uint64_t a, uint64_t b);

// ---- Seam for tests --------------------------------------------------------------------------
// A clock source returns the raw reading in ms. Passing nullptr restores the system clock.
typedef uint64_t (*SystemTime_Source)(void);
void SystemTime_SetSources(SystemTime_Source monotonicMs, SystemTime_Source wallMs);
// The function that changes the wall clock (default: settimeofday). Returns 0 or negative.
// Passing nullptr restores the default.
typedef int (*SystemTime_WallSetter)(uint64_t epochMs);
void SystemTime_SetWallSetter(SystemTime_WallSetter setter);
// Forgets the previous readings and the "set" flag (tests only).
void SystemTime_ResetState(void);
