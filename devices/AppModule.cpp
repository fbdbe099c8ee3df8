// Registry bookkeeping shared by the app modules.
#include "devices/AppModule.h"

#include "apps/App.h"
#include "apps/Apps.h"

bool AppModule_IsRegistered(const App* app, const char* uuidText) {
  App* registered = nullptr;
  return app && Apps_Get(uuidText, &registered) == 0 && registered == app;
}

void AppModule_Detach(App* app, const char* uuidText) {
  if (!AppModule_IsRegistered(app, uuidText)) return;
  App_Stop(app);
  app->context = nullptr;
  app->Start = nullptr;
  app->SetConfig = nullptr;
  app->MessageReceived = nullptr;
  app->Work = nullptr;
  app->Stop = nullptr;
}
