// The app module of the serial device network.
#include "devices/KestrixVAPP.h"

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/Apps.h"
#include "devices/AppModule.h"
#include "devices/Kestrix.h"

KestrixVAPP* g_KestrixVAPP = nullptr;

int KestrixVAPP_Initialize(const char* port) {
  if (g_KestrixVAPP) {
    if (AppModule_IsRegistered(g_KestrixVAPP->app, KESTRIXVAPP_UUID)) return 1;
    // The registry that knew the module is gone (it disposed the app with it): start afresh.
    wString_Dispose(&g_KestrixVAPP->port);
    WAllocator_Free(g_KestrixVAPP);
    g_KestrixVAPP = nullptr;
  }
  auto* module = (KestrixVAPP*)WAllocator_Calloc(sizeof(KestrixVAPP));
  if (!module) return -1;
  if (wString_Initialize(&module->port, 32) != 0 || wString_Set(&module->port, port ? port : KESTRIX_PORT_DEFAULT) != 0) {
    wString_Dispose(&module->port);
    WAllocator_Free(module);
    return -1;
  }
  int rc = Apps_Register(KESTRIXVAPP_UUID, KESTRIXVAPP_NAME, KESTRIXVAPP_ICON, 1, module);
  if (rc != 0 || !module->app) {
    wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", KESTRIXVAPP_NAME, rc);
    wString_Dispose(&module->port);
    WAllocator_Free(module);
    return -2;
  }
  module->app->context = module;
  module->app->Start = KestrixVAPP_Start;
  module->app->Stop = KestrixVAPP_Stop;
  g_KestrixVAPP = module;
  return 0;
}

int KestrixVAPP_Start(void* context) {
  auto* module = (KestrixVAPP*)context;
  if (!module) return -1;
  wrintf("KestrixVAPP_Start();\r\n");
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
  Kestrix_DisposePtr(&module->network);
  return 0;
}

void KestrixVAPP_Dispose(void) {
  KestrixVAPP* module = g_KestrixVAPP;
  if (!module) return;
  AppModule_Detach(module->app, KESTRIXVAPP_UUID);
  Kestrix_DisposePtr(&module->network);
  wString_Dispose(&module->port);
  g_KestrixVAPP = nullptr;
  WAllocator_Free(module);
}
