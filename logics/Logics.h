// The logic engine root and its app module. LogicsVAPP registers with the app registry; its
// Start creates the root `Logics`, which owns the folders "Logics", "Logics/apps" and
// "Logics/storage", the settings file "Logics/settings.json" ({"version": 5}), the model "LOGIC"
// through which the virtual device manager hands it one application document per device, the
// top-level applications, the session "Logics" with its one method "Commit", and the task that
// gives every application its turns (see LogicsApp.h) and then sleeps until the earliest turn
// any of them needs next.
//
// Registrations never outlive the root: the model and the session are registered only once
// every step that can fail has succeeded, and the root's disposal unregisters the model (the
// manager releases its devices) and destroys the session, so a later Start registers both anew.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/wString.h"

struct App;
struct ComMessage;
struct EventHook;
struct LogicsApp;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct wComSession;

#define LOGICS_FOLDER "Logics"
#define LOGICS_SETTINGS_VERSION 5
#define LOGICS_MODEL_KEY "LOGIC"
#define LOGICS_SESSION_NAME "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff"
#define LOGICSVAPP_UUID "b999e320-d113-4907-9ba5-3da944334b15"

struct Logics {
  const char* name;         // the engine folder, "Logics" (not owned)
  wString path;             // after start: the storage folder "Logics/storage"
  wComSession* session;     // "Logics"; none without a cloud device
  EventHook* sessionHook;
  json_t* settings;         // owned
  StateMachineTask* task;
  LinkedList applications;  // LogicsApp, top-level, in creation order; owned
  VirtualModel* model;      // "LOGIC" while registered
};

struct LogicsVAPP {
  App* app;      // written by Apps_Register
  Logics* root;  // none while stopped
};

extern LogicsVAPP* g_LogicsVAPP;

// 0; 1 registered already; -1 no memory; -2 Apps_Register failed (logged).
int LogicsVAPP_Initialize(void);
int LogicsVAPP_Start(void* context);
int LogicsVAPP_Stop(void* context);
void LogicsVAPP_Dispose(void);

// 0; -1 no memory; -2, -3, -4 the folders "Logics", "Logics/apps", "Logics/storage"; -5 the
// session was not spawned; -6 no task. Nothing is left registered on failure.
int Logics_Initialize(const char* name, Logics** root);
int Logics_Dispose(Logics* root);
// 0, or -1 (logged "LogicsApp_Initialize: %i").
int Logics_LoadApplication(Logics* root, VirtualDevice* device, json_t* document, LogicsApp** app);
LogicsApp* Logics_GetApplication(Logics* root, const char* uuidText);
int Logics_RemoveApplication(Logics* root, LogicsApp* app);
// 0; -1 the loader failed with an error; -2 nothing loaded.
int Logics_Load(Logics* root);
// 0 version 5; -1 no settings; -2 another version.
int Logics_Read(Logics* root);
// 0; -1 no settings could be made; 1 the write failed.
int Logics_Save(Logics* root);
// The engine's task: a turn for each application that is due, in creation order; declares the
// earliest next turn (none without applications).
void Logics_Work(StateMachineTask* task, uint64_t nowMs);

// The model's callbacks.
int Logics_CreateHandle(VirtualModel* model, void* root, json_t* document, VirtualDevice* device);
json_t* Logics_GetHandle(void* root);
// Removes and disposes the application of the device with that id (found by the device's
// handle); 0, or 1 when there is none.
int Logics_DestroyHandle(void* root, const char* deviceIdText);

// The "Logics" session handler: "Commit" {"version": 1, "uuid"}.
int Logics_JSONMessageReceived(void* root, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);
