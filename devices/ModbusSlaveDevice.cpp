// Slave devices: one daemon per device serves its register map to external masters. The map
// always holds the value each direction-0 point last took up: changes go out as Set register
// frames on the module's turn, and a daemon that (re)becomes ready receives all of them. The
// points are live while the daemon is ready. Every line that a daemon's frame or an external
// master can cause is written under the per-site limit.
#include "devices/ModbusSlaveDevice.h"

#include <cstdio>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "devices/ModbusHandle.h"
#include "devices/ModbusMaster.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualPoint.h"

namespace {

const ModbusPointTexts kTexts = {
    "ModbusSlaveDevice: Max points reached",
    "ModbusSlaveDevice: CreatePoint(%s) failed: %d",
    "ModbusSlaveDevice: Max registers per point reached for '%s'",
    "ModbusSlaveDevice: Point '%s' combine mode expects %d register(s) but got %d",
};

bool IsMapped(const ModbusPoint& p) { return p.point && p.point->direction == VIRTUALPOINT_INPUT; }

// Sends the point's current value into the map, one Set register frame per register.
void PushPoint(ModbusSlaveDevice* h, ModbusPoint& point, const ComValue& value) {
  uint16_t registers[4];
  ModbusPoint_DecomposeFromComValue(&point, &value, registers);
  for (int j = 0; j < point.registerCount && j < MODBUS_POINT_REGISTERS; j++) {
    const ModbusRegister& reg = point.registers[j];
    uint8_t p[7];
    p[0] = reg.function;
    ModbusProtocol_PutU16(p + 1, reg.address);
    ModbusProtocol_PutU16(p + 3, 1);
    ModbusProtocol_PutU16(p + 5, registers[j]);
    int rc = ModbusDaemon_SendSetRegister(&h->daemon, p);
    if (rc != 0)
      wrintf_Limited("ModbusSlaveDevice sends", "ModbusSlaveDevice: SendSetRegister failed for '%s' addr=%d: %d",
                     point.point->name, (int)reg.address, rc);
  }
}

void OnExternalWrite(ModbusSlaveDevice* h, const uint8_t* p, uint16_t length) {
  bool touched[MODBUS_DEVICE_POINTS] = {};
  uint16_t last[MODBUS_DEVICE_POINTS] = {};
  ModbusPoint_StoreValues(h->points, h->pointCount, p[0], ModbusProtocol_GetU16(p + 1), ModbusProtocol_GetU16(p + 3),
                          p + 5, length - 5u, touched, last);
  for (int i = 0; i < h->pointCount; i++) {
    ModbusPoint& point = h->points[i];
    if (!touched[i] || !ModbusPoint_AllValid(&point)) continue;
    ComValue value;
    ModbusPoint_CombineToComValue(&point, &value);
    int rc = VirtualPoint_SetValue(point.point, &value);
    if (rc < 0)
      wrintf_Limited("ModbusSlaveDevice writes", "ModbusSlaveDevice: ReceivedValue failed for '%s': %d",
                     point.point->name, rc);
    else
      wrintf_Limited("ModbusSlaveDevice writes", "ModbusSlaveDevice: Received write for '%s' fc=%d addr=%d",
                     point.point->name, (int)p[0], (int)last[i]);
  }
}

int Initialize(ModbusSlaveDevice* h, json_t* data, VirtualDevice* device) {
  h->kind = MODBUS_HANDLE_SLAVE;
  h->device = device;
  const char* bind = JSON_getString(data, "tcp_bind", nullptr, nullptr);
  const char* port = JSON_getString(data, "port", nullptr, nullptr);
  if (!bind && !port) {
    wrintf("ModbusSlaveDevice: Config must have 'port' (RTU) or 'tcp_bind' (TCP)");
    return -1;
  }
  if (!g_ModbusMasterRegistry) {
    wrintf("ModbusSlaveDevice: g_ModbusMasterRegistry is NULL — call InitializeGlobal first");
    return -2;
  }
  int32_t sizes[4] = {JSON_getInt(data, "nb_bits", 0, nullptr), JSON_getInt(data, "nb_input_bits", 0, nullptr),
                      JSON_getInt(data, "nb_registers", 100, nullptr),
                      JSON_getInt(data, "nb_input_registers", 0, nullptr)};
  const char* path = g_ModbusMasterRegistry->daemonPath;
  int rc;
  if (bind) {
    rc = ModbusDaemon_InitializeSlaveTCP(&h->daemon, bind, JSON_getInt(data, "tcp_port", 502, nullptr), sizes[0],
                                         sizes[1], sizes[2], sizes[3], path, ModbusSlaveDevice_OnMessage,
                                         ModbusSlaveDevice_OnReady, h);
  } else {
    const char* parity = JSON_getString(data, "parity", "N", nullptr);
    rc = ModbusDaemon_InitializeSlaveRTU(&h->daemon, port, JSON_getInt(data, "baud", 9600, nullptr),
                                         parity[0] ? parity[0] : 'N', JSON_getInt(data, "data_bits", 8, nullptr),
                                         JSON_getInt(data, "stop_bits", 1, nullptr), sizes[0], sizes[1], sizes[2],
                                         sizes[3], path, ModbusSlaveDevice_OnMessage, ModbusSlaveDevice_OnReady, h);
  }
  if (rc != 0) {
    wrintf("ModbusSlaveDevice: Failed to initialize daemon: %d", rc);
    return -3;
  }
  h->pointCount = ModbusPoint_LoadAll(device, data, h->points, false, sizes, kTexts);
  wrintf("ModbusSlaveDevice: Initialized on %s (%d points, mapping: %d coils, %d ibits, %d regs, %d iregs)",
         h->daemon.name, (int)h->pointCount, (int)sizes[0], (int)sizes[1], (int)sizes[2], (int)sizes[3]);
  return 0;
}

}  // namespace

