#include "controller/Main.h"

#include <cstdio>

#include "Libs/wrintf.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "controller/CloudStartup.h"
#include "controller/Console.h"
#include "com/VexaCoreKeys.h"
#include "controller/VexaController.h"
#include "core/Args.h"
#include "core/Identity.h"
#include "core/Program.h"
#include "core/VexaCore.h"

int VexaMain_Run(int argc, char** argv) {
  Program_Init(argc, argv);
  Args_Init(argc, argv);
  // Both the foreground loop and a supervised worker bring the cloud up through the core.
  CloudStartup_Register();
  VexaCore_SetKeysHook(VexaCore_LoadKeys, VexaCore_ReleaseKeys);
  // Configuration, apps and updates answer only requests from a session the auth server opened.
  App_SetEncryptedCheck(App_ArrivedOnTrustedSession);
  VexaCore_SetAppsHooks(Apps_InitializeGlobal, Apps_DisposeGlobal);

  uint8_t mac[6];
  if (get_mac_default_route(mac) != 0) {
    wrintf("Failed to get MAC from default route interface.\r\n");
    fflush(stdout);
    Args_Dispose();
    return 1;
  }

  VexaCore_Init(mac);
  VexaController_Init();

  Console_Open();
  bool running = true;
  while (running) {
    VexaCore_Work();
    if (g_VexaCore.rebootNow) {
      wrintf("Rebooting...\r\n");
      running = false;
    }
    if (kbhit()) {
      int key = getchar();
      if (Console_HandleKey(key) == Console_KEY_QUIT) running = false;
    }
    fflush(stdout);
  }

  Console_Close();
  uint8_t reboot = g_VexaCore.rebootNow;
  VexaController_Dispose();
  VexaCore_Dispose();
  int status = 0;
  if (reboot) {
    wrintf("Rebooting now...\r\n");
    Program_Execute();
    // A failed new execution is not a clean end.
    status = 1;
  }
  Args_Dispose();
  fflush(stdout);
  return status;
}
