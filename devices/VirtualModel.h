// A model of virtual devices: one kind of device that a module offers (the logic application,
// the I/O controller, a webhook or Modbus device). The module registers the model with the
// virtual device manager and fills the callbacks; the devices of the model call them to build,
// and to release, the module's own object for each device.
#pragma once

#include <jansson.h>

struct VirtualDevice;
struct VirtualModel;

// Builds the module's object for the device (stored in device->handle) and the device's points
// from data (may be none). 0 on success.
typedef int (*VirtualModel_CreateFn)(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
// Model information for the cloud: a new JSON object, or none.
typedef json_t* (*VirtualModel_GetFn)(void* context);
// Releases the module's object for the device named by idText and the points the module
// created; never the device record itself. 0 on success.
typedef int (*VirtualModel_DestroyFn)(void* context, const char* idText);

struct VirtualModel {
  void* context;  // the registering module's pointer, handed back to the callbacks
  char* type;     // owned: "device" or "process"
  char* key;      // owned: the model key, also the extension of its device documents
  char* name;     // owned: display name
  VirtualModel_CreateFn create;
  VirtualModel_GetFn get;
  VirtualModel_DestroyFn destroy;
};
