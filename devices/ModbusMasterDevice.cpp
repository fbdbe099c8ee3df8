// Master devices: the points of one remote slave on a shared master line. Reading: the line's
// daemon polls each subscription and sends Value frames, whose registers go to every
// direction-1 point that holds them and are combined once the frame is stored. Writing: a
// direction-0 point that takes up a value set through the controller holds it; a held point
// that is not live is split into registers and sent as Write frames on the module's turn. The
// daemon answers each Write with its function code and address, so an answer finds its point
// without a queue of outstanding writes: Written frames for every register make the point live,
// an Error sends it again after its poll interval, doubled after each further failure. One send
// per point is out at a time: nothing more goes out until every register of it was answered
// (a slave that stalls or answers "busy" would otherwise get a pile of writes, and run them all
// when it resumes), and a value set meanwhile goes out after those answers, in place of the
// value in flight. Only a restarted daemon, whose queue is gone, ends the wait without answers.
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
    "ModbusMasterDevice: Max points reached",
    "ModbusMasterDevice: CreatePoint(%s) failed: %d",
    "ModbusMasterDevice: Max registers per point reached for '%s'",
    "ModbusMasterDevice: Point '%s' combine mode expects %d registers but got %d",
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

// An unconfirmed write is sent again after the point's poll interval, at the soonest after
// kRetryMinMs; each failed send of the same value doubles that, up to kRetryMaxMs.
constexpr uint64_t kRetryMinMs = 100;
constexpr uint64_t kRetryMaxMs = 60000;

uint64_t Cadence(const ModbusPoint& p) {
  uint64_t ms = p.pollInterval > (int32_t)kRetryMinMs ? (uint64_t)p.pollInterval : kRetryMinMs;
  for (int i = 0; i < p.failures && ms < kRetryMaxMs; i++) ms *= 2;
  return ms < kRetryMaxMs ? ms : kRetryMaxMs;
}

// Bit j for register j of the point (at most four).
uint8_t AllRegisters(const ModbusPoint& p) { return (uint8_t)((1u << p.registerCount) - 1); }

// True when the register answers a frame of this function code: a read point's by its own
// code, a write point's by the code its writes carry.
bool Answers(const ModbusPoint& p, const ModbusRegister& reg, uint8_t function) {
  return IsRead(p) ? reg.function == function : IsWrite(p) && WriteCode(reg.function) == function;
}

bool NamedHeld(const VirtualDevice* device, const char* name) {
  json_t* list = device && device->document ? json_object_get(device->document, MODBUS_SET_MEMBER) : nullptr;
  size_t i;
  json_t* item;
  json_array_foreach(list, i, item) {
    if (json_is_string(item) && strcmp(json_string_value(item), name) == 0) return true;
  }
  return false;
}

// Names the point in the document as holding a value set through the controller. The point is
// marked changed, so the device writes its file on its next save even when that save came
// between the outside write and this turn.
void NoteHeld(ModbusMasterDevice* h, ModbusPoint& p) {
  VirtualDevice* device = h->device;
  if (!device || !device->document || NamedHeld(device, p.point->name)) return;
  json_t* list = json_object_get(device->document, MODBUS_SET_MEMBER);
  if (!json_is_array(list)) {
    list = json_array();
    if (json_object_set_new(device->document, MODBUS_SET_MEMBER, list) != 0) return;
  }
  json_array_append_new(list, json_string(p.point->name));
  p.point->changed = 1;
}

// The point's value is not known to be on the bus; an outside write of the same value is then
// taken up again.
void Unconfirm(ModbusPoint& p) {
  p.live = 0;
  p.acked = 0;
  if (IsWrite(p)) p.point->unconfirmed = 1;
}

// The bus may no longer hold the point's value, so a held write point is sent again on its
// retry time (after the answers to a send still in flight). True when that makes a held point
// due that was not: the module declared no time for it, and has to be told there is work.
bool Lose(ModbusPoint& p) {
  bool woke = IsWrite(p) && p.held && p.live && !p.awaiting;
  Unconfirm(p);
  return woke;
}

// Register j of the send in flight was answered, taken (ok) or refused. Once every register is
// answered the point may send again: at once a value set meanwhile, after its back-off a value
// that failed. True when that is new work for the module.
bool Answered(ModbusPoint& p, int j, bool ok) {
  if (!p.awaiting) return !ok && Lose(p);  // a confirmed value the slave refused since
  p.answered |= (uint8_t)(1u << j);
  if (ok && !p.superseded) p.acked |= (uint8_t)(1u << j);
  if (p.answered != AllRegisters(p)) return false;
  p.awaiting = 0;
  if (p.superseded) {
    p.superseded = 0;
    return true;
  }
  if (p.acked == AllRegisters(p)) {
    p.live = 1;
    p.failures = 0;
    p.point->unconfirmed = 0;
    return false;
  }
  if (p.failures < 255) p.failures++;
  Unconfirm(p);
  return true;
}

