// The webhook app module: registers the model "webhook" as it starts, serves the REST interface
// below "/api/webhook/" on its own port (HTTP, or HTTPS with the certificate and key of its
// settings), and on every turn of the app registry adopts what was written into its devices'
// points and lets client-mode devices call out.
//
// The REST server can set points that switch real loads, so every request but a CORS preflight
// (OPTIONS, which browsers send without credentials) must carry "Authorization: Bearer <token>".
// The token is made at the first start (32 random bytes as 64 hex digits) into the app's
// settings "token", in "apps/<uuid>/config.json" (mode 0600, for the owner only), and can be read
// with "read_config" on a trusted session; it is compared in constant time and never logged. The
// server listens on the setting "bind" (an IPv4 address; "0.0.0.0", every interface, by default).
//
// A server that cannot start (the port taken, TLS without both files, a certificate that does
// not load) takes nothing else down: the model and the devices, client-mode ones included, stay,
// the reason is logged once per change, and listening is tried again every
// WEBHOOKVAPP_LISTEN_RETRY_MS, a time the app declares so that the idle loop stays asleep.
//
// A stop closes the server, destroys the model object of every webhook device and unregisters
// the model (the manager releases the devices, their files stay); the next start registers it
// again and the devices come back from their files. The settings ("port", "tls", "cert_path",
// "key_path", "bind", "token") are read at every start; the SetConfig slot checks a change and
// stores it for the next start.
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
#define WEBHOOKVAPP_DEFAULT_BIND "0.0.0.0"
#define WEBHOOKVAPP_LISTEN_RETRY_MS 10000u
#define WEBHOOKVAPP_TOKEN_MIN 16
#define WEBHOOKVAPP_TOKEN_MAX 128

struct WebHookVAPP {
  App* app;                  // the registry's app record; first field
  VirtualModel* model;       // the registered "webhook" model, none while stopped
  SimpleHTTPServer* server;  // none while not listening
  uint16_t port;
  uint8_t tls;
  char token[WEBHOOKVAPP_TOKEN_MAX + 1];  // what requests must bear; empty: every request is refused
  // While the server is down: why (one of the WebHookVAPP_Down_ reasons, 0 while it listens or
  // before the first try) and when listening is tried next (monotonic ms).
  int32_t downReason;
  uint64_t nextListenAt;
  // Monotonic ms by which the app wants its next Work (STATEMACHINE_RUN_NEVER: only when a
  // socket is ready or something reports work), as its last Work found.
  uint64_t nextDue;
};

// None before WebHookVAPP_Initialize and after WebHookVAPP_Dispose.
extern WebHookVAPP* g_WebHookVAPP;

// Registers the app and fills its Start, SetConfig, Work and Stop slots and its context.
// 0; 1 registered already; -1 no memory; -2 the registration failed (logged; the record freed).
int WebHookVAPP_Initialize(void);
// Why the server is down (downReason).
enum {
  WebHookVAPP_Down_TLSFiles = -5,     // "tls" without both "cert_path" and "key_path"
  WebHookVAPP_Down_Certificate = -4,  // the certificate or the key did not load
  WebHookVAPP_Down_Create = -3,       // the server could not be created (no socket, no memory)
  WebHookVAPP_Down_Listen = -2,       // bind or listen failed (the port is taken, the address is not ours)
  WebHookVAPP_Down_Bind = -6,         // the stored "bind" is not an IPv4 address: not every interface instead
  WebHookVAPP_Down_Port = -7,         // the stored "port" is no integer from 0 to 65535: no other port instead
};

// Reads the settings (making the token into them when they have none; without random bytes the
// token stays empty and every request is refused, logged), registers the model and tries to
// listen. 0 (also while the server is down: logged, tried again later); -1 no module; -2 the
// model was not registered (logged).
int WebHookVAPP_Start(void* context);
// Serves the REST server once (or tries to listen again when that is due), then every webhook
// device's work, and sets nextDue. 0; -1 no module.
int WebHookVAPP_Work(void* context, uint64_t nowMonotonicMs);
// Closes the server and releases the devices and the model. 0; -1 no module.
int WebHookVAPP_Stop(void* context);
// Stops the module, detaches it from its app and frees it.
void WebHookVAPP_Dispose(void);

// The SetConfig slot: accepts exactly "port" (integer 1..65535), "tls" (boolean), "cert_path"
// and "key_path" (strings), "bind" (an IPv4 address as text) and "token" (16 to 128 characters
// of A-Z a-z 0-9 - . _ ~ + / =), each optional, and returns them with the defaults filled in (a
// new reference). None refuses the settings.
json_t* WebHookVAPP_SetConfig(void* context, json_t* appConfig);

// The model's information: {"description", "port"}.
json_t* WebHook_Get(void* context);
// The REST server's handler: OPTIONS gets the CORS preflight answer (204); every other request
// without the module's token gets 401 with "WWW-Authenticate: Bearer"; the rest goes to
// WebHook_Serve. user is the module.
void WebHook_HTTPHandler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user);
// Answers a request that passed the token check (HEAD as GET, 405 with "Allow").
void WebHook_Serve(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection);
// True when the request carries "Authorization: Bearer <token>" (scheme in any letter case) with
// exactly this token, compared in constant time; false for an empty token.
bool WebHookVAPP_Authorized(const SimpleHTTPServer_Request* request, const char* token);
