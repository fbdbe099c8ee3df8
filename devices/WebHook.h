// Webhook devices: the virtual device model "webhook", its REST answers and its outgoing calls.
// Each webhook device declares its points in its "data"; outside systems read and write them by
// device name and point name over the app's small HTTP server, and devices in "client" mode call
// a configured URL with the point's value, name and unit when it changes, periodically, or both:
// a GET with them as query parameters when the point's "method" is "GET", otherwise (also when
// "method" is missing) a POST of the JSON {"value", "name", "unit"}, the value as a JSON number,
// boolean or string, which the usual webhook receivers take as it stands.
//
// The module owns the points it creates. Everyone else writes them as outsiders (a PUT, the
// cloud, a connection), so on every turn the module adopts what was written into the current
// value; GET, the list, the cloud's reports and the outgoing calls all see that value.
//
// An outgoing call outlives nothing it points at: the running HTTP client holds a small call
// record, not the point's context, and destroying a device's model object (commit, delete,
// stop) detaches the record, so a late completion only frees it.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/ComValue.h"
#include "com/SimpleHTTPClient.h"

struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

#define WEBHOOK_MODEL_TYPE "device"
#define WEBHOOK_MODEL_KEY "webhook"
#define WEBHOOK_MODEL_NAME "WebHook Device"
#define WEBHOOK_API_PREFIX "/api/webhook/"
#define WEBHOOK_DEVICE_NAME_MAX 256
#define WEBHOOK_URL_MAX 1023
#define WEBHOOK_TIMEOUT_MS 10000u
#define WEBHOOK_POLL_DEFAULT_S 60

// The request methods as the HTTP server numbers them.
#define WEBHOOK_HTTP_GET 0
#define WEBHOOK_HTTP_PUT 1
#define WEBHOOK_HTTP_HEAD 4

enum {
  WebHook_Method_GET = 0,
  WebHook_Method_Other = 1,
};

enum {
  WebHook_Trigger_Change = 0,
  WebHook_Trigger_Poll = 1,
  WebHook_Trigger_Both = 2,
};

struct WebHookCall;

// The outgoing call of one point entry (client mode).
struct WebHookContext {
  VirtualPoint* point;   // the entry's own point; none when it was not created
  char* url;             // owned; none when the entry has no URL
  int32_t method;        // WebHook_Method_*
  int32_t trigger;       // WebHook_Trigger_*
  int32_t pollInterval;  // seconds; 0 (or less) no periodic call
  ComValue lastValue;    // the value sent last; NONE at creation
  uint64_t lastFire;     // monotonic ms of the last call; 0 at creation
  uint8_t inFlight;      // a call runs; none is started until it ends
  uint8_t tooLongLogged; // the URL with its parameters did not fit (logged once)
  WebHookCall* call;     // the running call, detached when the context goes
};

// A webhook device's model object (the device's handle).
struct WebHookDevice {
  char* mode;                // owned copy of "mode"; "server" when none was given
  uint8_t client;            // mode is "client"
  int32_t count;             // entries of "points"
  VirtualPoint** points;     // count entries, each the point created for it or none
  WebHookContext* contexts;  // count entries in client mode, else none
};

// ---- model callbacks --------------------------------------------------------------------------
// 0; -1 no device; -2 out of memory (nothing is left behind).
int WebHook_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device);
// Destroys the points the model created, detaches running calls and frees the object. Always 0.
int WebHook_Destroy(void* context, const char* idText);

// True for a device of the model "webhook".
bool WebHook_IsDevice(const VirtualDevice* device);
// The first webhook device whose document "name" is exactly name, or none.
VirtualDevice* WebHook_FindDeviceByName(const char* name);
// 1 "poll", 2 "both", 0 anything else or none.
int WebHook_ParseTrigger(const char* text);

// ---- work -------------------------------------------------------------------------------------
// Adopts the outside writes of every point of the device, then runs its client work.
void WebHook_DeviceWork(VirtualDevice* device, uint64_t nowMs);
// The monotonic ms of the device's next periodic call (client mode, no call running), or
// STATEMACHINE_RUN_NEVER: a change of a point is reported by whoever writes it.
uint64_t WebHook_NextDue(const VirtualDevice* device);
// Fires every due point of a client-mode device. 0; 1 nothing to do (no contexts).
int WebHook_ClientWork(VirtualDevice* device, WebHookDevice* object, uint64_t nowMs);
// Marks the point as fired and starts the call (GET or POST). 0 started; 1 nothing sent (the URL
// did not fit; logged once); -1 the call did not start (logged).
int WebHook_FireWebhook(WebHookContext* context, VirtualPoint* point, uint64_t nowMs);
// The client's completion: logs an error event, ends the in-flight mark, frees the call record.
void WebHook_ClientCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client);
// The outgoing URL: base without its fragment, "?" (or "&" when base has a query already), then
// value, name and unit, each percent-encoded as a query component. 0; -1 it would not fit
// WEBHOOK_URL_MAX characters (or size), out is then empty.
int WebHook_BuildURL(const char* base, const char* value, const char* name, const char* unit, char* out,
                     size_t size);

// The POST body {"value", "name", "unit"}: integers and reals as JSON numbers (a real in the
// fewest digits that read back as the same FLOAT or DOUBLE; NaN and infinities as null), BOOL as
// true or false, a STRING as its text, any other type as its value text; names and units that
// are not UTF-8 are read as Latin-1. Compact, in that member order; free with JSON_FreeText.
// None when out of memory.
char* WebHook_BuildBody(const ComValue* value, const char* name, const char* unit);

// ---- REST -------------------------------------------------------------------------------------
struct WebHook_Answer {
  int status;
  const char* statusText;  // static text
  json_t* body;            // a new reference; none only when out of memory
};
// Answers one request below "/api/webhook/": the path's query is dropped, the device name (up to
// the first "/") and the point name (the rest) are percent-decoded each ("%00" is refused with
// 400). method is the server's number (GET 0, PUT 1, ...; HEAD answers as GET); body may be none
// when bodyLength is 0.
void WebHook_AnswerRequest(int method, const char* path, const char* body, uint32_t bodyLength,
                           WebHook_Answer* answer);
// The point object {"name", "direction", "type", "value", "unit"}; a new reference or none.
json_t* WebHook_PointObject(const VirtualPoint* point);
