// Master devices: the points of one remote slave on a shared master line. Reading: the line's
// daemon polls each subscription and sends Value frames, whose registers go to every
// direction-1 point that holds them and are combined once the frame is stored. Writing: a
// direction-0 point that takes up a new value is split into registers and sent as Write frames
// on the module's next turn; its own flag keeps it pending until every frame was accepted.
#include "devices/ModbusMasterDevice.h"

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
    "ModbusMasterDevice: Max points reached\n",
    "ModbusMasterDevice: CreatePoint(%s) failed: %d\n",
    "ModbusMasterDevice: Max registers per point reached for '%s'\n",
    "ModbusMasterDevice: Point '%s' combine mode expects %d registers but got %d\n",
};

// {slave id, function code, address, count} and, for a Subscribe, the poll interval.
void Request(uint8_t* p, uint8_t slave, uint8_t function, uint16_t address, uint16_t count) {
  p[0] = slave;
  p[1] = function;
  ModbusProtocol_PutU16(p + 2, address);
  ModbusProtocol_PutU16(p + 4, count);
}

// Calls fn(function, address, count) for each run of registers that follow each other under
// one function code, in configuration order.
template <typename Fn>
void ForEachRun(const ModbusPoint& p, Fn&& fn) {
  int j = 0;
  while (j < p.registerCount) {
    int k = j + 1;
    while (k < p.registerCount && p.registers[k].function == p.registers[j].function &&
           p.registers[k - 1].address != 0xffff && p.registers[k].address == p.registers[k - 1].address + 1)
      k++;
    fn(p.registers[j].function, p.registers[j].address, (uint16_t)(k - j));
    j = k;
  }
}

bool IsRead(const ModbusPoint& p) { return p.point && p.point->direction == VIRTUALPOINT_OUTPUT; }
bool IsWrite(const ModbusPoint& p) { return p.point && p.point->direction == VIRTUALPOINT_INPUT; }

// The write code of a register configured with a read code.
uint8_t WriteCode(uint8_t function) { return function == 1 ? 5 : function == 3 ? 6 : function; }

int Initialize(ModbusMasterDevice* h, json_t* data, VirtualDevice* device) {
  h->kind = MODBUS_HANDLE_MASTER;
  h->device = device;
  const char* host = JSON_getString(data, "tcp_host", nullptr, nullptr);
  const char* port = JSON_getString(data, "port", nullptr, nullptr);
  if (!host && !port) {
    wrintf("ModbusMasterDevice: Config must have 'port' (RTU) or 'tcp_host' (TCP)\n");
    return -2;
  }
  h->slaveId = (uint8_t)(JSON_getInt(data, "slave_id", 1, nullptr) & 0xff);
  if (host) {
    h->master = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, host,
                                                    JSON_getInt(data, "tcp_port", 502, nullptr));
  } else {
    const char* parity = JSON_getString(data, "parity", "N", nullptr);
    h->master = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, port, JSON_getInt(data, "baud", 9600, nullptr),
                                                 parity[0] ? parity[0] : 'N', JSON_getInt(data, "data_bits", 8, nullptr),
                                                 JSON_getInt(data, "stop_bits", 1, nullptr));
  }
  if (!h->master) {
    wrintf("ModbusMasterDevice: Failed to get/create master for %s\n", host ? host : port);
    return -3;
  }
  // Values are routed by slave id: a second device with the same id would never get any.
  if (ModbusMaster_FindSlave(h->master, h->slaveId)) {
    wrintf("ModbusMasterDevice: slave_id=%d is already on %s\n", (int)h->slaveId, h->master->name);
    h->master = nullptr;
    return -5;
  }
  h->pointCount = ModbusPoint_LoadAll(device, data, h->points, true, nullptr, kTexts);
  int rc = ModbusMaster_AddSlave(h->master, h);
  if (rc != 0) {
    wrintf("ModbusMasterDevice: ModbusMaster_AddSlave failed: %d\n", rc);
    h->master = nullptr;
    return -4;
  }
  if (ModbusMaster_IsReady(h->master)) ModbusMasterDevice_Subscribe(h);
  wrintf("ModbusMasterDevice: Initialized slave_id=%d on %s (%d points)\n", (int)h->slaveId, h->master->name,
         (int)h->pointCount);
  return 0;
}

}  // namespace

int ModbusMasterDevice_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)context;
  if (!device) return -2;
  auto* h = (ModbusMasterDevice*)WAllocator_Calloc(sizeof(ModbusMasterDevice));
  if (!h) return -1;
  int rc = Initialize(h, data, device);
  if (rc != 0) {
    wrintf("ModbusMasterDevice_Create: _Initialize failed: %d\n", rc);
    ModbusPoint_DestroyAll(device, h->points, h->pointCount);
    WAllocator_Free(h);
    return -2;
  }
  device->handle = h;
  return 0;
}

int ModbusMasterDevice_Destroy(void* context, const char* idText) {
  (void)context;
  void* handle = nullptr;
  int rc = ModbusHandle_Find(idText, MODBUS_HANDLE_MASTER, "ModbusMasterDevice_Destroy", &handle);
  if (rc == 0 && handle) ModbusMasterDevice_Release((ModbusMasterDevice*)handle);
  return rc;
}

