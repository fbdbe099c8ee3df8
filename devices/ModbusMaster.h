// Modbus master lines and their registry. All master devices on one serial port, or on one TCP
// host and port, share one line with one supervised daemon (devices/ModbusDaemon.h); the
// registry holds at most 8 lines of at most 32 devices each. A line routes the daemon's frames
// to its devices by slave id and tells them when the daemon becomes ready or is lost.
#pragma once

#include <cstdint>

#include "devices/ModbusDaemon.h"

struct ModbusMasterDevice;

#define MODBUS_REGISTRY_MASTERS 8
#define MODBUS_MASTER_SLAVES 32
#define MODBUS_DAEMON_PATH_DEFAULT "/usr/bin/ModbusDaemon"

struct ModbusMaster {
  char name[64];  // the registry key: the serial port as configured, or "%s:%d" of host and port
  int32_t baud;
  char parity;
  int32_t dataBits, stopBits;
  char host[64];
  int32_t tcpPort;
  ModbusDaemon daemon;  // its user pointer is this line
  ModbusMasterDevice* slaves[MODBUS_MASTER_SLAVES];  // not owned
  int32_t slaveCount;
};

struct ModbusMasterRegistry {
  ModbusMaster* masters[MODBUS_REGISTRY_MASTERS];  // owned
  int32_t count;
  char daemonPath[256];
};

// None while the Modbus module is not started.
extern ModbusMasterRegistry* g_ModbusMasterRegistry;

// 0; 1 it exists; -1 out of memory.
int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath);
void ModbusMasterRegistry_DisposeGlobal(void);
void ModbusMasterRegistry_Initialize(ModbusMasterRegistry* registry, const char* daemonPath);
// Disposes and frees every line.
void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* registry);
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* registry, const char* name);
// The line of the port (created with these settings when it is new) or of the host and port;
// none when 8 lines are held or the line did not initialise (logged).
ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* port, int baud, char parity,
                                               int dataBits, int stopBits);
ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* registry, const char* host, int tcpPort);

// The daemon initialiser's result.
int ModbusMaster_Initialize(ModbusMaster* master, const char* port, int baud, char parity, int dataBits, int stopBits,
                            const char* daemonPath);
int ModbusMaster_InitializeTCP(ModbusMaster* master, const char* host, int tcpPort, const char* daemonPath);
// Stops the daemon and clears the slave table.
void ModbusMaster_Dispose(ModbusMaster* master);
// 0; -1 the line holds 32 devices (logged).
int ModbusMaster_AddSlave(ModbusMaster* master, ModbusMasterDevice* handle);
void ModbusMaster_RemoveSlave(ModbusMaster* master, ModbusMasterDevice* handle);
// The first device with that slave id, or none.
ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* master, uint8_t slaveId);
// The daemon's sends (devices/ModbusDaemon.h).
int ModbusMaster_Subscribe(ModbusMaster* master, const uint8_t* payload);
int ModbusMaster_Unsubscribe(ModbusMaster* master, const uint8_t* payload);
int ModbusMaster_Write(ModbusMaster* master, const uint8_t* payload);
bool ModbusMaster_IsReady(const ModbusMaster* master);
