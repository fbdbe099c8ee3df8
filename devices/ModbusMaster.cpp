// Master lines: one daemon per serial port or TCP endpoint, shared by every master device on
// it, and the registry that finds or creates them. A line outlives its devices; only the
// registry's disposal stops its daemon. Every line a daemon's frame can cause is written under
// the per-site limit: a daemon that sends garbage must not flood the console.
#include "devices/ModbusMaster.h"

#include <cstdio>
#include <cstring>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "devices/ModbusMasterDevice.h"

ModbusMasterRegistry* g_ModbusMasterRegistry = nullptr;

namespace {

// The minimum payload of each frame a master daemon sends, 0 for a type it does not send.
uint16_t MinimumLength(uint8_t type) {
  switch (type) {
    case MODBUS_MSG_VALUE: return 6;
    case MODBUS_MSG_ERROR: return 8;
    case MODBUS_MSG_STATUS: return 2;
    case MODBUS_MSG_WRITTEN: return 6;
  }
  return 0;
}

void OnDaemonMessage(const uint8_t* header, const uint8_t* payload, void* user) {
  auto* master = (ModbusMaster*)user;
  uint8_t type = header[0];
  uint16_t length = ModbusProtocol_GetU16(header + 1);
  uint16_t minimum = MinimumLength(type);
  if (minimum == 0) {
    wrintf_Limited("ModbusMaster unknown frames", "ModbusMaster(%s): Unknown message type %d", master->name, (int)type);
    return;
  }
  if (length < minimum) {
    wrintf_Limited("ModbusMaster short frames", "ModbusMaster(%s): Message type %d of %u bytes is too short, dropped",
                   master->name, (int)type, (unsigned)length);
    return;
  }
  ModbusMasterDevice* device = ModbusMaster_FindSlave(master, payload[0]);
  if (!device) {
    if (type == MODBUS_MSG_VALUE)
      wrintf_Limited("ModbusMaster unknown slaves", "ModbusMaster(%s): Value for unknown slave_id=%d", master->name,
                     (int)payload[0]);
    return;
  }
  if (type == MODBUS_MSG_VALUE) ModbusMasterDevice_OnValue(device, payload, length);
  else if (type == MODBUS_MSG_ERROR) ModbusMasterDevice_OnError(device, payload, length);
  else if (type == MODBUS_MSG_WRITTEN)
    ModbusMasterDevice_OnWritten(device, payload, length);
  else ModbusMasterDevice_OnStatus(device, payload, length);
}

void OnDaemonReady(int ready, void* user) {
  auto* master = (ModbusMaster*)user;
  if (ready) {
    wrintf("ModbusMaster(%s): Daemon ready — re-subscribing %d slave(s)", master->name, (int)master->slaveCount);
    for (ModbusMasterDevice* d : master->slaves) {
      if (!d) continue;
      ModbusMasterDevice_Subscribe(d);
      // What was written before the loss may never have reached the bus.
      ModbusMasterDevice_RewriteAll(d);
    }
    // The module's turn sends them; it declared no time while the line was down.
    StateMachineWorker_MoreWork(nullptr);
    return;
  }
  wrintf("ModbusMaster(%s): Daemon lost — notifying %d slave(s)", master->name, (int)master->slaveCount);
  for (ModbusMasterDevice* d : master->slaves) {
    if (!d) continue;
    const uint8_t offline[2] = {d->slaveId, 0};
    ModbusMasterDevice_OnStatus(d, offline, sizeof(offline));
  }
}

void CopyName(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

// Puts a new line into the first empty slot; none when the registry is full or init fails.
template <typename Init>
ModbusMaster* AddLine(ModbusMasterRegistry* r, const char* key, const char* failText, Init&& init) {
  if (r->count >= MODBUS_REGISTRY_MASTERS) {
    wrintf("ModbusMasterRegistry: Max masters reached");
    return nullptr;
  }
  auto* master = (ModbusMaster*)WAllocator_Calloc(sizeof(ModbusMaster));
  if (!master || init(master) != 0) {
    wrintf(failText, key);
    if (master) ModbusMaster_Dispose(master);
    WAllocator_Free(master);
    return nullptr;
  }
  for (ModbusMaster*& slot : r->masters) {
    if (!slot) {
      slot = master;
      break;
    }
  }
  r->count++;
  return master;
}

}  // namespace

int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath) {
  if (g_ModbusMasterRegistry) return 1;
  auto* r = (ModbusMasterRegistry*)WAllocator_Calloc(sizeof(ModbusMasterRegistry));
  if (!r) return -1;
  ModbusMasterRegistry_Initialize(r, daemonPath);
  g_ModbusMasterRegistry = r;
  return 0;
}

void ModbusMasterRegistry_DisposeGlobal(void) {
  if (!g_ModbusMasterRegistry) return;
  ModbusMasterRegistry_Dispose(g_ModbusMasterRegistry);
  WAllocator_Free(g_ModbusMasterRegistry);
  g_ModbusMasterRegistry = nullptr;
}

