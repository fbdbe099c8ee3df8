// The Modbus app module: it registers the virtual device model "MBS", whose devices are Modbus
// master devices (polling and writing one remote slave through a shared master line) and slave
// devices (answering external masters from a register map). Every line and every slave device
// runs its own supervised daemon, the executable named by the setting "daemon_path". The model
// and its devices stand whether or not that daemon can run: without it the devices' points are
// not live, and each supervisor tries again on its back-off.
//
// A stop ends everything the module started: every device's handle is released with its
// daemon, the model is unregistered (the manager keeps the device files) and the lines go.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "apps/App.h"

struct VirtualDevice;
struct VirtualModel;

#define MODBUSVAPP_UUID "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17"
#define MODBUSVAPP_NAME "Modbus"
#define MODBUSVAPP_ICON "5881095"
#define MODBUS_MODEL_KEY "MBS"

struct ModbusVAPP {
  App* app;  // the registry's app record; first field
  char daemonPath[256];
  VirtualModel* model;  // registered while started
};

extern ModbusVAPP* g_ModbusVAPP;

// Registers the app with its Start, SetConfig, Work and Stop slots. 0; 1 registered already;
// -1 out of memory; -2 the registration failed (logged).
int ModbusVAPP_Initialize(void);
// Creates the registry and registers the model, whatever the daemon path names (a path that is
// not the absolute path of an executable regular file is logged once). 0; -1 the registry was
// not created; -3 the model was not registered (each logged).
int ModbusVAPP_Start(void* context);
// Takes "daemon_path" (default "/usr/bin/ModbusDaemon") and returns {"daemon_path": ...}; a
// path of 256 characters or more is refused (none, logged) and the path in force stays.
json_t* ModbusVAPP_SetConfig(void* context, json_t* config);
// Every started device of the model, master or slave by its handle; declares the earliest
// write retry of the master devices to the app (never, when none is due).
void ModbusVAPP_Work(void* context, uint64_t nowMs);
// 0.
int ModbusVAPP_Stop(void* context);
// Stops the module, detaches it from its app and frees it.
void ModbusVAPP_Dispose(void);

// The model's registration and its callbacks.
int MBS_Register(void);
// 0; -1 no "type"; -2 a "type" other than "master" and "slave" (logged); else the device
// kind's create result.
int MBS_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
// 0 (also for a device without handle); -1 not found (logged); else the kind's destroy result.
int MBS_Destroy(void* context, const char* idText);
