// The webhook app module: registers the model "webhook" as it starts, serves the REST interface
// below "/api/webhook/" on its own port (HTTP, or HTTPS with the certificate and key of its
// settings), and on every turn of the app registry adopts what was written into its devices'
// points and lets client-mode devices call out.
//
// The server asks for no login and listens on every interface: any host that reaches the port
// can read and write the points of webhook devices, and nothing else.
//
// A stop closes the server, destroys the model object of every webhook device and unregisters
// the model (the manager releases the devices, their files stay); the next start registers it
// again and the devices come back from their files. The settings ("port", "tls", "cert_path",
// "key_path") are read at every start; the SetConfig slot checks a change and stores it for the
// next start.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "apps/App.h"

struct SimpleHTTPServer;
struct SimpleHTTPServer_Connection;
struct SimpleHTTPServer_Request;
struct VirtualModel;

#define WEBHOOKVAPP_UUID "d3b07384-d113-4ec2-a386-1a7c2e5b8f00"
#define WEBHOOKVAPP_NAME "WebHook"
#define WEBHOOKVAPP_ICON "9854241"
#define WEBHOOKVAPP_DEFAULT_PORT 8080

struct WebHookVAPP {
  App* app;                  // the registry's app record; first field
  VirtualModel* model;       // the registered "webhook" model, none while stopped
  SimpleHTTPServer* server;  // none while not listening
  uint16_t port;
  uint8_t tls;
  // Monotonic ms by which the app wants its next Work (STATEMACHINE_RUN_NEVER: only when a
  // socket is ready or something reports work), as its last Work found.
  uint64_t nextDue;
};

// None before WebHookVAPP_Initialize and after WebHookVAPP_Dispose.
extern WebHookVAPP* g_WebHookVAPP;

// Registers the app and fills its Start, SetConfig, Work and Stop slots and its context.
// 0; 1 registered already; -1 no memory; -2 the registration failed (logged; the record freed).
int WebHookVAPP_Initialize(void);
// Reads the settings, registers the model and listens. 0; -1 no module; -2 the model was not
// registered; -3 the server was not created; -4 it did not listen; -5 "tls" without both
// "cert_path" and "key_path". Each failure is logged and leaves neither model nor server.
int WebHookVAPP_Start(void* context);
// Serves the REST server once, then every webhook device's work, and sets nextDue. 0; -1 no
// module.
int WebHookVAPP_Work(void* context, uint64_t nowMonotonicMs);
// Closes the server and releases the devices and the model. 0; -1 no module.
int WebHookVAPP_Stop(void* context);
// Stops the module, detaches it from its app and frees it.
void WebHookVAPP_Dispose(void);

// The SetConfig slot: accepts exactly "port" (integer 1..65535), "tls" (boolean), "cert_path"
// and "key_path" (strings), each optional, and returns them with the defaults filled in (a new
// reference); none refuses the settings.
json_t* WebHookVAPP_SetConfig(void* context, json_t* appConfig);

// The model's information: {"description", "port"}.
json_t* WebHook_Get(void* context);
// The REST server's handler.
void WebHook_HTTPHandler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user);
