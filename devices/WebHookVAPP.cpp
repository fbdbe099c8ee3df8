#include "devices/WebHookVAPP.h"

#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "apps/AppModule.h"
#include "apps/Apps.h"
#include "com/SimpleHTTPServer.h"
#include "devices/VirtualManager.h"
#include "devices/WebHook.h"

static_assert(WEBHOOK_HTTP_GET == SimpleHTTPServer_Method_GET && WEBHOOK_HTTP_PUT == SimpleHTTPServer_Method_PUT,
              "the REST answers use the server's method numbers");

WebHookVAPP* g_WebHookVAPP = nullptr;

namespace {

struct Settings {
  uint16_t port = WEBHOOKVAPP_DEFAULT_PORT;
  uint8_t tls = 0;
  const char* certPath = nullptr;  // borrowed from the settings object
  const char* keyPath = nullptr;
};

// Reads the settings as stored; a member of another type keeps its default.
Settings ReadSettings(json_t* app) {
  Settings s;
  json_t* port = json_object_get(app, "port");
  if (json_is_integer(port)) s.port = (uint16_t)(json_integer_value(port) & 0xFFFF);
  json_t* tls = json_object_get(app, "tls");
  if (json_is_boolean(tls)) s.tls = json_is_true(tls) ? 1 : 0;
  json_t* cert = json_object_get(app, "cert_path");
  if (json_is_string(cert)) s.certPath = json_string_value(cert);
  json_t* key = json_object_get(app, "key_path");
  if (json_is_string(key)) s.keyPath = json_string_value(key);
  return s;
}

bool OwnModel(const WebHookVAPP* module) {
  return module->model && g_VirtualManager && VirtualManager_GetModel(WEBHOOK_MODEL_KEY) == module->model;
}

// Destroys the model object of every webhook device, then unregisters the model, which releases
// the devices. What was written into the points is saved first, as the points go with the object.
// Destroying changes no device list, so the walk needs no care.
void ReleaseModel(WebHookVAPP* module) {
  if (OwnModel(module)) {
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
      auto* device = (VirtualDevice*)n->item;
      if (device->model != module->model) continue;
      VirtualDevice_SaveChanges(device);
      WebHook_Destroy(module, device->id.text);
    }
    VirtualManager_UnregisterModel(module->model);
  }
  module->model = nullptr;
}

void WorkSlot(void* context, uint64_t nowMs) {
  WebHookVAPP_Work(context, nowMs);
  auto* module = (WebHookVAPP*)context;
  if (module && module->app) App_RunBy(module->app, module->nextDue);
}

}  // namespace

int WebHookVAPP_Initialize(void) {
  return AppModule_Register(&g_WebHookVAPP, WEBHOOKVAPP_UUID, WEBHOOKVAPP_NAME, WEBHOOKVAPP_ICON,
                            {WebHookVAPP_Start, WebHookVAPP_Stop, WebHookVAPP_SetConfig, WorkSlot,
                             "WebHookVAPP: Apps_Register failed: %i\r\n"},
                            [](WebHookVAPP* module) {
                              module->port = WEBHOOKVAPP_DEFAULT_PORT;
                              return 0;
                            });
}

int WebHookVAPP_Start(void* context) {
  auto* module = (WebHookVAPP*)context;
  if (!module) return -1;
  JSONRef stored(module->app ? App_GetConfig(module->app) : nullptr);
  Settings s = ReadSettings(stored.get());
  module->port = s.port;
  module->tls = s.tls;
  // Without both files every handshake would fail while the app reports itself started.
  if (s.tls && (!s.certPath || !s.keyPath)) {
    wrintf("WebHookVAPP: TLS needs both cert_path and key_path\r\n");
    return -5;
  }
  if (!OwnModel(module)) {
    module->model = VirtualManager_RegisterModel(module, WEBHOOK_MODEL_TYPE, WEBHOOK_MODEL_KEY, WEBHOOK_MODEL_NAME);
    if (!module->model) {
      wrintf("WebHookVAPP: Failed to register model\r\n");
      return -2;
    }
    module->model->create = WebHook_Create;
    module->model->get = WebHook_Get;
    module->model->destroy = WebHook_Destroy;
  }
  SimpleHTTPServer_DisposePtr(&module->server);  // a start without a stop between keeps one server
  SimpleHTTPServer_Config config = {};
  config.useTLS = s.tls;
  config.certPath = s.certPath;
  config.keyPath = s.keyPath;
  config.handler = WebHook_HTTPHandler;
  config.user = module;
  int rc = SimpleHTTPServer_InitializePtr(&config, &module->server);
  if (rc != 0) {
    wrintf("WebHookVAPP: HTTP server init failed: %i\r\n", rc);
    ReleaseModel(module);
    return -3;
  }
  rc = SimpleHTTPServer_Listen(module->server, module->port);
  if (rc != 0) {
    wrintf("WebHookVAPP: HTTP server listen failed: %i\r\n", rc);
    SimpleHTTPServer_DisposePtr(&module->server);
    ReleaseModel(module);
    return -4;
  }
  wrintf("WebHookVAPP: Started on port %u\r\n", (unsigned)SimpleHTTPServer_Port(module->server));
  return 0;
}