// Calls fn(point, j) for every register j of a write point that answers a Write frame of this
// function code and address.
template <typename Fn>
void ForEachWritten(ModbusMasterDevice* h, uint8_t function, uint16_t address, Fn&& fn) {
  for (int i = 0; i < h->pointCount; i++) {
    ModbusPoint& point = h->points[i];
    if (!IsWrite(point)) continue;
    for (int j = 0; j < point.registerCount && j < MODBUS_POINT_REGISTERS; j++)
      if (point.registers[j].address == address && Answers(point, point.registers[j], function)) fn(point, j);
  }
}

// The daemon or the slave is lost.
void LoseAll(ModbusMasterDevice* h) {
  bool woke = false;
  for (int i = 0; i < h->pointCount; i++) woke = Lose(h->points[i]) || woke;
  if (woke) StateMachineWorker_MoreWork(nullptr);
}

int Initialize(ModbusMasterDevice* h, json_t* data, VirtualDevice* device) {
  h->kind = MODBUS_HANDLE_MASTER;
  h->device = device;
  const char* host = JSON_getString(data, "tcp_host", nullptr, nullptr);
  const char* port = JSON_getString(data, "port", nullptr, nullptr);
  if (!host && !port) {
    wrintf("ModbusMasterDevice: Config must have 'port' (RTU) or 'tcp_host' (TCP)");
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
    wrintf("ModbusMasterDevice: Failed to get/create master for %s", host ? host : port);
    return -3;
  }
  // Values are routed by slave id: a second device with the same id would never get any.
  if (ModbusMaster_FindSlave(h->master, h->slaveId)) {
    wrintf("ModbusMasterDevice: slave_id=%d is already on %s", (int)h->slaveId, h->master->name);
    h->master = nullptr;
    return -5;
  }
  h->pointCount = ModbusPoint_LoadAll(device, data, h->points, true, nullptr, kTexts);
  for (int i = 0; i < h->pointCount; i++) {
    if (!IsWrite(h->points[i])) continue;
    h->points[i].held = NamedHeld(device, h->points[i].point->name) ? 1 : 0;
    h->points[i].point->unconfirmed = 1;  // nothing was written yet
  }
  int rc = ModbusMaster_AddSlave(h->master, h);
  if (rc != 0) {
    wrintf("ModbusMasterDevice: ModbusMaster_AddSlave failed: %d", rc);
    h->master = nullptr;
    return -4;
  }
  if (ModbusMaster_IsReady(h->master)) ModbusMasterDevice_Subscribe(h);
  wrintf("ModbusMasterDevice: Initialized slave_id=%d on %s (%d points)", (int)h->slaveId, h->master->name,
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
    wrintf("ModbusMasterDevice_Create: _Initialize failed: %d", rc);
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
  wrintf("ModbusMasterDevice: Subscribing slave_id=%d (%d points)", (int)h->slaveId, (int)h->pointCount);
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
  for (int i = 0; i < h->pointCount; i++) {
    ModbusPoint& point = h->points[i];
    if (!IsWrite(point)) continue;
    // The daemon that had the sends in flight is gone, and their answers with it.
    Unconfirm(point);
    point.awaiting = point.answered = point.superseded = point.failures = 0;
    point.nextWrite = 0;  // at once, as a value of its own
  }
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
    if (rc < 0)
      wrintf_Limited("ModbusMasterDevice values", "ModbusMasterDevice: SetValue failed for '%s': %d",
                     h->points[i].point->name, rc);
    h->points[i].live = rc >= 0 ? 1 : 0;
  }
  h->online = 1;
  h->lastError = 0;
}

