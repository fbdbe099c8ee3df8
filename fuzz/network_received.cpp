// Decodes arbitrary bytes as a received network header with wComNetwork_MessageReceived, in a
// layer that accepts "UTC" messages (the wall clock setter is replaced, so nothing changes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Libs/SystemTime.h"
#include "com/wComNetwork.h"

namespace {

int Consume(void*, ComMessage* m, uint64_t) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < m->body.available; i++) sum = (uint8_t)(sum + m->body.readPtr[i]);
  for (const ComValue* v : {&m->id, &m->sequence, &m->network, &m->src, &m->dst, &m->function, &m->channel,
                            &m->method, &m->segment.id}) {
    (void)ComValue_ToString(v);
  }
  return 1;
}

int AcceptClock(uint64_t) { return 0; }

ComMessage g_message;
wComNetwork g_net;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  SystemTime_SetWallSetter(AcceptClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 500) return 0;  // a link never hands up more than one frame body
  // Exactly the input's bytes: anything read beyond them is caught by the sanitizer.
  std::vector<uint8_t> copy(data, data + size);
  if (copy.empty()) copy.reserve(1);
  wComNetwork_Initialize(&g_net, 1);
  ComMessage_FuncOut_Set(&g_net.funcOut, nullptr, nullptr, Consume, nullptr);
  ComMessage_Clear(&g_message);
  Buffer_Set(&g_message.body, copy.data(), (uint32_t)size);
  Buffer_ForwardWrite(&g_message.body, (uint32_t)size);
  wComNetwork_MessageReceived(&g_net, &g_message, 1000);
  return 0;
}
