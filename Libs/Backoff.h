// A wait that grows after each failed try: the first try after firstMs, each next one after
// twice the wait before, at most maxMs. Held by whatever reads a file again until it can be
// read; a zeroed record waits for nothing.
#pragma once

#include <cstdint>

struct Backoff {
  uint64_t at;  // monotonic ms of the next try; 0 when none is due
  uint32_t ms;  // the wait before it
};

inline void Backoff_Start(Backoff* b, uint64_t nowMs, uint32_t firstMs) {
  b->ms = firstMs;
  b->at = nowMs + firstMs;
}

// After a try that failed at nowMs.
inline void Backoff_Grow(Backoff* b, uint64_t nowMs, uint32_t maxMs) {
  b->ms = b->ms >= maxMs / 2 ? maxMs : b->ms * 2;
  b->at = nowMs + b->ms;
}

inline void Backoff_Stop(Backoff* b) { *b = Backoff{}; }
