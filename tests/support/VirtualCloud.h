// What the virtual device manager needs of the cloud side, built in memory: a transport with the
// cloud device (the controller's id), a "Core" session on it, g_CloudNetwork pointing at that
// device and the core's spawner making children of that session. Header-only and without
// gtest, so tests, fuzz targets and benchmarks share it. Messages the manager queues stay in
// `transport` until Drain frees them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/ComValue.h"
#include "com/CloudClientNetwork.h"
#include "com/ComMessage.h"
#include "com/wComDevice.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"
#include "core/VexaCore.h"

struct VirtualCloud {
  static constexpr const char* kDeviceId = "50469327-0000-0000-0000-c5d8fd31c66c";
  wComTransport transport{};
  wComDevice* device = nullptr;
  wComSession* core = nullptr;
  CloudClientNetwork network{};

  // True when the device and the Core session stand and the globals point at them.
  bool Open() {
    wComTransport_Initialize(&transport);
    ComValue id, function;
    ComValue_Clear(&id);
    ComValue_Parse((std::string("UUID(") + kDeviceId + ")").c_str(), &id);
    ComValue_Clear(&function);
    ComValue_SetString(&function, "Core", 0);
    if (wComTransport_CreateDevice(&transport, &id, nullptr, &device) != 0) return false;
    if (wComDevice_CreateSession(device, "b0000000-0000-4000-8000-000000000001", &function, &function, nullptr,
                                 &core) != 0)
      return false;
    network.device = device;
    g_CloudNetwork = &network;
    g_VexaCore.coreSession = core;
    VexaCore_SetSessionSpawner(Spawn);
    return true;
  }
  void Close() {
    if (g_CloudNetwork == &network) g_CloudNetwork = nullptr;
    g_VexaCore.coreSession = nullptr;
    VexaCore_SetSessionSpawner(nullptr);
    wComTransport_Dispose(&transport);
    device = nullptr;
    core = nullptr;
  }
  // Frees every queued message.
  void Drain(uint64_t now) {
    for (LinkedListNode* n = transport.queue.first; n; n = n->next)
      wComTransport_DestroyMessage(&transport, (ComMessage*)n->item);
    wComTransport_Work(&transport, now);
  }
  static int Spawn(void* parent, const ComValue* channel, const char* name, wComSession** out) {
    return wComSession_Spawn((wComSession*)parent, name, nullptr, channel, nullptr, out);
  }
};
