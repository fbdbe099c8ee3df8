/*
 * Step does the receiving and answering: it parses the bytes the link wrote, logs whole frames and
 * releases at most one frame queued by SendData per DTR.
 */
#include "tests/support/McuPeer.h"

#include <algorithm>

McuPeer::McuPeer(FakeCarrier& carrier) : carrier_(carrier) {
  LinkFrame_Parser_Setup(&parser_, bytes_, LinkFrame_MAX_BODY);
}

std::vector<uint8_t> McuPeer::Encode(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(LinkFrame_HEADER_SIZE + body.size() + LinkFrame_CHECK_SIZE);
  std::copy(body.begin(), body.end(), frame.begin() + LinkFrame_HEADER_SIZE);
  // The buffer has room for a body check, which an empty body lacks, so a keep-alive shrinks to 5
  // bytes here.
  frame.resize(LinkFrame_Seal(frame.data(), type, (uint16_t)body.size()));
  return frame;
}

void McuPeer::SendData(const std::vector<uint8_t>& body) {
  if (!announce) {
    carrier_.Feed(Encode(LinkFrame_TYPE_DATA, body));
    return;
  }
  announced_.push_back(Encode(LinkFrame_TYPE_DATA, body));
  // One RTS is outstanding at a time; later frames just queue behind it.
  if (!waitingDtr_) {
    SendRts();
    waitingDtr_ = true;
  }
}

void McuPeer::Step(uint64_t now) {
  for (uint8_t byte : carrier_.TakeWritten()) {
    if (LinkFrame_Parser_Push(&parser_, byte) != LinkFrame_Event_Frame) continue;
    // Copied now because later pushes reuse bytes_; stored counts from the header's start.
    Frame f{parser_.type, std::vector<uint8_t>(bytes_ + LinkFrame_HEADER_SIZE, bytes_ + parser_.stored), now};
    received.push_back(f);
    if (f.type == LinkFrame_TYPE_RTS && !withholdDtr) SendDtr();
    if (f.type == LinkFrame_TYPE_DTR && waitingDtr_ && !announced_.empty()) {
      carrier_.Feed(announced_.front());
      announced_.pop_front();
      // Three queued frames thus take three RTS/DTR rounds.
      waitingDtr_ = !announced_.empty();
      if (waitingDtr_) SendRts();
    }
  }
}

int McuPeer::Count(uint8_t type) const {
  return (int)std::count_if(received.begin(), received.end(), [&](const Frame& f) { return f.type == type; });
}

std::vector<uint8_t> McuPeer::Types() const {
  std::vector<uint8_t> types;
  for (const Frame& f : received) types.push_back(f.type);
  return types;
}
