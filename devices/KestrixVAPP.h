// The serial device network's app module "Kestrix": its start opens the network on the serial
// port (the option "port" when given, else the port the controller passes) and loads the field
// devices; its stop closes the network. The device files and virtual devices stay.
#pragma once

#include "Libs/wString.h"
#include "apps/App.h"

struct Kestrix;

#define KESTRIXVAPP_UUID "6d6f90ce-ba4c-4431-8d40-97641758cfe9"
#define KESTRIXVAPP_NAME "Kestrix"
#define KESTRIXVAPP_ICON "5881095"

struct KestrixVAPP {
  App* app;  // the registry's app record; first field
  wString port;
  Kestrix* network;  // none while stopped
};

extern KestrixVAPP* g_KestrixVAPP;

// Registers the app with its Start and Stop slots. 0; 1 registered already; -1 out of memory;
// -2 the registration failed (logged).
int KestrixVAPP_Initialize(const char* port);
// 0; -1 no module; -2 the network did not start (logged).
int KestrixVAPP_Start(void* context);
// 0; -1 no module.
int KestrixVAPP_Stop(void* context);
void KestrixVAPP_Dispose(void);