int ModbusSlaveDevice_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)context;
  if (!device) return -2;
  auto* h = (ModbusSlaveDevice*)WAllocator_Calloc(sizeof(ModbusSlaveDevice));
  if (!h) return -1;
  int rc = Initialize(h, data, device);
  if (rc != 0) {
    wrintf("ModbusSlaveDevice_Create: _Initialize failed: %d", rc);
    ModbusDaemon_Dispose(&h->daemon);
    ModbusPoint_DestroyAll(device, h->points, h->pointCount);
    WAllocator_Free(h);
    return -2;
  }
  device->handle = h;
  return 0;
}

int ModbusSlaveDevice_Destroy(void* context, const char* idText) {
  (void)context;
  void* handle = nullptr;
  int rc = ModbusHandle_Find(idText, MODBUS_HANDLE_SLAVE, "ModbusSlaveDevice_Destroy", &handle);
  if (rc == 0 && handle) ModbusSlaveDevice_Release((ModbusSlaveDevice*)handle);
  return rc;
}

void ModbusSlaveDevice_Release(ModbusSlaveDevice* h) {
  if (!h) return;
  ModbusDaemon_Dispose(&h->daemon);
  VirtualDevice* device = h->device;
  ModbusPoint_DestroyAll(device, h->points, h->pointCount);
  if (device && device->handle == h) device->handle = nullptr;
  WAllocator_Free(h);
}

void ModbusSlaveDevice_OnMessage(const uint8_t* header, const uint8_t* payload, void* user) {
  auto* h = (ModbusSlaveDevice*)user;
  uint8_t type = header[0];
  uint16_t length = ModbusProtocol_GetU16(header + 1);
  wrintf_Limited("ModbusSlaveDevice frames", "ModbusSlaveDevice: Received message type %d", (int)type);
  if (type == MODBUS_MSG_STATUS) {
    if (length < 2 || payload[0] != 0) return;
    uint8_t connected = payload[1] == 1 ? 1 : 0;
    if (connected == h->externalMaster) return;
    h->externalMaster = connected;
    wrintf_Limited("ModbusSlaveDevice status", "ModbusSlaveDevice(%s): External master %s", h->daemon.name,
                   connected ? "connected" : "disconnected");
  } else if (type == MODBUS_MSG_EXTERNAL_WRITE) {
    if (length < 5) {
      wrintf_Limited("ModbusSlaveDevice short frames",
                     "ModbusSlaveDevice(%s): Message type %d of %u bytes is too short, dropped", h->daemon.name,
                     (int)type, (unsigned)length);
      return;
    }
    OnExternalWrite(h, payload, length);
  } else {
    wrintf_Limited("ModbusSlaveDevice unknown frames", "ModbusSlaveDevice(%s): Unexpected message type %d",
                   h->daemon.name, (int)type);
  }
}

void ModbusSlaveDevice_OnReady(int ready, void* user) {
  auto* h = (ModbusSlaveDevice*)user;
  for (int i = 0; i < h->pointCount; i++) h->points[i].live = ready ? 1 : 0;
  if (!ready) {
    h->externalMaster = 0;
    wrintf("ModbusSlaveDevice(%s): Daemon lost", h->daemon.name);
    return;
  }
  int pushed = 0;
  for (int i = 0; i < h->pointCount; i++) pushed += IsMapped(h->points[i]) ? 1 : 0;
  wrintf("ModbusSlaveDevice(%s): Daemon ready — pushing %d point(s)", h->daemon.name, pushed);
  for (int i = 0; i < h->pointCount && ModbusDaemon_IsReady(&h->daemon); i++) {
    if (!IsMapped(h->points[i])) continue;
    ComValue value;
    VirtualPoint_GetValue(h->points[i].point, &value);
    PushPoint(h, h->points[i], value);
  }
}

void ModbusSlaveDevice_Work(ModbusSlaveDevice* h, uint64_t nowMs) {
  (void)nowMs;
  if (!h) return;
  for (int i = 0; i < h->pointCount && ModbusDaemon_IsReady(&h->daemon); i++) {
    if (!IsMapped(h->points[i])) continue;
    ComValue value;
    if (VirtualPoint_GetValue(h->points[i].point, &value) == 0) PushPoint(h, h->points[i], value);
  }
}
