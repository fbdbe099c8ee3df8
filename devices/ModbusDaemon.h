// The supervisor of one Modbus daemon. The controller does not speak Modbus itself: each master
// line and each local slave device starts one daemon process and talks to it over a Unix stream
// socket in small frames (devices/ModbusProtocol.h). A supervisor, embedded in its owner's
// record, starts the process, connects to its socket, delivers the frames it sends and restarts
// it with a growing back-off whenever anything fails. It runs as one round-robin task. A daemon
// that keeps failing is restarted quietly: the first failure since it was last ready is
// logged, then nothing until it is ready again.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "core/StateMachineWorker.h"
#include "devices/ModbusProtocol.h"

#define MODBUS_DAEMON_MODE_MASTER_RTU 0
#define MODBUS_DAEMON_MODE_MASTER_TCP 1
#define MODBUS_DAEMON_MODE_SLAVE_RTU 2
#define MODBUS_DAEMON_MODE_SLAVE_TCP 3

#define MODBUS_DAEMON_STATE_START 0
#define MODBUS_DAEMON_STATE_STARTED 1
#define MODBUS_DAEMON_STATE_CONNECTING 2
#define MODBUS_DAEMON_STATE_READY 3
#define MODBUS_DAEMON_STATE_DEAD 4

#define MODBUS_DAEMON_BACKOFF_FIRST 2000u
#define MODBUS_DAEMON_BACKOFF_MAX 60000u
#define MODBUS_DAEMON_RETRY_MS 500u

// A complete frame: header is its three header bytes, payload its payload; both point into the
// receive buffer and are valid only during the call. A callback may send, but must not dispose
// the supervisor.
typedef void (*ModbusDaemon_OnMessage)(const uint8_t* header, const uint8_t* payload, void* user);
// ready 1: the daemon became ready; 0: a ready daemon was lost (once per loss).
typedef void (*ModbusDaemon_OnReady)(int ready, void* user);

struct ModbusDaemon {
  int32_t mode;                 // MODBUS_DAEMON_MODE_*
  char name[64];                // the name in every log line
  char port[64];                // serial port as configured (modes 0 and 2)
  int32_t baud;
  char parity;
  int32_t dataBits, stopBits;
  char host[64];                // TCP host (mode 1) or bind address (mode 3)
  int32_t tcpPort;
  int32_t mapSizes[4];          // coils, discrete inputs, holding registers, input registers
  char daemonPath[256];
  char socketPath[MODBUS_SOCKET_PATH_SIZE];
  int32_t state;                // MODBUS_DAEMON_STATE_*
  int32_t pid;                  // the daemon process, -1 when none
  int32_t pidfd;                // readable once the process ends (watched); -1 none: each turn asks waitpid
  uint64_t backoff;             // ms before the next start after a failure
  int32_t attempts;             // failures since the daemon was last ready
  int32_t sock;                 // connected socket, -1 when none
  uint8_t recvBuf[MODBUS_FRAME_MAX];
  int32_t recvLen;
  StateMachineTask* task;
  ModbusDaemon_OnMessage onMessage;
  ModbusDaemon_OnReady onReady;
  void* user;
  uint8_t initialized;          // set by an initialiser, cleared by Dispose
  ModbusDaemon* nextLive;       // the supervisors that hold a socket path (no two share one)
};

// The initialisers clear the record, copy the settings and create the task ("ModbusDaemon", or
// "ModbusDaemon[slave]" for modes 2 and 3, with the name as sub-name); nothing starts before the
// task's first turn. Texts are never cut: one that does not fit its field is refused.
// Results: 0; -1 the task was not created (logged); -2 a text is missing, does not fit or is
// not allowed (a host that is not a host name), or the socket path does not fit (logged);
// -3 another supervisor of this process already uses the socket path (logged).
int ModbusDaemon_Initialize(ModbusDaemon* daemon, const char* port, int baud, char parity, int dataBits,
                            int stopBits, const char* daemonPath, ModbusDaemon_OnMessage onMessage,
                            ModbusDaemon_OnReady onReady, void* user);
int ModbusDaemon_InitializeTCP(ModbusDaemon* daemon, const char* host, int tcpPort, const char* daemonPath,
                               ModbusDaemon_OnMessage onMessage, ModbusDaemon_OnReady onReady, void* user);
int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* daemon, const char* port, int baud, char parity, int dataBits,
                                    int stopBits, int nbBits, int nbInputBits, int nbRegisters,
                                    int nbInputRegisters, const char* daemonPath, ModbusDaemon_OnMessage onMessage,
                                    ModbusDaemon_OnReady onReady, void* user);
int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* daemon, const char* bindAddress, int tcpPort, int nbBits,
                                    int nbInputBits, int nbRegisters, int nbInputRegisters, const char* daemonPath,
                                    ModbusDaemon_OnMessage onMessage, ModbusDaemon_OnReady onReady, void* user);

// One step of the supervision state machine; the task function.
void ModbusDaemon_Work(ModbusDaemon* daemon, uint64_t nowMs);
// True when the state is ready and a socket is open.
bool ModbusDaemon_IsReady(const ModbusDaemon* daemon);
// True for the absolute path of an executable regular file. A start finds a daemon path that is
// not one before it forks, and goes dead as for any other failure.
bool ModbusDaemon_IsExecutable(const char* path);

// Sends one frame; header holds the type and the payload length, payload may be null for
// length 0. There is no send queue: a frame that cannot go out whole at once counts as a failure
// of the daemon, which then goes dead (and reports the loss) inside this call.
// Results: 0 sent; -1 not ready (nothing happens); -2 the header was not sent; -3 the payload
// was not sent.
int ModbusDaemon_Send(ModbusDaemon* daemon, const uint8_t* header, const uint8_t* payload);
// Frames of types 1, 2, 3 and 7 with the length of their type, taking the register count from
// the payload. Results as ModbusDaemon_Send.
int ModbusDaemon_SendSubscribe(ModbusDaemon* daemon, const uint8_t* payload);
int ModbusDaemon_SendUnsubscribe(ModbusDaemon* daemon, const uint8_t* payload);
int ModbusDaemon_SendWrite(ModbusDaemon* daemon, const uint8_t* payload);
int ModbusDaemon_SendSetRegister(ModbusDaemon* daemon, const uint8_t* payload);

// Closes the socket, stops and reaps the process, removes the socket path, deletes the task and
// sets state 0; onReady is not called. Safe on a zeroed record and when called twice.
void ModbusDaemon_Dispose(ModbusDaemon* daemon);

// The daemon's argument list for the record's mode, argument 0 (the daemon path) included.
// argv points into the record and into the numbers of this struct, which the caller keeps.
struct ModbusDaemon_Arguments {
  const char* argv[16];
  int argc;
  char numbers[8][16];
};
void ModbusDaemon_BuildArguments(const ModbusDaemon* daemon, ModbusDaemon_Arguments* out);

// Appends received bytes to the receive buffer and delivers the complete frames, as a read from
// the socket does. A frame too large for the buffer makes the daemon go dead. Results: 0;
// -1 the daemon went dead.
int _ModbusDaemon_Receive(ModbusDaemon* daemon, const uint8_t* data, size_t length);
