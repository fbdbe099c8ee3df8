#include "tests/support/FakeClock.h"

#include "Libs/SystemTime.h"

namespace {
uint64_t g_mono = 0;
uint64_t g_wall = 0;
int g_setCalls = 0;
uint64_t g_lastSet = 0;
bool g_refuse = false;

uint64_t MonoSource() { return g_mono; }
uint64_t WallSource() { return g_wall; }
int Setter(uint64_t ms) {
  g_setCalls++;
  if (g_refuse) return -1;
  g_lastSet = ms;
  g_wall = ms;
  return 0;
}
}  // namespace

void FakeClock::Install(uint64_t monotonicMs, uint64_t wallMs) {
  g_mono = monotonicMs;
  g_wall = wallMs;
  g_setCalls = 0;
  g_lastSet = 0;
  g_refuse = false;
  SystemTime_ResetState();
  SystemTime_SetSources(MonoSource, WallSource);
  SystemTime_SetWallSetter(Setter);
}

void FakeClock::Uninstall() {
  SystemTime_SetSources(nullptr, nullptr);
  SystemTime_SetWallSetter(nullptr);
  SystemTime_ResetState();
}

void FakeClock::Advance(uint64_t ms) {
  g_mono += ms;
  g_wall += ms;
}
void FakeClock::SetMonotonic(uint64_t ms) { g_mono = ms; }
void FakeClock::SetWall(uint64_t ms) { g_wall = ms; }
uint64_t FakeClock::Monotonic() { return g_mono; }
uint64_t FakeClock::Wall() { return g_wall; }
int FakeClock::SetCalls() { return g_setCalls; }
uint64_t FakeClock::LastSet() { return g_lastSet; }
void FakeClock::RefuseSet(bool refuse) { g_refuse = refuse; }