void ModbusMasterDevice_Release(ModbusMasterDevice* h) {
  if (!h) return;
  if (h->master) {
    for (int i = 0; i < h->pointCount; i++) {
      if (!IsRead(h->points[i])) continue;
      ForEachRun(h->points[i], [&](uint8_t function, uint16_t address, uint16_t count) {
        uint8_t p[6];
        Request(p, h->slaveId, function, address, count);
        ModbusMaster_Unsubscribe(h->master, p);
      });
    }
    ModbusMaster_RemoveSlave(h->master, h);
  }
  VirtualDevice* device = h->device;
  ModbusPoint_DestroyAll(device, h->points, h->pointCount);
  if (device && device->handle == h) device->handle = nullptr;
  WAllocator_Free(h);
}

void ModbusMasterDevice_Subscribe(ModbusMasterDevice* h) {
  if (!h || !ModbusMaster_IsReady(h->master)) return;
  wrintf("ModbusMasterDevice: Subscribing slave_id=%d (%d points)\n", (int)h->slaveId, (int)h->pointCount);
  for (int i = 0; i < h->pointCount; i++) {
    const ModbusPoint& point = h->points[i];
    if (!IsRead(point)) continue;
    ForEachRun(point, [&](uint8_t function, uint16_t address, uint16_t count) {
      uint8_t p[10];
      Request(p, h->slaveId, function, address, count);
      ModbusProtocol_PutI32(p + 6, point.pollInterval);
      ModbusMaster_Subscribe(h->master, p);
    });
  }
}

void ModbusMasterDevice_RewriteAll(ModbusMasterDevice* h) {
  if (!h) return;
  for (int i = 0; i < h->pointCount; i++)
    if (IsWrite(h->points[i])) h->points[i].writePending = 1;
}

void ModbusMasterDevice_OnValue(ModbusMasterDevice* h, const uint8_t* p, uint16_t length) {
  if (!h || length < 6) return;
  bool touched[MODBUS_DEVICE_POINTS] = {};
  uint16_t last[MODBUS_DEVICE_POINTS] = {};
  ModbusPoint_StoreValues(h->points, h->pointCount, p[1], ModbusProtocol_GetU16(p + 2), ModbusProtocol_GetU16(p + 4),
                          p + 6, length - 6u, touched, last);
  for (int i = 0; i < h->pointCount; i++) {
    if (!touched[i] || !ModbusPoint_AllValid(&h->points[i])) continue;
    ComValue value;
    ModbusPoint_CombineToComValue(&h->points[i], &value);
    int rc = VirtualPoint_SetValue(h->points[i].point, &value);
    if (rc < 0) wrintf("ModbusMasterDevice: SetValue failed for '%s': %d\n", h->points[i].point->name, rc);
  }
  h->online = 1;
}

void ModbusMasterDevice_OnError(ModbusMasterDevice* h, const uint8_t* p, uint16_t length) {
  if (!h || length < 8) return;
  int32_t code = ModbusProtocol_GetI32(p + 4);
  wrintf("ModbusMasterDevice: Error slave_id=%d fc=%d addr=%d code=%d\n", (int)p[0], (int)p[1],
         (int)ModbusProtocol_GetU16(p + 2), (int)code);
  if (code == MODBUS_ERROR_TIMEOUT) h->online = 0;
}

void ModbusMasterDevice_OnStatus(ModbusMasterDevice* h, const uint8_t* p, uint16_t length) {
  if (!h || length < 2) return;
  uint8_t online = p[1] == 1 ? 1 : 0;
  if (online == h->online) return;
  h->online = online;
  wrintf("ModbusMasterDevice: slave_id=%d is now %s\n", (int)h->slaveId, online ? "ONLINE" : "OFFLINE");
}

void ModbusMasterDevice_Work(ModbusMasterDevice* h, uint64_t nowMs) {
  (void)nowMs;
  if (!h) return;
  for (int i = 0; i < h->pointCount && ModbusMaster_IsReady(h->master); i++) {
    ModbusPoint& point = h->points[i];
    if (!IsWrite(point)) continue;
    ComValue value;
    if (VirtualPoint_GetValue(point.point, &value) == 0) point.writePending = 1;
    if (!point.writePending) continue;
    uint16_t registers[4];
    ModbusPoint_DecomposeFromComValue(&point, &value, registers);
    bool all = true;
    for (int j = 0; j < point.registerCount && j < MODBUS_POINT_REGISTERS; j++) {
      const ModbusRegister& reg = point.registers[j];
      uint8_t p[8];
      Request(p, h->slaveId, WriteCode(reg.function), reg.address, 1);
      ModbusProtocol_PutU16(p + 6, registers[j]);
      int rc = ModbusMaster_Write(h->master, p);
      if (rc != 0) {
        wrintf("ModbusMasterDevice: Write failed slave_id=%d addr=%d: %d\n", (int)h->slaveId, (int)reg.address, rc);
        all = false;
      }
    }
    if (all) {
      point.writePending = 0;
      wrintf("ModbusMasterDevice: Write slave_id=%d point='%s' (%d regs)\n", (int)h->slaveId, point.point->name,
             (int)point.registerCount);
    }
  }
}
