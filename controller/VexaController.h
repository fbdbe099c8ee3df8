// The controller app: the first app registered. Its start brings up the virtual device manager
// (which joins the cloud by itself when it cannot at once) and registers the controller's other
// modules in a fixed order; its stop takes those modules out again, last registered first, and
// then disposes the manager, so that a stop and a start (the cloud's "disable" and "enable")
// leave one of each. Modules that are not part of this build are not registered.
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

// Registers the controller app and fills its Start, Work and Stop slots. 0 (also while its
// registration waits for its folder or document, which the registry tries every 10 s); -1 the
// registration failed (logged).
int VexaController_Init(void);
// Starts the virtual device manager and registers the other modules, also when the manager
// failed; each result is logged. 0.
int VexaController_Start(void);
// Nothing. 0.
int VexaController_Work(void);
// Disposes and unregisters the modules, last registered first, then the virtual device
// manager. 0.
int VexaController_Stop(void);
// Logs; the registry disposes the app.
void VexaController_Dispose(void);
