// Feeds arbitrary bytes as one received datagram to the datagram links' check and, when it passes,
// hands the body up as the link would, through a network layer that decodes it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "com/UDPBroadcast.h"
#include "com/wComNetwork.h"

namespace {

int Consume(void*, ComMessage* m, uint64_t) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < m->body.available; i++) sum = (uint8_t)(sum + m->body.readPtr[i]);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Exactly the input's bytes: anything read beyond them is caught by the sanitizer.
  std::vector<uint8_t> datagram(data, data + size);
  for (uint8_t multicast : {0, 1}) {
    int length = UDPBroadcast_ValidateDatagram(datagram.data(), (int)size, multicast);
    if (length < 0) continue;
    wComNetwork net;
    wComNetwork_Initialize(&net);
    ComMessage_FuncOut_Set(&net.funcOut, nullptr, nullptr, Consume, nullptr);
    UDPBroadcast link{};
    ComMessage_FuncOut_Set(&link.funcOut, &net, nullptr, wComNetwork_MessageReceived, nullptr);
    UDPBroadcast_HandlePacket(&link, datagram.data() + 5, (uint16_t)length, 1000);
    wComNetwork_Dispose(&net);
  }
  return 0;
}
