// A Modbus master device: the virtual device of one remote slave on a master line. Its points
// of direction 1 are polled (the line's daemon sends their registers as Value frames), its
// points of direction 0 are written to the bus whenever they take up a new value.
//
// No write is lost: a point keeps its own write-pending flag until every Write frame of its
// value was accepted, and every direction-0 point is written again when the line becomes ready,
// whatever happened to the value meanwhile. The registers of one point that follow each other
// under one function code are polled as one frame and combined once per frame, so a counter
// spread over two registers is never combined from halves of two different readings.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "devices/ModbusHandle.h"
#include "devices/ModbusPoint.h"

struct ModbusMaster;
struct VirtualDevice;
struct VirtualModel;


struct ModbusMasterDevice {
  int32_t kind;  // MODBUS_HANDLE_MASTER
  VirtualDevice* device;  // not owned
  uint8_t slaveId;
  ModbusMaster* master;  // owned by the registry
  ModbusPoint points[MODBUS_DEVICE_POINTS];
  int32_t pointCount;
  uint8_t online;
};

// 0 with device->handle set; -1 out of memory; -2 initialisation failed (logged with its code:
// -2 neither "tcp_host" nor "port"; -3 no master line; -4 the line is full; -5 the line already
// has a device with this slave id). A failed create leaves no point on the device.
int ModbusMasterDevice_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
// Releases the handle of the device named by idText. 0 (also when it has none); -1 not found
// (logged).
int ModbusMasterDevice_Destroy(void* context, const char* idText);
// Unsubscribes, leaves the line, destroys the points, frees the handle and clears
// device->handle.
void ModbusMasterDevice_Release(ModbusMasterDevice* handle);

// Nothing while the line is not ready; logged.
void ModbusMasterDevice_Subscribe(ModbusMasterDevice* handle);
// Every direction-0 point is written on the next turn.
void ModbusMasterDevice_RewriteAll(ModbusMasterDevice* handle);
// The line's frames for this slave; payload holds length bytes (shorter frames than their
// type's minimum never arrive here).
void ModbusMasterDevice_OnValue(ModbusMasterDevice* handle, const uint8_t* payload, uint16_t length);
void ModbusMasterDevice_OnError(ModbusMasterDevice* handle, const uint8_t* payload, uint16_t length);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* handle, const uint8_t* payload, uint16_t length);
// Writes the direction-0 points that took up a new value or still wait for their write.
void ModbusMasterDevice_Work(ModbusMasterDevice* handle, uint64_t nowMs);
