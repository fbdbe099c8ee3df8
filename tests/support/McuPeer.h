// A scripted microcontroller at the far end of a bus link, over the fake carrier: it reads the
// frames the link wrote, answers each RTS with DTR (unless told to withhold it), and sends
// heartbeats, RTS, DTR and data frames of its own. With announce set it sends its data frames
// the way a board in RTS mode does: RTS first, the frame once the link's DTR arrived. Reused by
// the I/O-board tests. No gtest dependency.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "com/LinkFrame.h"
#include "tests/support/FakeCarrier.h"

class McuPeer {
 public:
  struct Frame {
    uint8_t type;
    std::vector<uint8_t> body;
    uint64_t at;  // the driven clock when the peer read it
  };

  explicit McuPeer(FakeCarrier& carrier);

  // Reads what the link wrote since the last call and answers it.
  void Step(uint64_t nowMs);

  // Frames on the wire, as the link would read them.
  static std::vector<uint8_t> Encode(uint8_t type, const std::vector<uint8_t>& body = {});
  void SendHeartbeat() { carrier_.Feed(Encode(LinkFrame_TYPE_KEEPALIVE)); }
  void SendRts() { carrier_.Feed(Encode(LinkFrame_TYPE_RTS)); }
  void SendDtr() { carrier_.Feed(Encode(LinkFrame_TYPE_DTR)); }
  // A data frame: at once, or with announce after RTS and the link's DTR.
  void SendData(const std::vector<uint8_t>& body);

  bool withholdDtr = false;  // RTS frames of the link go unanswered
  bool announce = false;     // data frames are announced with RTS and wait for DTR
  std::vector<Frame> received;  // every frame the link sent, in order

  int Count(uint8_t type) const;
  // The types of the received frames, in order.
  std::vector<uint8_t> Types() const;

 private:
  FakeCarrier& carrier_;
  LinkFrame_Parser parser_{};
  uint8_t bytes_[LinkFrame_MAX_SIZE + 2] = {};
  std::deque<std::vector<uint8_t>> announced_;  // data frames waiting for the link's DTR
  bool waitingDtr_ = false;
};
