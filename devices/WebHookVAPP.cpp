#include "devices/WebHookVAPP.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>
#include <sys/random.h>

#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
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
  // As stored: a port outside 1-65535 (or one of another type) keeps the server down; 0 asks the
  // system for a free port, which only tests and benchmarks store.
  json_int_t port = WEBHOOKVAPP_DEFAULT_PORT;
  bool portFits = true;
  uint8_t tls = 0;
  const char* certPath = nullptr;  // borrowed from the settings object
  const char* keyPath = nullptr;
  const char* bind = WEBHOOKVAPP_DEFAULT_BIND;
  bool bindRefused = false;  // a stored bind that is no IPv4 address text: the server stays down
  const char* token = nullptr;
};

const char kAllowed[] = "GET, HEAD, PUT, OPTIONS";

bool TokenFits(const char* token) {
  size_t n = strlen(token);
  if (n < WEBHOOKVAPP_TOKEN_MIN || n > WEBHOOKVAPP_TOKEN_MAX) return false;
  for (const char* p = token; *p; ++p) {
    char ch = *p;
    bool fits = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '~' || ch == '+' || ch == '/' || ch == '=';
    if (!fits) return false;
  }
  return true;
}

bool AddressFits(const char* text) {
  struct in_addr address;
  return inet_pton(AF_INET, text, &address) == 1;
}

// 32 bytes of the system's random source as 64 hex digits; false when it has none to give.
bool MakeToken(char* out, size_t size) {
  uint8_t bytes[32];
  if (size < 2 * sizeof(bytes) + 1 || getrandom(bytes, sizeof(bytes), 0) != (ssize_t)sizeof(bytes)) return false;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  out[2 * sizeof(bytes)] = '\0';
  return true;
}

