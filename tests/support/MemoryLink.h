// An in-memory link that joins two protocol stacks frame by frame, for tests and benchmarks.
// It stands where a byte-stream link would: each side offers the layer above it (a network
// layer) an empty 500-byte frame to fill, and hands it the frames that arrive from the other
// side. Frames leaving a side can be dropped, duplicated and delayed (with jitter, so that
// frames overtake each other) by a seeded generator, so a lossy run is the same on every run.
// A tap sees every frame before the faults and may drop or duplicate it, for tests that lose or
// repeat one frame on purpose. No gtest dependency: benchmarks may link it too.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "com/ComMessage.h"
#include "com/ComMessage_Func.h"

struct wComNetwork;

class MemoryLink {
 public:
  using Frame = std::vector<uint8_t>;
  enum Side { A = 0, B = 1 };

  struct Faults {
    double drop = 0;         // chance that a frame is lost
    double duplicate = 0;    // chance that a frame arrives twice
    uint64_t delayMs = 0;    // every frame arrives this much later
    uint64_t jitterMs = 0;   // and up to this much more
  };
  struct Counters {
    uint64_t sent = 0;        // frames the side produced
    uint64_t dropped = 0;     // lost by the faults or the tap
    uint64_t duplicated = 0;  // extra copies made
    uint64_t delivered = 0;   // frames handed to the other side
  };
  // Sees each frame leaving `from` and answers how many copies travel: 0 (or false) drops it,
  // 1 (or true) sends it, 2 sends it twice.
  using Tap = std::function<int(Side from, const Frame& frame)>;

  explicit MemoryLink(uint32_t seed = 1);

  // The hooks of the layer above a side: next fills a frame, received takes one.
  ComMessage_FuncOut& Up(Side side) { return ends_[side].up; }
  // Wires a network layer to a side: Up(side) gets its next and received hooks and its funcIn
  // asks this link for the frame size.
  void Attach(Side side, wComNetwork* network);
  void SetFaults(Side from, const Faults& faults) { ends_[from].faults = faults; }
  void SetTap(Tap tap) { tap_ = std::move(tap); }
  // Frames pulled from each side per Work (a byte-stream link sends at most one per step).
  void SetFramesPerStep(int frames) { framesPerStep_ = frames; }

  // Pulls the frames each side has to send, then delivers every frame that is due.
  void Work(uint64_t nowMs);
  // Frames on their way, both directions.
  size_t InFlight() const { return ends_[A].inbound.size() + ends_[B].inbound.size(); }
  const Counters& Stats(Side from) const { return ends_[from].counters; }

  // The frame body limit, as every link of the system answers it.
  static uint32_t GetMaxSize(void* context, ComMessage* message);

 private:
  struct Pending {
    uint64_t due;
    uint64_t order;
    Frame bytes;
  };
  struct End {
    ComMessage_FuncOut up{};
    Faults faults;
    Counters counters;
    std::deque<Pending> inbound;  // frames travelling to this side
    ComMessage frame{};
    uint8_t area[ComMessage_MAX_SIZE] = {};
  };

  void Pull(Side from, uint64_t now);
  void Send(Side from, Frame&& bytes, uint64_t now);
  void Deliver(Side to, uint64_t now);
  bool Chance(double p);

  End ends_[2];
  Tap tap_;
  int framesPerStep_ = 64;
  uint64_t order_ = 0;
  std::mt19937 rng_;
};
