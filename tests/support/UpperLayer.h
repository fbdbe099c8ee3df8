// A stand-in for the layer above a link in link tests: bodies queued to send (one per `next`)
// and the bodies the link handed up, in order. Plug it in with
// ComMessage_FuncOut_Set(&link.funcOut, &upper, UpperLayer::Next, UpperLayer::Received, nullptr).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "Libs/Buffer.h"
#include "com/ComMessage.h"

struct UpperLayer {
  std::deque<std::vector<uint8_t>> out;
  std::vector<std::vector<uint8_t>> in;

  static int Next(void* context, ComMessage* m, uint64_t) {
    auto* u = (UpperLayer*)context;
    if (u->out.empty()) return 0;
    Buffer_AddBuffer(&m->body, u->out.front().data(), (uint32_t)u->out.front().size());
    u->out.pop_front();
    return 1;
  }
  static int Received(void* context, ComMessage* m, uint64_t) {
    ((UpperLayer*)context)->in.emplace_back(m->body.readPtr, m->body.readPtr + m->body.available);
    return 1;
  }
};
