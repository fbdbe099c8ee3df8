// The I/O-board link object: the controller's side of the serial line to the board. It wires the
// protocol stack to the board (bus link, network layer without "UTC", transport, one device and
// its session), keeps the board's settings record "device" in step with the board, owns the
// peripherals (the board's channels), exchanges their values, publishes the model and the virtual
// device "IO" and keeps the board's hardware information. The hardware module creates it as
// master and drives it from a priority task; control values leave the system here.
//
// The device is held in the record and not put on the transport's device list (the transport
// would free it), so every message of the board reaches Hardware_MessageReceived through the
// transport's upward hook, and its session sends no "CF".
//
// On the master the board's firmware update client (ZorbelBootloaderClient) runs when the option
// firmware_endpoint names an https URL; without one the link runs without it. The client's
// messages (function "ZRB-BTL") are handed to it, its exchange goes first, and while it erases,
// programs, verifies or restarts the board no other message goes out and neither the settings
// record nor the definitions are exchanged.
//
// Board input cannot flood the log: whatever one board message or one answer makes the
// controller log (records read and saved, peripherals and points made) shares one per-site limit.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"
#include "com/wComDevice.h"
#include "com/wComLink.h"
#include "com/wComNetwork.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"

struct HWFS;
struct Peripheral;
struct ZorbelBootloaderClient;
struct VirtualDevice;
struct VirtualModel;

#define Hardware_ROLE_MASTER 1
#define Hardware_SETTINGS_VERSION 4u
#define Hardware_SETTINGS_SIZE 32u
#define Hardware_RELEASE_LENGTH 16u
#define Hardware_MODEL_NAME_LENGTH 32u
#define Hardware_SYNC_DELAY_MS 1000u
#define Hardware_SYNC_RETRY_MS 6000u
#define Hardware_SYNC_TIMEOUT_MS 5000u
// Most peripherals a record may announce: what the board file system can hold as definitions
// (126 entries, less the root, "/PIO" and "device").
#define Hardware_MAX_PERIPHERALS 123u

// Hardware_ReadBuffer results.
#define Hardware_READ_VERSION_MISSING -1
#define Hardware_READ_VERSION -2
#define Hardware_READ_SAVETIME -3
#define Hardware_READ_COUNT -4
#define Hardware_READ_TARGET -5
#define Hardware_READ_RELEASE -6
#define Hardware_READ_COUNT_RANGE -7  // more peripherals than the file system holds

struct Hardware_Settings {
  uint64_t saveTime;
  uint16_t peripherals;
  uint32_t target;
  char release[Hardware_RELEASE_LENGTH + 1];
};

struct HWInfo {
  uint8_t mode;  // 1 bootloader, 2 firmware
  uint8_t modelId;
  char modelName[Hardware_MODEL_NAME_LENGTH + 1];
  uint8_t hardwareVersion;
  bool beta;
  uint32_t firmwareVersion;
  uint32_t target;
  char release[Hardware_RELEASE_LENGTH + 1];
};

struct Hardware {
  int32_t role;
  HWFS* fs;                 // not owned
  Hardware_Settings settings;
  struct {
    int32_t state;          // 0 not started, 1 running
    uint8_t synced;
    uint64_t deadline;
  } deviceSync;
  uint8_t identifier[16];   // all zero
  wComLink* link;           // not owned
  wComNetwork network;
  wComTransport transport;
  wComDevice device;
  wComSession* session;
  Peripheral* syncing;      // the peripheral whose definition exchange is in flight
  LinkedList peripherals;   // Peripheral*, in exchange order; owned
  LinkedListNode* cursor;   // the node last examined for value sending
  HWInfo info;
  VirtualModel* model;      // "IO", registered by the master
  VirtualDevice* virtualDevice;
  uint32_t generation;      // changed when created and whenever a peripheral goes away
  ComMessage* syncMessage;  // the "Device" request in flight, or none
  ZorbelBootloaderClient* bootloader;  // the board's firmware update client (master), or none
};

// The firmware endpoint's scheme and host (HTTPS only), from the option "firmware_endpoint".
// There is no built-in one: the empty text when the option is absent or not an https URL, and
// then the link runs without a firmware update client.
const char* Hardware_FirmwareEndpoint(void);

extern Hardware* g_Hardware;

// 0; 1 g_Hardware exists; -1 (logs "Hardware_InitializePtr: %i").
int Hardware_InitializeGlobal(int32_t role, wComLink* link, HWFS* fs);
// 0; -1 no memory; -2 (logs "Hardware: Hardware_Initialize: %i", the record freed).
int Hardware_InitializePtr(int32_t role, wComLink* link, HWFS* fs, Hardware** out);
// 0; -1 a first settings record cannot be saved.
int Hardware_Initialize(Hardware* hw, int32_t role, wComLink* link, HWFS* fs);
void Hardware_DisposeGlobal(void);
void Hardware_DisposePtr(Hardware** hw);
// Peripherals, model, session and stack. Safe on a zeroed record and twice.
void Hardware_Dispose(Hardware* hw);

void Hardware_Work(Hardware* hw, uint64_t nowMs);
// The monotonic ms by which Hardware_Work has something of its own to do (nowMs: at once;
// UINT64_MAX: nothing but input from the board).
uint64_t Hardware_NextDue(const Hardware* hw, uint64_t nowMs);
int Hardware_NextMessage(void* hw, ComMessage* message, uint64_t nowMs);
int Hardware_MessageReceived(void* hw, ComMessage* message, uint64_t nowMs);

// 0; -1 open failed; -2 read failed; -3 record invalid.
int Hardware_Load(Hardware* hw);
// 0; -2 open failed; -3 record or write failed.
int Hardware_Save(Hardware* hw, const char* caller, int setTime);
// 0 or a Hardware_READ_ code (the record is written only on success).
int Hardware_ReadBuffer(Hardware* hw, Buffer* buffer, Hardware_Settings* record);
int Hardware_WriteBuffer(Hardware* hw, Buffer* buffer, const Hardware_Settings* record);
// 0; -1 a peripheral could not be created; -2 it did not join the list; -1 slave save failed.
int Hardware_ConfigurePeripherals(Hardware* hw);

// 0 appended; 1 that index is listed already; -1 no memory.
int Hardware_RegisterPeripheral(Hardware* hw, Peripheral* peripheral);
// 0 removed; 1 not listed.
int Hardware_UnregisterPeripheral(Hardware* hw, Peripheral* peripheral);
Peripheral* Hardware_GetPeripheral(Hardware* hw, uint16_t index);
Peripheral* Hardware_SearchPeripheral(Hardware* hw, uint8_t type, uint8_t channel, uint8_t direction);
Peripheral* Hardware_SearchPeripheralByName(Hardware* hw, const char* name);
