// The controller app: the first app registered. Its start registers the controller's other
// modules in a fixed order; its stop disposes the logic engine and then the virtual device
// manager. Modules that are not part of this build are not registered.
#pragma once

#include "apps/App.h"
#include "apps/Apps.h"

#define VEXACONTROLLER_NAME "VexaController"
#define VEXACONTROLLER_ICON "5881095"

// The holder: its first field receives the App pointer.
struct VexaController {
  App* app;
};

extern VexaController g_VexaController;

// Registers the controller app and fills its Start, Work and Stop slots. 0; -1 the
// registration failed (logged).
int VexaController_Init(void);
// Registers the other modules; each result is logged. 0.
int VexaController_Start(void);
// Nothing. 0.
int VexaController_Work(void);
// Disposes the logic engine, then the virtual device manager. 0.
int VexaController_Stop(void);
// Logs; the registry disposes the app.
void VexaController_Dispose(void);
