#include "devices/DisplaysVAPP.h"

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/Apps.h"
#include "devices/Displays.h"

DisplaysVAPP* g_DisplaysVAPP = nullptr;

int DisplaysVAPP_Initialize(void) {
  if (g_DisplaysVAPP) {
    App* registered = nullptr;
    if (Apps_Get(DISPLAYSVAPP_UUID, &registered) == 0 && registered == g_DisplaysVAPP->app) return 1;
    // The registry that knew the module is gone (it disposed the app with it): start afresh.
    WAllocator_Free(g_DisplaysVAPP);
    g_DisplaysVAPP = nullptr;
  }
  auto* module = (DisplaysVAPP*)WAllocator_Calloc(sizeof(DisplaysVAPP));
  if (!module) return -1;
  int rc = Apps_Register(DISPLAYSVAPP_UUID, DISPLAYSVAPP_NAME, DISPLAYSVAPP_ICON, 1, &module->app);
  if (rc != 0 || !module->app) {
    wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", DISPLAYSVAPP_NAME, rc);
    WAllocator_Free(module);
    return -2;
  }
  module->app->context = module;
  module->app->Start = DisplaysVAPP_Start;
  module->app->Stop = DisplaysVAPP_Stop;
  g_DisplaysVAPP = module;
  return 0;
}

int DisplaysVAPP_Start(void* context) {
  wrintf("DisplaysVAPP_Start();\r\n");
  if (!context) return -1;
  if (g_Displays.live) {
    Displays_SpawnSession(&g_Displays);
    return 0;
  }
  int rc = Displays_InitializeGlobal();
  if (rc != 0) {
    wrintf("Failed to initialize Displays_InitializeGlobal! Errorcode: %i\r\n", rc);
    return -1;
  }
  return 0;
}

int DisplaysVAPP_Stop(void* context) {
  wrintf("DisplaysVAPP_Stop();\r\n");
  if (!context) return -1;
  Displays_ReleaseSession(&g_Displays);
  Displays_DisposeGlobal();
  return 0;
}

void DisplaysVAPP_Dispose(void) {
  DisplaysVAPP* module = g_DisplaysVAPP;
  if (!module) return;
  // The registry frees the app record when it goes first; only a registered app is touched.
  App* registered = nullptr;
  if (module->app && Apps_Get(DISPLAYSVAPP_UUID, &registered) == 0 && registered == module->app) {
    App_Stop(module->app);
    module->app->context = nullptr;
    module->app->Start = nullptr;
    module->app->Stop = nullptr;
  }
  g_DisplaysVAPP = nullptr;
  WAllocator_Free(module);
}
