// Feeds arbitrary bytes through the bus link, in reads of varying size (up to the link's whole
// 512-byte read area), with a layer above that sends a frame now and then, so that received RTS
// and DTR frames steer the flow control while frames are parsed. Every body handed up is read
// whole, so a body outside the frame buffer is caught by the sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Libs/Buffer.h"
#include "com/wComLink.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int ReadInput(void* context, uint8_t* buffer, uint32_t capacity) {
  auto* in = static_cast<Input*>(context);
  if (in->at >= in->size) return 0;
  // The byte at the cursor decides how long this read is, so frames are cut anywhere.
  size_t n = (size_t)in->data[in->at] * 2 + 1;
  if (n > capacity) n = capacity;
  if (n > in->size - in->at) n = in->size - in->at;
  for (size_t i = 0; i < n; i++) buffer[i] = in->data[in->at + i];
  in->at += n;
  return (int)n;
}

int WriteSome(void*, const uint8_t*, uint32_t count) { return count > 3 ? (int)(count / 2) : (int)count; }

int Consume(void*, ComMessage* m, uint64_t) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < m->body.available; i++) sum = (uint8_t)(sum + m->body.readPtr[i]);
  return 1;
}

int Produce(void* context, ComMessage* m, uint64_t) {
  auto* in = static_cast<Input*>(context);
  if (in->at % 3 != 0) return 0;
  uint8_t bytes[32] = {};
  return Buffer_AddBuffer(&m->body, bytes, (uint32_t)(in->at % sizeof(bytes))) == 0 ? 1 : 0;
}

wComLink g_link;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size, 0};
  wComLink_Initialize(&g_link, &in, nullptr, ReadInput, WriteSome, nullptr);
  g_link.debug = size > 0 && data[0] == 0x5A;  // the traffic log lines take the bytes too
  ComMessage_FuncOut_Set(&g_link.funcOut, &in, Produce, Consume, nullptr);
  uint64_t now = 1000;
  while (in.at < in.size) {
    wComLink_Work(&g_link, now);
    now += 7;
  }
  wComLink_Dispose(&g_link);
  return 0;
}
