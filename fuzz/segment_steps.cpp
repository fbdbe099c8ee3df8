// Feeds arbitrary sequences of segment steps from one peer into a device: each record of the
// input is one SegmentRequest (segment id, address, size, body) arriving after a pause, so that
// requests, chunks, confirmations, repeats and time-outs meet in any order. The network header
// has a target of its own; here the steps go straight into the transport. A Request of ours waits
// in the queue so that a segmented Response can find it.
//
// Record: pause (1 byte, x10 ms), segment id (1), address (4), size (4), body length (2), body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "com/wComDevice.h"
#include "com/wComTransport.h"

namespace {

int Take(void*, ComMessage* m, uint64_t) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < m->body.available; i++) sum = (uint8_t)(sum + m->body.readPtr[i]);
  return 1;
}

uint64_t g_now = 1000000;
uint64_t Clock() { return g_now; }

ComValue Uuid(uint8_t fill) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = ComValue_Type_UUID;
  for (uint8_t& b : v.payload.UUID) b = fill;
  ComValue_GetSize(&v);
  return v;
}

uint32_t U32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  SystemTime_SetSources(Clock, Clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wComTransport transport;
  wComTransport_Initialize(&transport);
  const ComValue self = Uuid(0x11), peer = Uuid(0x22);
  wComDevice* device = nullptr;
  wComTransport_CreateDevice(&transport, &self, nullptr, &device);
  ComMessage_FuncOut_Set(&device->funcOut, nullptr, nullptr, Take, nullptr);
  ComMessage* request = nullptr;
  if (wComDevice_CreateMessage(device, ComMessage_Type_Request, 0, &request) == 0) {
    request->dst = peer;
    wComDevice_SendMessage(device, request, 5000, 4);
  }

  size_t at = 0;
  while (size - at >= 12) {
    const uint8_t* r = data + at;
    uint32_t length = (uint32_t)r[10] << 8 | r[11];
    if (length > size - at - 12 || length > ComMessage_MAX_SIZE) break;
    g_now += 10u * r[0];
    ComMessage step;
    ComMessage_Clear(&step);
    step.type = ComMessage_Type_SegmentRequest;
    step.proto = ComMessage_ProtoType_WCOM;
    step.src = peer;
    step.dst = self;
    step.id = Uuid(r[1]);
    step.segment.id.type = ComValue_Type_UI8;
    step.segment.id.payload.UI8 = r[1];
    ComValue_GetSize(&step.segment.id);
    step.segment.address = U32(r + 2);
    step.segment.size = U32(r + 6);
    // Exactly the record's bytes: anything read beyond them is caught by the sanitizer.
    std::vector<uint8_t> body(r + 12, r + 12 + length);
    if (body.empty()) body.reserve(1);
    Buffer_Set(&step.body, body.data(), length);
    Buffer_ForwardWrite(&step.body, length);
    wComTransport_MessageReceived(&transport, &step, g_now);
    wComTransport_Work(&transport, g_now);
    at += 12 + length;
  }
  for (int round = 0; round < 4; round++) {
    g_now += 700000;  // past every clamped time-out
    wComTransport_Work(&transport, g_now);
  }
  wComTransport_Dispose(&transport);
  return 0;
}