void ModbusMasterRegistry_Initialize(ModbusMasterRegistry* r, const char* daemonPath) {
  memset(r, 0, sizeof(*r));
  CopyName(r->daemonPath, sizeof(r->daemonPath), daemonPath ? daemonPath : MODBUS_DAEMON_PATH_DEFAULT);
}

void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* r) {
  if (!r) return;
  for (ModbusMaster*& m : r->masters) {
    if (!m) continue;
    ModbusMaster_Dispose(m);
    WAllocator_Free(m);
    m = nullptr;
  }
  r->count = 0;
}

ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* r, const char* name) {
  if (!r || !name) return nullptr;
  for (ModbusMaster* m : r->masters)
    if (m && strcmp(m->name, name) == 0) return m;
  return nullptr;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* r, const char* port, int baud, char parity,
                                               int dataBits, int stopBits) {
  if (!r || !port) return nullptr;
  if (ModbusMaster* m = ModbusMasterRegistry_Find(r, port)) {
    wrintf("ModbusMasterRegistry: Reusing master for %s", port);
    return m;
  }
  ModbusMaster* m = AddLine(r, port, "ModbusMasterRegistry: Failed to initialize master for %s", [&](ModbusMaster* x) {
    return ModbusMaster_Initialize(x, port, baud, parity, dataBits, stopBits, r->daemonPath);
  });
  if (m) wrintf("ModbusMasterRegistry: Created master for %s @ %d baud", port, baud);
  return m;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* r, const char* host, int tcpPort) {
  if (!r || !host) return nullptr;
  char key[64];
  snprintf(key, sizeof(key), "%s:%d", host, tcpPort);
  if (ModbusMaster* m = ModbusMasterRegistry_Find(r, key)) {
    wrintf("ModbusMasterRegistry: Reusing TCP master for %s", key);
    return m;
  }
  ModbusMaster* m =
      AddLine(r, key, "ModbusMasterRegistry: Failed to initialize TCP master for %s",
              [&](ModbusMaster* x) { return ModbusMaster_InitializeTCP(x, host, tcpPort, r->daemonPath); });
  if (m) wrintf("ModbusMasterRegistry: Created TCP master for %s", key);
  return m;
}

int ModbusMaster_Initialize(ModbusMaster* m, const char* port, int baud, char parity, int dataBits, int stopBits,
                            const char* daemonPath) {
  memset(m, 0, sizeof(*m));
  CopyName(m->name, sizeof(m->name), port);
  m->baud = baud;
  m->parity = parity;
  m->dataBits = dataBits;
  m->stopBits = stopBits;
  return ModbusDaemon_Initialize(&m->daemon, port, baud, parity, dataBits, stopBits, daemonPath, OnDaemonMessage,
                                 OnDaemonReady, m);
}

int ModbusMaster_InitializeTCP(ModbusMaster* m, const char* host, int tcpPort, const char* daemonPath) {
  memset(m, 0, sizeof(*m));
  snprintf(m->name, sizeof(m->name), "%s:%d", host ? host : "", tcpPort);
  CopyName(m->host, sizeof(m->host), host);
  m->tcpPort = tcpPort;
  return ModbusDaemon_InitializeTCP(&m->daemon, host, tcpPort, daemonPath, OnDaemonMessage, OnDaemonReady, m);
}

void ModbusMaster_Dispose(ModbusMaster* m) {
  if (!m) return;
  ModbusDaemon_Dispose(&m->daemon);
  memset(m->slaves, 0, sizeof(m->slaves));
  m->slaveCount = 0;
}

int ModbusMaster_AddSlave(ModbusMaster* m, ModbusMasterDevice* handle) {
  for (ModbusMasterDevice*& slot : m->slaves) {
    if (!slot) {
      slot = handle;
      m->slaveCount++;
      return 0;
    }
  }
  wrintf("ModbusMaster(%s): Max slaves reached", m->name);
  return -1;
}

void ModbusMaster_RemoveSlave(ModbusMaster* m, ModbusMasterDevice* handle) {
  for (ModbusMasterDevice*& slot : m->slaves) {
    if (slot == handle) {
      slot = nullptr;
      m->slaveCount--;
      return;
    }
  }
}

ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* m, uint8_t slaveId) {
  for (ModbusMasterDevice* d : m->slaves)
    if (d && d->slaveId == slaveId) return d;
  return nullptr;
}

int ModbusMaster_Subscribe(ModbusMaster* m, const uint8_t* payload) { return ModbusDaemon_SendSubscribe(&m->daemon, payload); }

int ModbusMaster_Unsubscribe(ModbusMaster* m, const uint8_t* payload) {
  return ModbusDaemon_SendUnsubscribe(&m->daemon, payload);
}

int ModbusMaster_Write(ModbusMaster* m, const uint8_t* payload) { return ModbusDaemon_SendWrite(&m->daemon, payload); }

bool ModbusMaster_IsReady(const ModbusMaster* m) { return m && ModbusDaemon_IsReady(&m->daemon); }