// Reads the settings as stored; a member of another type keeps its default.
Settings ReadSettings(json_t* app) {
  Settings s;
  json_t* port = json_object_get(app, "port");
  if (json_is_integer(port)) s.port = json_integer_value(port);
  else if (port) s.portFits = false;
  if (s.port < 0 || s.port > 65535) s.portFits = false;
  json_t* tls = json_object_get(app, "tls");
  if (json_is_boolean(tls)) s.tls = json_is_true(tls) ? 1 : 0;
  json_t* cert = json_object_get(app, "cert_path");
  if (json_is_string(cert)) s.certPath = json_string_value(cert);
  json_t* key = json_object_get(app, "key_path");
  if (json_is_string(key)) s.keyPath = json_string_value(key);
  // A bind that is stored is used as it stands: an empty text or one of another type (a number,
  // null) is refused like a text that is no address, never taken for every interface.
  json_t* bind = json_object_get(app, "bind");
  if (json_is_string(bind)) s.bind = json_string_value(bind);
  if (bind && !(json_is_string(bind) && AddressFits(s.bind))) {
    s.bindRefused = true;
    if (!json_is_string(bind)) s.bind = "(not a text)";
  }
  json_t* token = json_object_get(app, "token");
  if (json_is_string(token) && TokenFits(json_string_value(token))) s.token = json_string_value(token);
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

const char* DownText(int reason) {
  switch (reason) {
    case WebHookVAPP_Down_TLSFiles: return "TLS needs both cert_path and key_path";
    case WebHookVAPP_Down_Certificate: return "the certificate or its key does not load";
    case WebHookVAPP_Down_Create: return "the server cannot be created";
    case WebHookVAPP_Down_Bind: return "bind is not an IPv4 address";
    case WebHookVAPP_Down_Port: return "port is not a number from 1 to 65535";
    default: return "cannot listen (the port is taken, or the address is not this machine's)";
  }
}

// Creates the server from the stored settings and listens; while it cannot, the reason is kept
// and logged when it differs from the last one, and the next try is set.
void TryListen(WebHookVAPP* module, uint64_t nowMs) {
  SimpleHTTPServer_DisposePtr(&module->server);
  JSONRef stored(module->app ? App_GetConfig(module->app) : nullptr);
  Settings s = ReadSettings(stored.get());
  module->port = s.portFits ? (uint16_t)s.port : 0;
  module->tls = s.tls;
  int reason = 0, rc = 0;
  // Without both files every handshake would fail while the server looks up.
  if (s.bindRefused) {
    reason = WebHookVAPP_Down_Bind;
  } else if (!s.portFits) {
    reason = WebHookVAPP_Down_Port;
  } else if (s.tls && (!s.certPath || !s.keyPath)) {
    reason = WebHookVAPP_Down_TLSFiles;
  } else {
    SimpleHTTPServer_Config config = {};
    config.useTLS = s.tls;
    config.certPath = s.certPath;
    config.keyPath = s.keyPath;
    config.handler = WebHook_HTTPHandler;
    config.user = module;
    config.bindAddress = s.bind;
    config.quiet = 1;  // the reason is logged here, once
    rc = SimpleHTTPServer_InitializePtr(&config, &module->server);
    if (rc != 0) {
      reason = rc == -4 ? WebHookVAPP_Down_Certificate : rc == -5 ? WebHookVAPP_Down_Bind : WebHookVAPP_Down_Create;
    } else if ((rc = SimpleHTTPServer_Listen(module->server, module->port)) != 0) {
      reason = WebHookVAPP_Down_Listen;
      SimpleHTTPServer_DisposePtr(&module->server);
    }
  }
  if (reason == 0) {
    module->downReason = 0;
    if (s.port == 0)
      wrintf("WebHookVAPP: port 0 is stored: listening on a free port the system chose (for tests)\r\n");
    wrintf("WebHookVAPP: Started on port %u (%s)\r\n", (unsigned)SimpleHTTPServer_Port(module->server), s.bind);
    return;
  }
  if (reason != module->downReason) {
    char port[24] = "(not a number)";
    if (json_is_integer(json_object_get(stored.get(), "port")) || !json_object_get(stored.get(), "port"))
      snprintf(port, sizeof(port), "%" JSON_INTEGER_FORMAT, s.port);
    wrintf("WebHookVAPP: REST server down on %s port %s: %s (%i); trying again every %u s\r\n", s.bind, port,
           DownText(reason), rc, WEBHOOKVAPP_LISTEN_RETRY_MS / 1000u);
  }
  module->downReason = reason;
  module->nextListenAt = nowMs + WEBHOOKVAPP_LISTEN_RETRY_MS;
}

// The first start (or one after the token was taken out of the settings) makes the token into
// the stored settings themselves: the SetConfig slot may refuse settings that Start still runs
// on (a port 0 that tests use), and the token must not wait for them. A token that cannot be
// saved now serves this run and is saved by the registry later.
void MakeStoredToken(WebHookVAPP* module, json_t* settings) {
  module->token[0] = '\0';
  if (!json_is_object(settings) || !MakeToken(module->token, sizeof(module->token)) ||
      json_object_set_new(settings, "token", json_string(module->token)) != 0) {
    module->token[0] = '\0';
    wrintf("WebHookVAPP: no REST token could be made: every request is refused\r\n");
    return;
  }
  wrintf("WebHookVAPP: made the REST token (setting \"token\" in apps/%s/config.json)\r\n", WEBHOOKVAPP_UUID);
  if (App_SaveConfig(module->app, 0) != 0) module->app->unsaved = 1;
}

void SendPreflight(SimpleHTTPServer_Connection* connection) {
  char headers[256];
  snprintf(headers, sizeof(headers),
           "Allow: %s\r\nAccess-Control-Allow-Methods: %s\r\n"
           "Access-Control-Allow-Headers: Authorization, Content-Type\r\nAccess-Control-Max-Age: 600\r\n",
           kAllowed, kAllowed);
  SimpleHTTPServer_SendResponseWith(connection, 204, "No Content", nullptr, headers, nullptr, 0);
}

void SendAnswer(SimpleHTTPServer_Connection* connection, const WebHook_Answer& answer) {
  JSONText text(answer.body, JSON_DUMP_COMPACT);
  json_decref(answer.body);
  if (!text.text) {
    SimpleHTTPServer_SendError(connection, 500, "Internal Server Error", "Out of memory");
    return;
  }
  char headers[128] = "";
  if (answer.status == 405) snprintf(headers, sizeof(headers), "Allow: %s\r\n", kAllowed);
  if (answer.status == 401) snprintf(headers, sizeof(headers), "WWW-Authenticate: Bearer realm=\"webhook\"\r\n");
  SimpleHTTPServer_SendResponseWith(connection, answer.status, answer.statusText, "application/json", headers,
                                    text.text, (int)strlen(text.text));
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
  if (s.token) {
    snprintf(module->token, sizeof(module->token), "%s", s.token);
  } else if (json_object_get(stored.get(), "token")) {
    // A token the owner wrote wrongly is not replaced behind their back: clients hold it.
    module->token[0] = '\0';
    wrintf("WebHookVAPP: setting \"token\" in apps/%s/config.json refused (16 to 128 characters of "
           "A-Z a-z 0-9 - . _ ~ + / =): every request is refused until it is mended or removed\r\n",
           WEBHOOKVAPP_UUID);
  } else {
    MakeStoredToken(module, stored.get());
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
  module->downReason = 0;
  TryListen(module, SystemMonotonicMS(nullptr));
  return 0;
}

// The app runs in the registry's task beside other apps, so it does not declare for that task
// itself: a declaration there would hold back every app that declares nothing. It keeps its own
// next time instead (the server's deadlines, the sockets ending the worker's wait by themselves,
// the next try to listen while the server is down, and the next periodic call of a client-mode
// device) for the registry to declare. Outside writes into the points and finished calls report
// work where they happen.
int WebHookVAPP_Work(void* context, uint64_t nowMonotonicMs) {
  auto* module = (WebHookVAPP*)context;
  if (!module) return -1;
  if (!module->server && module->model && nowMonotonicMs >= module->nextListenAt) TryListen(module, nowMonotonicMs);
  uint64_t due = STATEMACHINE_RUN_NEVER;
  if (module->server) due = SimpleHTTPServer_Work(module->server);
  else if (module->model) due = module->nextListenAt;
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
  module->downReason = 0;
  module->token[0] = '\0';
  wrintf("WebHookVAPP: Stopped\r\n");
  return 0;
}

void WebHookVAPP_Dispose(void) {
  AppModule_Dispose(&g_WebHookVAPP, WEBHOOKVAPP_UUID, [](WebHookVAPP* module) {
    if (module->server || module->model) WebHookVAPP_Stop(module);
  });
}

json_t* WebHookVAPP_SetConfig(void* context, json_t* appConfig) {
  auto* module = (WebHookVAPP*)context;
  if (!json_is_object(appConfig)) return nullptr;
  const char* key;
  json_t* value;
  json_object_foreach(appConfig, key, value) {
    bool fits = false;
    const char* why = "not a setting of this app";
    if (strcmp(key, "port") == 0) {
      fits = json_is_integer(value) && json_integer_value(value) >= 1 && json_integer_value(value) <= 65535;
      why = "not an integer from 1 to 65535";
    } else if (strcmp(key, "tls") == 0) {
      fits = json_is_boolean(value);
      why = "not true or false";
    } else if (strcmp(key, "cert_path") == 0 || strcmp(key, "key_path") == 0) {
      fits = json_is_string(value);
      why = "not a text";
    } else if (strcmp(key, "bind") == 0) {
      fits = json_is_string(value) && AddressFits(json_string_value(value));
      why = "not an IPv4 address";
    } else if (strcmp(key, "token") == 0) {
      fits = json_is_string(value) && TokenFits(json_string_value(value));
      why = "not 16 to 128 characters of A-Z a-z 0-9 - . _ ~ + / =";
    }
    if (!fits) {
      App* app = module ? module->app : nullptr;
      if (app) App_Refuse(app, "setting \"%s\" refused: %s", key, why);
      else wrintf("WebHookVAPP: setting \"%s\" refused: %s\r\n", key, why);
      return nullptr;
    }
  }
  Settings s = ReadSettings(appConfig);
  JSONRef used(json_pack("{s:I, s:b, s:s}", "port", s.port, "tls", (int)s.tls, "bind", s.bind));
  if (!used) return nullptr;
  if (s.certPath && json_object_set_new(used.get(), "cert_path", json_string(s.certPath)) != 0) return nullptr;
  if (s.keyPath && json_object_set_new(used.get(), "key_path", json_string(s.keyPath)) != 0) return nullptr;
  if (s.token && json_object_set_new(used.get(), "token", json_string(s.token)) != 0) return nullptr;
  return used.release();
}

json_t* WebHook_Get(void* context) {
  auto* module = (WebHookVAPP*)context;
  return json_pack("{s:s, s:i}", "description", "WebHook integration (server and client modes)", "port",
                   (int)(module ? module->port : WEBHOOKVAPP_DEFAULT_PORT));
}

bool WebHookVAPP_Authorized(const SimpleHTTPServer_Request* request, const char* token) {
  const char* value = nullptr;
  uint32_t length = 0;
  size_t expected = token ? strlen(token) : 0;
  if (expected == 0 || !SimpleHTTPServer_GetHeader(request, "Authorization", &value, &length)) return false;
  if (length < 7 || strncasecmp(value, "Bearer", 6) != 0 || (value[6] != ' ' && value[6] != '\t')) return false;
  const char* given = value + 7;
  uint32_t left = length - 7;
  while (left && (*given == ' ' || *given == '\t')) {
    ++given;
    --left;
  }
  // Every byte of the own token is looked at whatever the given one holds, so the time tells
  // nothing of where they differ; only the length, which is no secret, ends it early.
  uint8_t differ = left != expected;
  for (size_t i = 0; i < expected; ++i) differ |= (uint8_t)(token[i] ^ (i < left ? given[i] : 0));
  return differ == 0;
}

void WebHook_Serve(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection) {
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
  SendAnswer(connection, answer);
}

void WebHook_HTTPHandler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user) {
  auto* module = (WebHookVAPP*)user;
  if (!request || !connection) return;
  if (request->method == SimpleHTTPServer_Method_OPTIONS) return SendPreflight(connection);
  if (!module || !WebHookVAPP_Authorized(request, module->token)) {
    WebHook_Answer answer = {401, "Unauthorized",
                             json_pack("{s:i, s:s}", "error", 401, "message", "Missing or invalid bearer token")};
    if (!answer.body) return SimpleHTTPServer_SendError(connection, 500, "Internal Server Error", "Out of memory");
    return SendAnswer(connection, answer);
  }
  WebHook_Serve(request, connection);
}
