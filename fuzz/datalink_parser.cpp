// Feeds arbitrary bytes through the byte-stream link's frame parser, in reads of varying size,
// with the network layer above it, so every received frame is decoded as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Libs/SystemTime.h"
#include "com/DataLink.h"
#include "com/wComNetwork.h"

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
  size_t n = (size_t)(in->data[in->at] % 64) + 1;
  if (n > capacity) n = capacity;
  if (n > in->size - in->at) n = in->size - in->at;
  for (size_t i = 0; i < n; i++) buffer[i] = in->data[in->at + i];
  in->at += n;
  return (int)n;
}

int WriteAll(void*, const uint8_t*, uint32_t count) { return (int)count; }

// Touches every unread byte handed up, so out-of-bounds bodies are caught by the sanitizer.
int Consume(void*, ComMessage* m, uint64_t) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < m->body.available; i++) sum = (uint8_t)(sum + m->body.readPtr[i]);
  (void)ComValue_ToString(&m->method);
  return 1;
}

int RefuseClock(uint64_t) { return -1; }

DataLink g_link;
wComNetwork g_net;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The layers log every bad frame; keep the fuzzer's own output readable.
  if (!freopen("/dev/null", "w", stdout)) return 0;
  SystemTime_SetWallSetter(RefuseClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size, 0};
  DataLink_Initialize(&g_link);
  wComNetwork_Initialize(&g_net, 1);
  ComMessage_FuncOut_Set(&g_link.funcOut, &g_net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
  ComMessage_FuncOut_Set(&g_net.funcOut, nullptr, nullptr, Consume, nullptr);
  ComCarrier carrier{};
  carrier.context = &in;
  carrier.Read = ReadInput;
  carrier.Write = WriteAll;
  DataLink_Setup(&g_link, &carrier);
  uint64_t now = 1000;
  while (in.at < in.size) DataLink_Work(&g_link, now++);
  DataLink_Dispose(&g_link);
  return 0;
}
