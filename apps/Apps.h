// The app registry: every app of the controller in registration order, worked by the
// round-robin task "Apps", and the cloud's "Services" session that lists, enables and disables
// them. The controller app is registered first; its start registers the other modules during
// the registry's first turn, and they start in that same turn.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/LinkedList.h"
#include "apps/App.h"

struct ComMessage;
struct StateMachineTask;

// The "Services" session: channel STRING(Services), this session name.
#define APPS_SERVICES_CHANNEL "Services"
#define APPS_SERVICES_SESSION_NAME "ad12608c-d1be-4e02-bdfc-3ba71151f3c6"

// The controller app's own identity.
#define VEXACONTROLLER_UUID "b3c99a29-8a48-4cd1-8236-475447509b44"

// Results of the "Services" methods "enable" and "disable".
#define APPS_SERVICE_REFUSED -1      // not encrypted, or no "id" text
#define APPS_SERVICE_NO_APP -2       // no app with that UUID
#define APPS_SERVICE_FAILED -3       // App_Enable / App_Disable failed

struct Apps {
  StateMachineTask* task;
  wComSession* services;
  EventHook* servicesHook;
  LinkedList apps;  // App*, in registration order
  uint8_t walking;  // inside Apps_Work: removals are marked and swept after the walk
};

extern Apps* g_Apps;

// 0; 1 already created; -1 no memory; -2 no task. A failed "Services" spawn is logged and
// leaves the registry without its session.
int Apps_InitializeGlobal(void);
// 0; 2 the app's folder or document failed now (EIO, EACCES, a read-only folder): the record is
// held by the registry and filled like a registered one, but it is not listed, switched or
// worked until a later attempt succeeds; the registry tries every 10 s (APP_OPEN_RETRY_MS),
// declared to the worker, and logs once per change of what the attempt logs; 1 an app with that
// UUID is registered or waiting already (logged; nothing written); -1 not a UUID, no memory, or
// there is no registry (logged). *holder (when given) receives the App pointer on 0 and 2.
int Apps_Register(const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault, App** holder);
// 0 found (*app written when asked; a waiting app too); 1 absent (also for a text that is not a
// UUID). The text is compared as a parsed UUID, so its case does not matter.
int Apps_Get(const char* uuidText, App** app);
int Apps_GetByUUID(const uuid* id, App** app);
// Removes the app and disposes it (during the registry's walk: after the walk). 0; 1 not
// registered.
int Apps_Unregister(App* app);
// The task function: one turn of every app in list order; apps registered during the walk get
// their turn in the same walk.
void Apps_Work(StateMachineTask* task, uint64_t nowMs);
// Disposes every app, last registered first, then the session, the task and the registry.
void Apps_DisposeGlobal(void);
// The "Services" service: "Discover", "list", "enable", "disable".
int Apps_JSONMessageReceived(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t nowMs);
