// A limit on the real time a test waits for another process, a pty or a thread to act. Counting
// turns is no limit at all on a loaded machine, where each turn may find nothing yet; the limit
// is generous, because it is only ever reached when the test fails.
#pragma once

#include <chrono>

class RealTimeLimit {
 public:
  explicit RealTimeLimit(int ms) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};
