#include "controller/VexaController.h"

#include "Libs/wrintf.h"
#include "apps/Apps.h"
#include "controller/SelfUpdate.h"
#include "core/Args.h"
#include "core/StateMachineWorker.h"
#include "devices/DisplaysVAPP.h"
#include "devices/HardwareVAPP.h"
#include "devices/KestrixVAPP.h"
#include "devices/ModbusVAPP.h"
#include "devices/VirtualManager.h"
#include "logics/Logics.h"
#include "devices/WebHookVAPP.h"

VexaController g_VexaController;

// The slots take the app's context; the controller keeps its state in g_VexaController.
static int _VexaController_StartSlot(void* context) {
  (void)context;
  return VexaController_Start();
}

static void _VexaController_WorkSlot(void* context, uint64_t nowMs) {
  (void)context;
  (void)nowMs;
  VexaController_Work();
  // The controller app itself has nothing of its own to do between requests.
  if (g_VexaController.app) App_RunBy(g_VexaController.app, STATEMACHINE_RUN_NEVER);
}

static int _VexaController_StopSlot(void* context) {
  (void)context;
  return VexaController_Stop();
}

int VexaController_Init(void) {
  wrintf("VexaController_Init\r\n");
  int rc = Apps_Register(VEXACONTROLLER_UUID, VEXACONTROLLER_NAME, VEXACONTROLLER_ICON, 1, &g_VexaController.app);
  // A registration that waits for the app's folder or document (2) is tried again by the
  // registry; the slots are filled either way.
  if (rc != 0 && rc != 2) return -1;  // Apps_Register logged why
  g_VexaController.app->Start = _VexaController_StartSlot;
  g_VexaController.app->Work = _VexaController_WorkSlot;
  g_VexaController.app->Stop = _VexaController_StopSlot;
  SelfUpdate_Install();
  return 0;
}

// The modules the controller app registers, in their order; each has its holder's dispose.
struct _VexaController_Module {
  const char* uuid;
  void (*dispose)(void);
};
static const _VexaController_Module kModules[] = {
    {DISPLAYSVAPP_UUID, DisplaysVAPP_Dispose}, {HARDWAREVAPP_UUID, HardwareVAPP_Dispose},
    {LOGICSVAPP_UUID, LogicsVAPP_Dispose},     {WEBHOOKVAPP_UUID, WebHookVAPP_Dispose},
    {KESTRIXVAPP_UUID, KestrixVAPP_Dispose},   {MODBUSVAPP_UUID, ModbusVAPP_Dispose},
};

// The virtual device manager comes first: every module registers its model with it. A manager
// that could not reach the cloud (no cloud network, no Core session) runs without its sessions
// and joins by itself later; only a manager that does not exist at all is a failure, and even
// then the modules are registered, as the display, I/O-board, logic, webhook, device-network
// and Modbus modules, in that order.
int VexaController_Start(void) {
  int rc = VirtualManager_Initialize();
  if (rc != 0) wrintf("VirtualManager_Initialize: %i\r\n", rc);
  wrintf("DisplaysVAPP_Initialize: %i\r\n", DisplaysVAPP_Initialize());
  wrintf("HardwareVAPP_Initialize: %i\r\n", HardwareVAPP_Initialize());
  wrintf("LogicsVAPP_Initialize: %i\r\n", LogicsVAPP_Initialize());
  wrintf("WebHookVAPP_Initialize: %i\r\n", WebHookVAPP_Initialize());
  wrintf("KestrixVAPP_Initialize: %i\r\n", KestrixVAPP_Initialize(*Args_Read("port") ? Args_Read("port") : "/dev/ttyUSB0"));
  wrintf("ModbusVAPP_Initialize: %i\r\n", ModbusVAPP_Initialize());
  return 0;
}

int VexaController_Work(void) { return 0; }

// The modules go in reverse order, each stopped, its holder freed and its app record taken out
// of the registry, so that a later start registers them anew; the virtual device manager they
// used goes last.
int VexaController_Stop(void) {
  for (size_t i = sizeof(kModules) / sizeof(kModules[0]); i-- > 0;) {
    App* app = nullptr;
    bool registered = Apps_Get(kModules[i].uuid, &app) == 0;
    kModules[i].dispose();
    if (registered) Apps_Unregister(app);
  }
  VirtualManager_Dispose();
  return 0;
}

void VexaController_Dispose(void) {
  wrintf("VexaController_Dispose\r\n");
  // The module holders the controller registered are its own to free; their app records
  // belong to the registry.
  DisplaysVAPP_Dispose();
  HardwareVAPP_Dispose();
  WebHookVAPP_Dispose();
  KestrixVAPP_Dispose();
  ModbusVAPP_Dispose();
  // The app itself belongs to the registry, which disposes it at shutdown.
  g_VexaController.app = nullptr;
}
