// The serial device network: one serial line (9600 baud, 8N1) carrying the layered message
// protocol to small field devices. The network owns the stack (serial port, link, network layer,
// transport, the controller's protocol device and the network's session), loads one field device
// per JSON file below its folder and runs everything in one priority task.
//
// "Bind" requests introduce new field devices, but only while the network listens, and only from
// a source whose address is a UUID value: the new device's file is named by the canonical text of
// that UUID, never by text from the wire.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/wString.h"
#include "com/DataLink.h"
#include "com/wComNetwork.h"
#include "com/wComTransport.h"
#include "core/Serial.h"

struct ComMessage;
struct KestrixDevice;
struct KestrixDevice_Description;
struct KestrixPeripheral;
struct StateMachineTask;
struct wComDevice;
struct wComSession;

#define KESTRIX_FOLDER "Kestrix"
#define KESTRIX_PORT_DEFAULT "/dev/ttyUSB0"
#define KESTRIX_BAUD 9600
#define KESTRIX_SESSION_NAME "4dadc5de-c799-4c85-bbbc-f03003ed7241"

struct Kestrix {
  wString folder;
  Serial serial;
  DataLink link;
  wComNetwork* network;
  wComTransport transport;
  wComDevice* device;    // the controller's own device on the transport
  wComSession* session;  // the network's session on it
  StateMachineTask* task;
  LinkedList devices;    // KestrixDevice, owned, in load order
  uint64_t listenUntil;  // monotonic ms until which "Bind" is taken; 0 not listening
};

// 0; -1 out of memory; -2 Kestrix_Initialize failed (the record is freed).
int Kestrix_InitializePtr(const char* folder, const char* port, Kestrix** out);
// The option "port" replaces port when it is not empty. 0; -1 the folder cannot be made; -2 no
// task; -3 the stack could not be set up.
int Kestrix_Initialize(Kestrix* network, const char* folder, const char* port);
// Loads every "*.json" file below folder (subfolders included).
void Kestrix_Load(Kestrix* network, const char* folder);
// The device with the id the file gives (an existing one is handed out), or none (logged).
KestrixDevice* Kestrix_CreateDevice(Kestrix* network, const char* path, const KestrixDevice_Description* description);
// The first device whose id equals id, index, type, value type and flags not compared.
KestrixDevice* Kestrix_GetDevice(Kestrix* network, const ComID* id);
KestrixPeripheral* Kestrix_GetPeripheral(Kestrix* network, const ComID* id);
void Kestrix_ListenForDevices(Kestrix* network, uint64_t ms);
void Kestrix_StopListeningForDevices(Kestrix* network);
// "Bind" while listening: 1 handled; 0 not.
int Kestrix_MessageReceived(void* network, ComMessage* message, uint64_t nowMs);
void Kestrix_Work(StateMachineTask* task, uint64_t nowMs);
// Tells the worker when the network's task is next due (called at the end of Kestrix_Work).
void Kestrix_Declare(Kestrix* network, StateMachineTask* task, uint64_t nowMs);
void Kestrix_Dispose(Kestrix* network);
void Kestrix_DisposePtr(Kestrix** network);
