// A driven clock for tests: installs itself as the monotonic and wall source of the clock
// layer and as its wall-clock setter, so tests move time instead of waiting for it.
#pragma once

#include <cstdint>

class FakeClock {
 public:
  static void Install(uint64_t monotonicMs = 1000000, uint64_t wallMs = 1767225600000ull);
  static void Uninstall();
  static void Advance(uint64_t ms);
  static void SetMonotonic(uint64_t ms);
  static void SetWall(uint64_t ms);
  static uint64_t Monotonic();
  static uint64_t Wall();
  // How often the wall clock was set through the clock layer, and to what last.
  static int SetCalls();
  static uint64_t LastSet();
  // Makes the next wall-clock changes fail as the system would.
  static void RefuseSet(bool refuse);
};
