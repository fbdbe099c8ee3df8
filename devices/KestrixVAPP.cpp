// The app module of the serial device network.
#include "devices/KestrixVAPP.h"

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/AppModule.h"
#include "apps/Apps.h"
#include "devices/Kestrix.h"

// Ties the network's life to an app's start and stop slots: the port text is kept from
// registration until disposal, while the network exists only between a start and a stop, so a
// restart reuses the same port.
KestrixVAPP* g_KestrixVAPP = nullptr;

// The port the next registration keeps (the holder is made inside the registration).
static const char* s_port = nullptr;

// The network was started with a pointer into the port text, so it goes first.
static void _KestrixVAPP_Release(KestrixVAPP* module) {
  Kestrix_DisposePtr(&module->network);
  wString_Dispose(&module->port);
}

int KestrixVAPP_Initialize(const char* port) {
  s_port = port ? port : KESTRIX_PORT_DEFAULT;
  return AppModule_Register(
      &g_KestrixVAPP, KESTRIXVAPP_UUID, KESTRIXVAPP_NAME, KESTRIXVAPP_ICON,
      {KestrixVAPP_Start, KestrixVAPP_Stop, nullptr, nullptr, nullptr},
      [](KestrixVAPP* module) {
        // The || binds tighter than ?:, so a failure of either call gives -1.
        return wString_Initialize(&module->port, 32) != 0 || wString_Set(&module->port, s_port) != 0 ? -1 : 0;
      },
      _KestrixVAPP_Release);
}

int KestrixVAPP_Start(void* context) {
  auto* module = (KestrixVAPP*)context;
  if (!module) return -1;
  wrintf("KestrixVAPP_Start();\r\n");
  // A repeated start succeeds and keeps the running network, whose pointer would otherwise be
  // overwritten.
  if (module->network) return 0;
  int rc = Kestrix_InitializePtr(KESTRIX_FOLDER, module->port.buffer, &module->network);
  if (rc != 0) {
    wrintf("Failed to initialize Kestrix! Errorcode: %i\r\n", rc);
    return -2;
  }
  return 0;
}

int KestrixVAPP_Stop(void* context) {
  auto* module = (KestrixVAPP*)context;
  if (!module) return -1;
  wrintf("KestrixVAPP_Stop();\r\n");
  // Start tests this pointer: left set, it would make the next start return 0 without opening
  // anything.
  Kestrix_DisposePtr(&module->network);
  return 0;
}

void KestrixVAPP_Dispose(void) { AppModule_Dispose(&g_KestrixVAPP, KESTRIXVAPP_UUID, _KestrixVAPP_Release); }
