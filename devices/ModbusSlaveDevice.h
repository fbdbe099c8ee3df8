// A Modbus slave device: the controller answers external masters, on a serial port or a local
// TCP address, from a register map served by a daemon of the device's own. Direction-0 points
// are copied into the map whenever they take up a new value (and all of them whenever the
// daemon becomes ready); writes of external masters are combined into direction-1 points,
// which the device sets as their owner. The points are live while the daemon is ready.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "devices/ModbusDaemon.h"
#include "devices/ModbusHandle.h"
#include "devices/ModbusPoint.h"

struct VirtualDevice;
struct VirtualModel;

struct ModbusSlaveDevice {
  int32_t kind;  // MODBUS_HANDLE_SLAVE
  VirtualDevice* device;  // not owned
  ModbusDaemon daemon;    // its user pointer is this record
  uint8_t externalMaster;
  ModbusPoint points[MODBUS_DEVICE_POINTS];
  int32_t pointCount;
};

// 0 with device->handle set; -1 out of memory; -2 initialisation failed (logged with its code:
// -1 neither "tcp_bind" nor "port"; -2 no registry; -3 the daemon record was not initialised).
// A failed create leaves no point on the device.
int ModbusSlaveDevice_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
// Releases the handle of the device named by idText. 0 (also when it has none); -1 not found
// (logged).
int ModbusSlaveDevice_Destroy(void* context, const char* idText);
// Stops the daemon, destroys the points, frees the handle and clears device->handle.
void ModbusSlaveDevice_Release(ModbusSlaveDevice* handle);
// Copies the direction-0 points that took up a new value into the map.
void ModbusSlaveDevice_Work(ModbusSlaveDevice* handle, uint64_t nowMs);
// The daemon's callbacks.
void ModbusSlaveDevice_OnMessage(const uint8_t* header, const uint8_t* payload, void* user);
void ModbusSlaveDevice_OnReady(int ready, void* user);
