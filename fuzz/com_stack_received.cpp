// Feeds arbitrary bytes as one received frame body into a whole stack: network layer, transport,
// a device with the "Discover" and "Sign" services, a "Core" session with a JSON handler and a
// spawned child. A request and an Ack wait in the queue so that answers and confirmations can
// match. The stack is built anew for every input and every produced message is pulled out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/SystemTime.h"
#include "com/wComDevice.h"
#include "com/wComNetwork.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"

namespace {

int Echo(void*, ComMessage*, json_t* request, json_t** reply, uint64_t) {
  *reply = json_incref(request);
  return 1;
}

int Take(void*, ComMessage* m, uint64_t) {
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < m->body.available; i++) sum = (uint8_t)(sum + m->body.readPtr[i]);
  return 1;
}

uint64_t g_now = 1000000;
uint64_t Clock() { return g_now; }

ComValue Value(uint8_t type, uint8_t fill) {
  ComValue v;
  ComValue_Clear(&v);
  v.type = type;
  for (uint8_t& b : v.payload.UUID) b = fill;
  if (type == ComValue_Type_STRING) ComValue_SetString(&v, "Core", 0);
  ComValue_GetSize(&v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  SystemTime_SetSources(Clock, Clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ComMessage_MAX_SIZE) return 0;  // a link never hands up more than one frame body
  wComNetwork net;
  wComTransport transport;
  wComNetwork_Initialize(&net);
  wComTransport_Initialize(&transport);
  ComMessage_FuncOut_Set(&net.funcOut, &transport, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&transport.funcIn, &net, wComNetwork_GetMaxSize);

  const ComValue self = Value(ComValue_Type_UUID, 0x11), peer = Value(ComValue_Type_UUID, 0x22);
  const ComValue core = Value(ComValue_Type_STRING, 0), channel = Value(ComValue_Type_UI8, 1);
  wComDevice* device = nullptr;
  wComTransport_CreateDevice(&transport, &self, nullptr, &device);
  ComMessage_FuncOut_Set(&device->funcOut, nullptr, nullptr, Take, nullptr);
  wComSession* session = nullptr;
  wComDevice_CreateSession(device, nullptr, &core, nullptr, nullptr, &session);
  ComMessage_FuncOut_Set(&session->funcOut, nullptr, nullptr, Take, (void*)Echo);
  wComSession* child = nullptr;
  wComSession_Spawn(session, nullptr, nullptr, &channel, nullptr, &child);
  ComMessage_FuncOut_Set(&child->funcOut, nullptr, nullptr, Take, (void*)Echo);
  for (ComMessage_Type type : {ComMessage_Type_Request, ComMessage_Type_Ack}) {
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(device, type, 0, &m) != 0) continue;
    m->dst = peer;
    wComDevice_SendMessage(device, m, 1000, 0);
  }

  // Exactly the input's bytes: anything read beyond them is caught by the sanitizer.
  std::vector<uint8_t> copy(data, data + size);
  if (copy.empty()) copy.reserve(1);
  ComMessage frame;
  ComMessage_Clear(&frame);
  Buffer_Set(&frame.body, copy.data(), (uint32_t)size);
  Buffer_ForwardWrite(&frame.body, (uint32_t)size);
  wComNetwork_MessageReceived(&net, &frame, g_now);

  uint8_t area[ComMessage_MAX_SIZE];
  for (int round = 0; round < 3; round++) {
    g_now += 100;
    wComTransport_Work(&transport, g_now);
    for (int i = 0; i < 16; i++) {
      ComMessage out;
      ComMessage_Clear(&out);
      Buffer_Set(&out.body, area, sizeof(area));
      if (wComNetwork_NextMessage(&net, &out, g_now) != 1) break;
    }
  }
  wComSession_Unspawn(session, child);
  wComDevice_DestroySession(device, session);
  wComTransport_Dispose(&transport);
  wComNetwork_Dispose(&net);
  return 0;
}
