// A scriptable in-memory carrier for link tests: it fills a ComCarrier whose Connect, Read,
// Write, Poll and Disconnect act on queues the test controls.
//  - Connect returns the scripted results in order (0 connected, 1 failed, 2 pending, 3 error,
//    or anything else), then the default result (0).
//  - Read hands out the queued chunks: one chunk per call, cut to the caller's capacity (the
//    rest stays first in line), so a test decides exactly where a stream is split. With nothing
//    queued it returns the idle result (0 = silence; set it to -1 for a failing carrier).
//  - Write records what it accepts. Scripted results are used in order (n > 0 accepts up to n
//    bytes, 0 or negative refuses); after them every write accepts up to the write limit.
// No gtest dependency: benchmarks and fuzz targets may link it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "com/ComCarrier.h"

class FakeCarrier {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Options {
    bool connect = true;     // supply Connect
    bool read = true;        // supply Read
    bool write = true;       // supply Write
    bool poll = false;       // supply Poll
    bool disconnect = true;  // supply Disconnect
    bool dead = false;       // supply Dead
  };

  // The carrier set over this object.
  ComCarrier Carrier() const { return Carrier(Options{}); }
  ComCarrier Carrier(const Options& options) const;

  // ---- Connect ----
  void ScriptConnect(std::initializer_list<int> results);
  void SetConnectDefault(int result) { connectDefault_ = result; }

  // ---- Read ----
  // Queues one chunk (one Read call delivers it, or its first capacity bytes).
  void Feed(const Bytes& chunk);
  void Feed(const uint8_t* bytes, size_t count);
  // Queues the bytes cut into chunks of the given sizes; what is left becomes a last chunk.
  void FeedSplit(const Bytes& bytes, std::initializer_list<size_t> sizes);
  // Queues the bytes one per chunk.
  void FeedBytewise(const Bytes& bytes);
  // Result of a Read with nothing queued.
  void SetIdleRead(int result) { idleRead_ = result; }
  size_t Pending() const { return inbound_.size(); }
  void ClearInbound() { inbound_.clear(); }

  // ---- Write ----
  void ScriptWrite(std::initializer_list<int> results);
  // Most bytes one write accepts after the script (negative: no limit).
  void SetWriteLimit(int limit) { writeLimit_ = limit; }
  const Bytes& Written() const { return written_; }
  Bytes TakeWritten();

  // ---- Dead ----
  // What Dead answers: the connection is known to be closed or failed.
  void SetDead(bool dead) { dead_ = dead; }

  // ---- Counters ----
  int connects = 0;
  int reads = 0;
  int writes = 0;
  int polls = 0;
  int disconnects = 0;
  uint64_t lastPollMs = 0;
  std::vector<uint32_t> writeOffers;  // count offered by each Write call

 private:
  static int Connect(void* context);
  static int Read(void* context, uint8_t* buffer, uint32_t capacity);
  static int Write(void* context, const uint8_t* bytes, uint32_t count);
  static void Poll(void* context, uint64_t nowMs);
  static int Disconnect(void* context);
  static int Dead(void* context);
  bool dead_ = false;

  std::deque<int> connectScript_;
  int connectDefault_ = 0;
  std::deque<Bytes> inbound_;
  int idleRead_ = 0;
  std::deque<int> writeScript_;
  int writeLimit_ = -1;
  Bytes written_;
};
