// One field device of the serial device network: its JSON file, its session (a child of the
// network's session, matched by the device's function, channel and remote), its peripherals and,
// when a model of the device's function exists, its virtual device with one point per
// peripheral.
//
// A device's id is the UUID of its remote address, set once its file has loaded; a device whose
// remote is no UUID is not created. A file that exists but does not load is left as it is and
// its device is not created: the description at hand is empty, and writing it would lose the file.
// The file is written at most once per 60000 ms of the monotonic clock while peripheral values
// change, and on the next turn when a new peripheral arrived by message; at most 64 peripherals
// are made from messages, so no serial peer can make points and file writes without end.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/wString.h"
#include "com/ComMessage.h"

struct Kestrix;
struct KestrixPeripheral;
struct VirtualDevice;
struct wComSession;

#define KESTRIXDEVICE_MODE_UNKNOWN 0
#define KESTRIXDEVICE_MODE_MASTER 1
#define KESTRIXDEVICE_MODE_SLAVE 2
#define KESTRIXDEVICE_SAVE_SPACING_MS 60000u
#define KESTRIXDEVICE_HEARTBEAT_MS 10000u
#define KESTRIXDEVICE_MAX_PERIPHERALS 64
#define KESTRIXDEVICE_SESSION_NAME "be998d87-ef5d-47d9-a71a-c85b1ea96bd8"

extern const char* const KestrixDevice_Type_String[3];
extern const char* const KestrixDevice_Power_String[3];

// What a builder (the loader, a "Bind") knows of a device before its file is read.
struct KestrixDevice_Description {
  int32_t mode;
  ComValue networkId;
  ComValue function;
  ComValue channel;
  ComValue remote;
  int32_t power;
};

struct KestrixDevice {
  Kestrix* network;            // the owning network; set by it
  wComSession* parentSession;  // the network's session
  wString path;                // the device file
  int32_t mode;
  ComID id;                    // from the remote, once the file has loaded
  ComValue networkId;
  ComValue function;
  ComValue channel;
  ComValue remote;
  int32_t power;
  wComSession* session;        // owned child session
  VirtualDevice* virtualDevice;  // owned by the manager; none without a model
  LinkedList peripherals;      // KestrixPeripheral, owned, in round-robin order
  uint8_t bindPending;
  uint8_t savePending;
  uint8_t saveNow;             // write on the next turn; cleared by a successful write
  uint64_t lastSave;           // monotonic ms of the last successful write; 0 none
  uint64_t nextHeartbeat;      // monotonic ms (Slave devices)
  int32_t peripheralsByMessage;  // peripherals made from messages
};

// 0; -1 out of memory; -2 initialisation failed (logged; the record is freed).
int KestrixDevice_InitializePtr(wComSession* parentSession, const char* path,
                                const KestrixDevice_Description* description, KestrixDevice** out);
// 0; -1 no description; -2 the file exists but does not load, or a missing file could not be
// written; -3 peripherals failed; -4 no device session; -5 the remote is not a UUID value.
int KestrixDevice_Initialize(KestrixDevice* device, wComSession* parentSession, const char* path,
                             const KestrixDevice_Description* description);
// 0 with the parsed document; -1 not JSON; -3 "function", -4 "channel", -5 "network", -7 "remote"
// not a ComValue text; -6 neither Master nor Slave. On failure the device keeps its description.
int KestrixDevice_Load(KestrixDevice* device, json_t** document);
// 0 (every element that fails is logged and skipped).
int KestrixDevice_LoadPeripherals(KestrixDevice* device, json_t* document);
// 0 written; 1 deferred (the 60000 ms spacing); -2 the write failed.
int KestrixDevice_Save(KestrixDevice* device, int force);
void KestrixDevice_Print(const KestrixDevice* device);
// The device session's received hook: 1 handled; 0 not.
int KestrixDevice_MessageReceived(void* device, ComMessage* message, uint64_t nowMs);
// The device session's send hook; never produces a message. 0.
int KestrixDevice_NextMessage(void* device, ComMessage* message, uint64_t nowMs);
// 0; 1 a peripheral with that id is registered already.
int KestrixDevice_RegisterPeripheral(KestrixDevice* device, KestrixPeripheral* peripheral);
KestrixPeripheral* KestrixDevice_GetPeripheral(KestrixDevice* device, const ComID* id);
// 0 removed (not disposed); 1 not found.
int KestrixDevice_UnregisterPeripheral(KestrixDevice* device, KestrixPeripheral* peripheral);
// Asks the network's master for a place (nothing in the system calls it): a "Bind" request with
// the device's function and channel, 5000 ms, 5 attempts. 0 sent; 1 one is pending or the request
// was not created; -1 a Master device; -2 not sent.
int KestrixDevice_Bind(KestrixDevice* device);
int KestrixDevice_BindCallback(void* device, ComMessage_Event event, ComMessage* request, ComMessage* response,
                               uint64_t nowMs);
// 1 for the response to a heartbeat, else 0.
int KestrixDevice_HeartCallback(void* device, ComMessage_Event event, ComMessage* request, ComMessage* response,
                                uint64_t nowMs);
// Every peripheral is sent again soon.
void KestrixDevice_ResetPeripherals(KestrixDevice* device);
void KestrixDevice_Work(KestrixDevice* device, uint64_t nowMs);
// Ends the session and disposes the peripherals (with their points). 0.
int KestrixDevice_Dispose(KestrixDevice* device);
void KestrixDevice_DisposePtr(KestrixDevice** device);
