#include "controller/Main.h"

#include <cstdio>

#include "Libs/wrintf.h"
#include "apps/App.h"
#include "apps/Apps.h"
#include "apps/OTA.h"
#include "com/AuthClient.h"
#include "com/TLSClient.h"
#include "com/VexaCoreKeys.h"
#include "controller/CloudStartup.h"
#include "controller/Console.h"
#include "controller/Daemon.h"
#include "controller/SelfUpdate.h"
#include "controller/StopSignal.h"
#include "controller/VexaController.h"
#include "core/Args.h"
#include "core/Identity.h"
#include "core/Program.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"

// The app registry, then the self-update manager, at the same point of the core start-up.
static int StartAppsAndOTA(void) {
  int rc = Apps_InitializeGlobal();
  int ota = OTA_Initialize();
  if (ota < 0) wrintf("OTA_Initialize: %i\r\n", ota);
  return rc;
}

int VexaMain_Run(int argc, char** argv) {
  Program_Init(argc, argv);
  Args_Init(argc, argv);
  // A new build that was started once and never came online is undone before it runs again.
  if (SelfUpdate_Boot() == 1) {
    fflush(stdout);
    Program_Execute();
    Args_Dispose();
    return 1;
  }
  // Both the foreground loop and a supervised worker bring the cloud up through the core.
  CloudStartup_Register();
  VexaCore_SetKeysHook(VexaCore_LoadKeys, VexaCore_ReleaseKeys);
  // Configuration, apps and updates answer only requests from a session the auth server opened.
  App_SetEncryptedCheck(App_ArrivedOnTrustedSession);
  VexaCore_SetAppsHooks(StartAppsAndOTA, Apps_DisposeGlobal);
  // Settings for a local download endpoint and its CA (tests, a private mirror).
  if (*Args_Read("ota_endpoint")) OTA_SetEndpoint(Args_Read("ota_endpoint"));
  if (*Args_Read("key_endpoint")) Auth_Client_SetKeyEndpoint(Args_Read("key_endpoint"));
  if (*Args_Read("ca_bundle")) TLSClient_SetDefaultCABundle(Args_Read("ca_bundle"));

  uint8_t mac[6];
  if (get_mac_default_route(mac) != 0) {
    wrintf("Failed to get MAC from default route interface.\r\n");
    fflush(stdout);
    Args_Dispose();
    return 1;
  }

  if (Args_Exist("daemon")) {
    int rc = Daemon_Init(mac, VexaController_Init, VexaController_Dispose);
    if (rc == -2) {
      // Stopped on request (SIGRTMIN+1): not a failure of the start, but the program ends.
      wrintf("Daemon_Init: stopped on request\r\n");
      fflush(stdout);
      Args_Dispose();
      return 1;
    }
    if (rc < 0) {
      wrintf("Daemon_Init: Failed to initialize daemon\r\n");
      fflush(stdout);
      Args_Dispose();
      return 1;
    }
    Daemon_Dispose();
    if (rc == 1) Program_Execute();
    Args_Dispose();
    fflush(stdout);
    return rc == 1 ? 1 : 0;
  }
  // A stop signal during the start-up is carried out once the start-up is done.
  StopSignal_Install();
  VexaCore_Init(mac);
  VexaController_Init();
  if (StopSignal_Descriptor() >= 0) StateMachineWorker_Watch(StopSignal_Descriptor(), STATEMACHINE_WATCH_READ);

  Console_Open();
  bool running = true;
  while (running) {
    VexaCore_Work();
    if (g_VexaCore.rebootNow) {
      wrintf("Rebooting...\r\n");
      running = false;
    }
    if (int signal = StopSignal_Requested(); signal != 0) {
      wrintf("Stop requested by signal %d, stopping...\r\n", signal);
      running = false;
    }
    // Keys are looked for once a pass: a key press ends the wait, and the rounds in between
    // are too short for anyone to notice, but each look costs a read.
    if (g_StateMachineWorker.cursor == nullptr && kbhit()) {
      int key = getchar();
      if (Console_HandleKey(key) == Console_KEY_QUIT) running = false;
    }
    fflush(stdout);
  }

  Console_Close();
  uint8_t reboot = g_VexaCore.rebootNow && !StopSignal_Requested();
  if (StopSignal_Descriptor() >= 0) StateMachineWorker_Unwatch(StopSignal_Descriptor());
  VexaController_Dispose();
  VexaCore_Dispose();
  // Until here a second stop signal ends the process at once.
  StopSignal_Remove();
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
