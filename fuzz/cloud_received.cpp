// Feeds arbitrary frame bodies into the controller's cloud side as the cloud link would: the
// network layer under the interface "Cloud", then the bus, the bus transport, the cloud
// devices, the "Central" session and the "Core" session with its JSON handler. Between inputs
// the bus works, so answers leave through "Cloud" and expired messages are freed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Libs/SystemTime.h"
#include "controller/VexaCoreService.h"
#include "core/VexaCore.h"
#include "com/Bridge.h"
#include "com/BridgeHandler.h"
#include "com/CloudClient.h"
#include "com/CloudClientNetwork.h"
#include "com/CloudClientSession.h"
#include "com/wComNetwork.h"
#include "com/wComSession.h"
#include "core/StateMachineWorker.h"

namespace {

int AcceptClock(uint64_t) { return 0; }

uint64_t g_now = 1000;
ComMessage g_out;
uint8_t g_outArea[ComMessage_MAX_SIZE];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!freopen("/dev/null", "w", stdout)) return 0;
  SystemTime_SetWallSetter(AcceptClock);
  StateMachineWorker_Initialize();
  BridgeHandler_Initialize();
  ComValue id;
  ComValue_Clear(&id);
  ComValue_Parse("UUID(50469327-0000-0000-0000-02fc00000001)", &id);
  CloudClient_InitializeGlobal("127.0.0.1", 1, &id);
  ComValue network;
  ComValue_Clear(&network);
  CloudClientNetwork_InitializeGlobal(&network);
  ComValue function;
  ComValue_Clear(&function);
  ComValue_SetString(&function, "Core", 0);
  CloudClientSession* core = nullptr;
  if (g_CloudNetwork && CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &core) == 0)
    wComSession_SetJSONHandler(core->session, VexaCore_JSONMessageReceived, &g_VexaCore);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 500 || !g_CloudClient) return 0;  // a link never hands up more than one frame body
  std::vector<uint8_t> copy(data, data + size);
  ComMessage m;
  ComMessage_Clear(&m);
  Buffer_Set(&m.body, copy.data(), (uint32_t)size);
  Buffer_ForwardWrite(&m.body, (uint32_t)size);
  wComNetwork_MessageReceived(g_CloudClient->netLayer, &m, g_now);

  g_now += 400;
  BridgeHandler_Work(g_now);
  ComMessage_Clear(&g_out);
  Buffer_Set(&g_out.body, g_outArea, sizeof(g_outArea));
  while (BridgeInterface_NextMessage(g_CloudClient->busInterface, &g_out, g_now) == 1) ComMessage_Reset(&g_out);
  return 0;
}
