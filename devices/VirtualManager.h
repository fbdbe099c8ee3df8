// The virtual device manager: the one owner of every model and virtual device. Modules register
// a model as they start; a second later the manager loads that model's device files and has the
// model build each device. It creates devices on request (modules and the cloud), finds and
// destroys them, routes values between points by address ("<device uuid>.<point name>"), runs
// every device's work in its task "VirtualManager", keeps the cloud heartbeat that sets the
// points' report pace, and sends their "value" reports over its "VirtualDevice" session.
// Models, devices and routing do not need the cloud: a manager started without the cloud device
// or the Core session runs without its sessions and opens them as soon as it can (every 10 s).
//
// Reports share the bus queue with every cloud answer, so at most 32 go out per turn, and at
// most 8 wait in the queue for their transmission at any time: a report that waits longer than
// its time-out of 100 ms is dropped unsent, so queueing more than the link moves in that time
// would lose reports, always those of the same points. A point whose report did not go out
// keeps it pending; the reports of a turn begin at the point after the last one that reported,
// so every point gets its turn however many wait. The task sleeps until the earliest time a
// point, a device save or the heartbeat's time-out is due.
//
// The "VirtualDevice" service (VirtualManager_JSON_Received) lists, reads, writes, creates,
// stages, commits and deletes devices. The methods that read or change documents, staged data or
// connections answer only requests that arrived encrypted on a trusted session
// (App_ArrivedEncrypted).
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/LinkedList.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualModel.h"
#include "devices/VirtualPoint.h"

struct ComMessage;
struct ComValue;
struct EventHook;
struct StateMachineTask;
struct uuid;
struct wComSession;

#define VIRTUALMANAGER_DEVICE_SESSION_NAME "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b"
#define VIRTUALMANAGER_SESSION_NAME "7374f867-4d7e-4414-8ac9-11c5ff4b213c"
#define VIRTUALMANAGER_CHANNEL "VirtualDevice"
#define VIRTUALMANAGER_LOAD_DELAY_MS 1000u
#define VIRTUALMANAGER_HEARTBEAT_TIMEOUT_MS 30000u
// A manager without its cloud sessions tries to open them again this often.
#define VIRTUALMANAGER_JOIN_RETRY_MS 10000u
#define VIRTUALMANAGER_REPORTS_PER_TURN 32u
#define VIRTUALMANAGER_REPORTS_UNSENT 8u
// The longest "src" of a report, in characters.
#define VIRTUALMANAGER_SOURCE_MAX 126

struct VirtualManager {
  char* folder;                 // owned: "virtual"
  wComSession* deviceSession;   // on the cloud device; no handler
  EventHook* deviceSessionHook;
  wComSession* session;         // "VirtualDevice", spawned from the Core session
  EventHook* sessionHook;
  StateMachineTask* task;
  LinkedList models;            // VirtualModel, in registration order; owned
  LinkedList devices;           // VirtualDevice, in creation order; owned
  uint64_t heartbeat;           // monotonic ms of the last "heartbeat"; 0 none live
  uint32_t reportsThisTurn;
  uint32_t reportsUnsent;       // reports queued and not yet handed to the link
  uint32_t reportCursor;        // where in the walk of all points the next turn's reports begin
  uint8_t holdReports;          // during the devices' work: the reports wait for their own walk
  int32_t joinResult;           // the last attempt to open the cloud sessions: 0 joined, else its code
  uint64_t joinAt;              // monotonic ms of the next attempt while a session is missing
};

// None while no manager exists.
extern VirtualManager* g_VirtualManager;

// 0 created with both cloud sessions; 2 created without them (no cloud device, or no Core
// session to spawn from: logged once per change of the reason), and the manager's task opens
// what is missing every 10 s until both stand, and again whenever one is disposed under it;
// 1 exists already; -1 no memory; -3 no memory for the folder name; -4 the folder was not
// created. On failure nothing is left behind.
int VirtualManager_Initialize(void);
// Saves every device that has unsaved point changes, frees devices and models, deletes the task
// and releases both sessions. Nothing without a manager.
void VirtualManager_Dispose(void);

// A new model, appended, whose device files load 1000 ms later; none without a manager or
// memory. The caller fills context and the callbacks.
VirtualModel* VirtualManager_RegisterModel(void* context, const char* type, const char* key, const char* name);
// The first model with exactly that key, or none.
VirtualModel* VirtualManager_GetModel(const char* key);
// Removes the model's pending load and releases its devices (unsaved changes saved, files kept,
// no callback), then frees the model. 0; -1 not registered.
int VirtualManager_UnregisterModel(VirtualModel* model);
// The delayed load of one model's files, called by the model's one-shot scheduler timer.
void VirtualManager_LoadDevicesSchduler(VirtualModel* model);
// Loads the device files "virtual/<uuid>.<key>" of the model. 0.
int VirtualManager_LoadDevices(VirtualModel* model);
// 0; -1 the file did not read; -4 the model has no create; -5 no "data"; -2 the device was not
// created (1 included: it exists already). reserved is not read.
int VirtualManager_LoadDevice(VirtualModel* model, const char* idText, void* reserved);

// 0 created; 1 a device with that id (or, for a new id, that name) exists and is handed out;
// -1 no such model; -2 no valid id and no name; -3 the device did not initialise. The device
// takes its own reference to the document. device may be none.
int VirtualManager_CreateDevice(const char* key, json_t* document, VirtualDevice** device);
// 0 found (first in list order); 1 not found.
int VirtualManager_GetDeviceByID(const char* idText, VirtualDevice** device);
int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** device);
// 0; -1 none given; -2 the document file was not removed (deleteFile 1; the device stays).
int VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile);

// 0; -1 no address; -2 no uuid holder; -3 no name holder; -4 no dot; -5 not a UUID before the
// dot. name points into address, after the first dot.
int VirtualManager_ParseDestination(const char* address, uuid* id, const char** name);
// 0 (also for no address); -1 bad address; -4 no such device; -2 no such point; -3 refused.
int VirtualManager_TransmitPoint(VirtualPoint* point, const char* address, const ComValue* value);
// 0 with the point's current value; 1 no such device; -1 no holder or bad address; -2 no point.
int VirtualManager_ReceivePoint(const char* address, ComValue* value);
// 0; -1 bad address; -3 no such device; -2 no such point.
int VirtualManager_GetPoint(const char* address, VirtualPoint** point);
// Sends the point's "value" report. 0 sent; 1 this turn's reports are used up (or wait for the
// reports' own walk of the turn); -1 no manager or session; -2 the message was not created;
// -3 not sent.
int VirtualManager_PointUpdate(VirtualPoint* point, int reserved, const ComValue* value);

// Heartbeat timeout, every device's work, then the reports; declares the next deadline. 0.
int VirtualManager_Work(uint64_t nowMs);
void VirtualManager_TaskWork(StateMachineTask* task, uint64_t nowMs);

// The "VirtualDevice" service handler (the session's JSON handler form).
int VirtualManager_JSON_Received(void* manager, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);
// The device summary {"id", "type", "model", "name", "points"}; a new object or none.
json_t* VirtualManager_DeviceSummary(VirtualDevice* device);