void ModbusMasterDevice_OnError(ModbusMasterDevice* h, const uint8_t* p, uint16_t length) {
  if (!h || length < 8) return;
  uint8_t function = p[1];
  uint16_t address = ModbusProtocol_GetU16(p + 2);
  int32_t code = ModbusProtocol_GetI32(p + 4);
  // A slave that stays unreachable fails every poll and every retry: one line per change.
  if (code != h->lastError)
    wrintf_Limited("ModbusMasterDevice errors", "ModbusMasterDevice: Error slave_id=%d fc=%d addr=%d code=%d",
                   (int)p[0], (int)function, (int)address, (int)code);
  h->lastError = code;
  bool woke = false;
  if (code == MODBUS_ERROR_TIMEOUT) {
    h->online = 0;
    LoseAll(h);
  }
  // A read point's register failed its poll.
  for (int i = 0; i < h->pointCount; i++) {
    ModbusPoint& point = h->points[i];
    if (!IsRead(point)) continue;
    for (int j = 0; j < point.registerCount; j++)
      if (point.registers[j].address == address && Answers(point, point.registers[j], function)) Lose(point);
  }
  // A failed write keeps its time: it goes out again after its back-off.
  ForEachWritten(h, function, address, [&](ModbusPoint& point, int j) { woke = Answered(point, j, false) || woke; });
  if (woke) StateMachineWorker_MoreWork(nullptr);
}

void ModbusMasterDevice_OnStatus(ModbusMasterDevice* h, const uint8_t* p, uint16_t length) {
  if (!h || length < 2) return;
  uint8_t online = p[1] == 1 ? 1 : 0;
  if (!online) LoseAll(h);
  if (online == h->online) return;
  h->online = online;
  wrintf_Limited("ModbusMasterDevice status", "ModbusMasterDevice: slave_id=%d is now %s", (int)h->slaveId,
                 online ? "ONLINE" : "OFFLINE");
}

void ModbusMasterDevice_OnWritten(ModbusMasterDevice* h, const uint8_t* p, uint16_t length) {
  if (!h || length < 6) return;
  uint8_t function = p[1];
  uint16_t address = ModbusProtocol_GetU16(p + 2);
  h->lastError = 0;
  bool woke = false;
  ForEachWritten(h, function, address, [&](ModbusPoint& point, int j) {
    if (point.held && point.awaiting) woke = Answered(point, j, true) || woke;
  });
  if (woke) StateMachineWorker_MoreWork(nullptr);
}

uint64_t ModbusMasterDevice_Work(ModbusMasterDevice* h, uint64_t nowMs) {
  uint64_t due = STATEMACHINE_RUN_NEVER;
  if (!h) return due;
  for (int i = 0; i < h->pointCount; i++) {
    ModbusPoint& point = h->points[i];
    if (!IsWrite(point)) continue;
    // A received value that is not the point's own was set through the controller, and so is
    // the same value set again while the slave has not confirmed it; the value a point starts
    // with (configured, restored or its type's zero) was not.
    VirtualPoint* vp = point.point;
    bool differs = ComValue_CompareExact(&vp->value, &vp->received) != 0;
    bool repeated = vp->repeated != 0;
    ComValue value;
    VirtualPoint_GetValue(vp, &value);
    if (differs || repeated) {
      point.held = 1;
      NoteHeld(h, point);
    }
    // The very value that is in flight or confirmed needs no second send.
    if (differs || (repeated && !point.awaiting && !point.live)) {
      Unconfirm(point);
      point.failures = 0;
      point.nextWrite = 0;
      if (point.awaiting) point.superseded = 1;
    }
    // A line that is down has nothing timed (its readiness reports work), nor has a send that
    // waits for its answer (the answer does).
    if (!point.held || point.live || point.awaiting || !ModbusMaster_IsReady(h->master)) continue;
    if (nowMs < point.nextWrite) {
      if (point.nextWrite < due) due = point.nextWrite;
      continue;
    }
    uint16_t registers[4];
    ModbusPoint_DecomposeFromComValue(&point, &value, registers);
    bool sent = true;
    for (int j = 0; j < point.registerCount && j < MODBUS_POINT_REGISTERS && sent; j++) {
      const ModbusRegister& reg = point.registers[j];
      uint8_t p[8];
      Request(p, h->slaveId, WriteCode(reg.function), reg.address, 1);
      ModbusProtocol_PutU16(p + 6, registers[j]);
      int rc = ModbusMaster_Write(h->master, p);
      // A refused send took the daemon down, and its loss makes the point pending again.
      if (rc != 0) {
        wrintf_Limited("ModbusMasterDevice writes", "ModbusMasterDevice: Write failed slave_id=%d addr=%d: %d",
                       (int)h->slaveId, (int)reg.address, rc);
        sent = false;
      }
    }
    if (!sent) continue;
    // Retries are not logged: the first send of each value is.
    if (point.nextWrite == 0)
      wrintf_Limited("ModbusMasterDevice writes", "ModbusMasterDevice: Write slave_id=%d point='%s' (%d regs)",
                     (int)h->slaveId, point.point->name, (int)point.registerCount);
    point.awaiting = 1;
    point.answered = 0;
    point.acked = 0;
    point.nextWrite = nowMs + Cadence(point);
  }
  return due;
}
