// The app modules of the controller (displays, logic engine, webhooks, Modbus and the others)
// each keep one holder in a global: a record whose first member is the registry's App record,
// followed by the module's own state. The registry owns the App record and may free it first
// (its Dispose runs before the modules' own), so a holder only touches its app while the live
// registry still knows it under the module's UUID. These two templates are the one copy of that
// registration and release.
#pragma once

#include <cstdint>
#include <type_traits>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/App.h"
#include "apps/Apps.h"

// The slots a module fills in its app record; unused ones stay none. failLog, when given, is
// the module's own line for a failed registration, a format with the code as its one argument;
// otherwise the registry's common line names the module.
struct AppModule_Slots {
  App_StartFn Start;
  App_StopFn Stop;
  App_SetConfigFn SetConfig;
  App_WorkFn Work;
  const char* failLog;
};

// True when app is the record the live registry keeps under uuid.
inline bool AppModule_IsRegistered(const App* app, const char* uuid) {
  App* registered = nullptr;
  return app && Apps_Get(uuid, &registered) == 0 && registered == app;
}

// Registers a new holder and fills its slots, with the holder as context. prepare (optional)
// sets the holder's defaults before registration (0, or non-zero when it ran out of memory);
// release (optional) frees what a holder holds: a holder that failed, or one left from a
// registry that is gone (it freed the app record), before the holder itself is freed.
// Results: 0 registered, or waiting for its folder or document (Apps_Register's 2; *global holds
// the holder either way); 1 registered already; -1 no memory; -2 the registration failed
// (logged).
template <typename M>
int AppModule_Register(M** global, const char* uuid, const char* name, const char* icon, const AppModule_Slots& slots,
                       int (*prepare)(std::type_identity_t<M>*) = nullptr,
                       void (*release)(std::type_identity_t<M>*) = nullptr) {
  auto drop = [release](M* module) {
    if (release) release(module);
    WAllocator_Free(module);
  };
  if (*global) {
    if (AppModule_IsRegistered((*global)->app, uuid)) return 1;
    drop(*global);
    *global = nullptr;
  }
  auto* module = (M*)WAllocator_Calloc((uint32_t)sizeof(M));
  if (!module) return -1;
  if (prepare && prepare(module) != 0) {
    drop(module);
    return -1;
  }
  // A record that waits for its folder or document (2) is filled as a registered one.
  int rc = Apps_Register(uuid, name, icon, 1, &module->app);
  if ((rc != 0 && rc != 2) || !module->app) {
    if (slots.failLog) wrintf(slots.failLog, rc);
    else wrintf("Apps_Register: Failed to initialize App for %s. Errorocode: %i\r\n", name, rc);
    drop(module);
    return -2;
  }
  module->app->context = module;
  module->app->Start = slots.Start;
  module->app->Stop = slots.Stop;
  module->app->SetConfig = slots.SetConfig;
  module->app->Work = slots.Work;
  *global = module;
  return 0;
}

// Stops a registered app and empties its slots, so the registry never calls into a freed
// holder; then release (optional) frees what the module still holds, and the holder is freed.
// Safe when there is no holder.
template <typename M>
void AppModule_Dispose(M** global, const char* uuid, void (*release)(std::type_identity_t<M>*) = nullptr) {
  M* module = *global;
  if (!module) return;
  if (AppModule_IsRegistered(module->app, uuid)) {
    App_Stop(module->app);
    module->app->context = nullptr;
    module->app->Start = nullptr;
    module->app->Stop = nullptr;
    module->app->SetConfig = nullptr;
    module->app->MessageReceived = nullptr;
    module->app->Work = nullptr;
  }
  if (release) release(module);
  *global = nullptr;
  WAllocator_Free(module);
}
