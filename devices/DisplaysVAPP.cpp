#include "devices/DisplaysVAPP.h"

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/AppModule.h"
#include "apps/Apps.h"
#include "devices/Displays.h"

DisplaysVAPP* g_DisplaysVAPP = nullptr;

int DisplaysVAPP_Initialize(void) {
  return AppModule_Register(&g_DisplaysVAPP, DISPLAYSVAPP_UUID, DISPLAYSVAPP_NAME, DISPLAYSVAPP_ICON,
                            {DisplaysVAPP_Start, DisplaysVAPP_Stop, nullptr, nullptr, nullptr});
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

void DisplaysVAPP_Dispose(void) { AppModule_Dispose(&g_DisplaysVAPP, DISPLAYSVAPP_UUID); }
