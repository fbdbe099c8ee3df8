// Finding a Modbus device's handle by the device's id, for the model's destroy callbacks.
#include "devices/ModbusHandle.h"

#include "Libs/wrintf.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualManager.h"

int32_t ModbusHandle_Kind(const VirtualDevice* device) {
  return device && device->handle ? *(const int32_t*)device->handle : 0;
}

int ModbusHandle_Find(const char* idText, int32_t kind, const char* who, void** handle) {
  *handle = nullptr;
  VirtualDevice* device = nullptr;
  if (!idText || VirtualManager_GetDeviceByID(idText, &device) != 0 || !device) {
    wrintf("%s: Device %s not found", who, idText ? idText : "");
    return -1;
  }
  if (!device->handle) return 0;
  if (ModbusHandle_Kind(device) != kind) {
    wrintf("%s: Device %s is not a %s device", who, idText, kind == MODBUS_HANDLE_MASTER ? "master" : "slave");
    return -1;
  }
  *handle = device->handle;
  return 0;
}
