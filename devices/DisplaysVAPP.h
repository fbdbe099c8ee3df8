// The displays app module: the app registry starts it (creating the displays registry and its
// "Displays" session) and stops it. A stop destroys the session; the registry itself is kept
// while logic applications still hold pages in it, and the next start only spawns the session
// again, so those applications' later unregistrations still find their pages.
#pragma once

#include "apps/App.h"

#define DISPLAYSVAPP_UUID "383375b8-09c4-4b0e-8add-ace43cf7e2b6"
#define DISPLAYSVAPP_NAME "Displays"
#define DISPLAYSVAPP_ICON "5881095"

struct DisplaysVAPP {
  App* app;  // the registry's app record; first field
};

extern DisplaysVAPP* g_DisplaysVAPP;

// Registers the app and fills its Start and Stop slots. 0; 1 registered already; -1 no memory;
// -2 the registration failed (logged).
int DisplaysVAPP_Initialize(void);
// Creates the registry, or spawns its session again when the registry outlived a stop. 0; -1 no
// module or the registry failed (logged).
int DisplaysVAPP_Start(void* context);
// Destroys the session and disposes the registry unless it still holds pages. 0; -1 no module.
int DisplaysVAPP_Stop(void* context);
// Stops the module, detaches it from its app and frees it.
void DisplaysVAPP_Dispose(void);