// The app runs in the registry's task beside other apps, so it does not declare for that task
// itself: a declaration there would hold back every app that declares nothing. It keeps its own
// next time instead (the server's deadlines, the sockets ending the worker's wait by themselves,
// and the next periodic call of a client-mode device) for the registry to declare. Outside
// writes into the points and finished calls report work where they happen.
int WebHookVAPP_Work(void* context, uint64_t nowMonotonicMs) {
  auto* module = (WebHookVAPP*)context;
  if (!module) return -1;
  uint64_t due = module->server ? SimpleHTTPServer_Work(module->server) : STATEMACHINE_RUN_NEVER;
  if (g_VirtualManager) {
    // A device's work changes no device list: calls start as their own tasks.
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
      auto* device = (VirtualDevice*)n->item;
      WebHook_DeviceWork(device, nowMonotonicMs);
      uint64_t own = WebHook_NextDue(device);
      if (own < due) due = own;
    }
  }
  module->nextDue = due;
  return 0;
}

int WebHookVAPP_Stop(void* context) {
  auto* module = (WebHookVAPP*)context;
  if (!module) return -1;
  SimpleHTTPServer_DisposePtr(&module->server);
  ReleaseModel(module);
  wrintf("WebHookVAPP: Stopped\r\n");
  return 0;
}

void WebHookVAPP_Dispose(void) {
  AppModule_Dispose(&g_WebHookVAPP, WEBHOOKVAPP_UUID, [](WebHookVAPP* module) {
    if (module->server || module->model) WebHookVAPP_Stop(module);
  });
}

json_t* WebHookVAPP_SetConfig(void* context, json_t* appConfig) {
  (void)context;
  if (!json_is_object(appConfig)) return nullptr;
  const char* key;
  json_t* value;
  json_object_foreach(appConfig, key, value) {
    bool fits = false;
    if (strcmp(key, "port") == 0)
      fits = json_is_integer(value) && json_integer_value(value) >= 1 && json_integer_value(value) <= 65535;
    else if (strcmp(key, "tls") == 0)
      fits = json_is_boolean(value);
    else if (strcmp(key, "cert_path") == 0 || strcmp(key, "key_path") == 0)
      fits = json_is_string(value);
    if (!fits) {
      wrintf("WebHookVAPP: setting refused: %s\r\n", key);
      return nullptr;
    }
  }
  Settings s = ReadSettings(appConfig);
  JSONRef used(json_pack("{s:i, s:b}", "port", (int)s.port, "tls", (int)s.tls));
  if (!used) return nullptr;
  if (s.certPath && json_object_set_new(used.get(), "cert_path", json_string(s.certPath)) != 0) return nullptr;
  if (s.keyPath && json_object_set_new(used.get(), "key_path", json_string(s.keyPath)) != 0) return nullptr;
  return used.release();
}

json_t* WebHook_Get(void* context) {
  auto* module = (WebHookVAPP*)context;
  return json_pack("{s:s, s:i}", "description", "WebHook integration (server and client modes)", "port",
                   (int)(module ? module->port : WEBHOOKVAPP_DEFAULT_PORT));
}

void WebHook_HTTPHandler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user) {
  (void)user;
  if (!request || !connection) return;
  int32_t length = request->bodyLength;
  if (length < 0) length = 0;
  if (length > (int32_t)sizeof(request->body)) length = (int32_t)sizeof(request->body);
  WebHook_Answer answer = {};
  WebHook_AnswerRequest(request->method, request->path, request->body, (uint32_t)length, &answer);
  if (!answer.body) {
    SimpleHTTPServer_SendError(connection, 500, "Internal Server Error", "Out of memory");
    return;
  }
  SimpleHTTPServer_SendJSON(connection, answer.status, answer.statusText, answer.body);
}
