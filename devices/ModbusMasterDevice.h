// A Modbus master device: the virtual device of one remote slave on a master line. Its points
// of direction 1 are polled (the line's daemon sends their registers as Value frames), its
// points of direction 0 are written to the bus whenever they take up a new value.
//
// Only a value set through the controller is ever written: an outside write or a connection,
// now or before a restart (the device document's member "modbus_set" names the points that
// hold one), never the value a point merely starts with, so a register nobody set keeps what
// the field device holds. No write is lost: a held value stays pending until the slave has
// confirmed every register of it (the daemon's Written frames); a write that failed (an Error)
// is sent again after the point's poll interval, doubled after each further failure up to 60 s,
// and a lost daemon or slave makes every held value pending again. One send per point is out
// at a time: a value set while one is unanswered goes out after its answers, in its place. A
// set of the value a point already shows still goes out while the slave has not confirmed it.
// A point is live while the bus holds its value (see ModbusPoint.live). The
// registers of one point that follow each other under one function code are polled as one
// frame and combined once per frame, so a counter spread over two registers is never combined
// from halves of two different readings.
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
  int32_t lastError;  // the error code last logged; 0 after an answer (an error is logged once per change)
};

// The device document's member naming the write points that hold a value set through the
// controller, an array of point names.
#define MODBUS_SET_MEMBER "modbus_set"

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
// Every held direction-0 point is not live and is written on the next turn.
void ModbusMasterDevice_RewriteAll(ModbusMasterDevice* handle);
// The line's frames for this slave; payload holds length bytes (shorter frames than their
// type's minimum never arrive here).
void ModbusMasterDevice_OnValue(ModbusMasterDevice* handle, const uint8_t* payload, uint16_t length);
void ModbusMasterDevice_OnError(ModbusMasterDevice* handle, const uint8_t* payload, uint16_t length);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* handle, const uint8_t* payload, uint16_t length);
void ModbusMasterDevice_OnWritten(ModbusMasterDevice* handle, const uint8_t* payload, uint16_t length);
// Takes up the values written from outside and writes the held direction-0 points that are
// not live, wait for no answer and are due. The monotonic ms of the next retry,
// STATEMACHINE_RUN_NEVER for none.
uint64_t ModbusMasterDevice_Work(ModbusMasterDevice* handle, uint64_t nowMs);
