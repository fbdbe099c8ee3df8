#include "devices/WebHook.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/StringUtils.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/SimpleHTTPClient.h"
#include "com/SimpleHTTPServer.h"
#include "core/StateMachineWorker.h"
#include "devices/VirtualDevice.h"
#include "devices/VirtualManager.h"
#include "devices/VirtualModel.h"
#include "devices/VirtualPoint.h"

// The HTTP client holds this, not the context: the context can go while the call runs.
struct WebHookCall {
  WebHookContext* context;  // none once detached
};

namespace {

// A URL as it may be logged: without its query, which carries values and often a token.
struct ShownUrl {
  int length;
  const char* text;
  explicit ShownUrl(const char* url) : length(url ? (int)strcspn(url, "?") : 1), text(url ? url : "?") {}
};

const char* DocumentName(const VirtualDevice* device) {
  json_t* name = json_object_get(device->document, "name");
  return json_is_string(name) ? json_string_value(name) : nullptr;
}

WebHookDevice* ObjectOf(const VirtualDevice* device) {
  return WebHook_IsDevice(device) ? (WebHookDevice*)device->handle : nullptr;
}

// The text of a typed member, or the default when it is missing or of another type.
const char* StringMember(json_t* object, const char* key, const char* def) {
  json_t* v = json_object_get(object, key);
  return json_is_string(v) ? json_string_value(v) : def;
}

json_int_t IntegerMember(json_t* object, const char* key, json_int_t def) {
  json_t* v = json_object_get(object, key);
  return json_is_integer(v) ? json_integer_value(v) : def;
}

int32_t Clamp32(json_int_t x) {
  if (x > INT32_MAX) return INT32_MAX;
  if (x < INT32_MIN) return INT32_MIN;
  return (int32_t)x;
}

// The point description of one entry, with the defaults of a webhook point.
json_t* PointDescription(json_t* entry) {
  return json_pack("{s:s, s:I, s:I, s:s, s:s}", "name", StringMember(entry, "name", "unnamed"), "direction",
                   (json_int_t)Clamp32(IntegerMember(entry, "direction", VIRTUALPOINT_OUTPUT)), "type",
                   (json_int_t)Clamp32(IntegerMember(entry, "type", ComValue_Type_FLOAT)), "value",
                   StringMember(entry, "value", "FLOAT(0.0)"), "unit", StringMember(entry, "unit", ""));
}

// Fills a context from the entry's "webhook" object. false only when out of memory.
bool ReadCall(WebHookContext* c, json_t* entry) {
  c->method = WebHook_Method_Other;
  c->trigger = WebHook_Trigger_Change;
  c->pollInterval = WEBHOOK_POLL_DEFAULT_S;
  ComValue_Clear(&c->lastValue);
  json_t* hook = json_object_get(entry, "webhook");
  if (!json_is_object(hook)) return true;
  const char* url = StringMember(hook, "url", nullptr);
  if (url) {
    c->url = strdup_(url);
    if (!c->url) return false;
  }
  const char* method = StringMember(hook, "method", nullptr);
  if (method && strcmp(method, "GET") == 0) c->method = WebHook_Method_GET;
  c->trigger = WebHook_ParseTrigger(StringMember(hook, "trigger", nullptr));
  c->pollInterval = Clamp32(IntegerMember(hook, "poll_interval_s", WEBHOOK_POLL_DEFAULT_S));
  return true;
}

void FreeObject(VirtualDevice* device, WebHookDevice* object) {
  if (!object) return;
  for (int32_t i = 0; object->points && i < object->count; ++i)
    if (object->points[i]) VirtualDevice_DestroyPoint(device, &object->points[i]);
  for (int32_t i = 0; object->contexts && i < object->count; ++i) {
    WebHookContext& c = object->contexts[i];
    if (c.call) c.call->context = nullptr;
    WAllocator_Free(c.url);
  }
  WAllocator_Free(object->contexts);
  WAllocator_Free(object->points);
  WAllocator_Free(object->mode);
  WAllocator_Free(object);
}

bool Unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.' || ch == '_' || ch == '~';
}

// Appends into a bounded text; false once it would not fit (the text is then unusable).
struct UrlText {
  char* out;
  size_t room;  // characters that may still be added
  size_t length = 0;
  bool Add(char ch) {
    if (length >= room) return false;
    out[length++] = ch;
    out[length] = '\0';
    return true;
  }
  bool Add(const char* text) { return Add(text, strlen(text)); }
  bool Add(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (!Add(text[i])) return false;
    return true;
  }
  bool AddEncoded(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
      bool ok = Unreserved(*p) ? Add((char)*p) : Add('%') && Add(kHex[*p >> 4]) && Add(kHex[*p & 15]);
      if (!ok) return false;
    }
    return true;
  }
};

// ---- REST ---------------------------------------------------------------------------------------

void Reply(WebHook_Answer* a, int status, const char* statusText, json_t* body) {
  a->status = status;
  a->statusText = statusText;
  a->body = body;
}

void Fail(WebHook_Answer* a, int status, const char* statusText, const char* message) {
  Reply(a, status, statusText, json_pack("{s:i, s:s}", "error", status, "message", message));
}

json_t* DeviceList() {
  JSONRef list(json_array());
  if (!list || !g_VirtualManager) return list.release();
  for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
    auto* device = (VirtualDevice*)n->item;
    if (!WebHook_IsDevice(device)) continue;
    WebHookDevice* object = ObjectOf(device);
    json_t* points = json_array();
    for (LinkedListNode* p = device->points.first; points && p; p = p->next)
      json_array_append_new(points, WebHook_PointObject((VirtualPoint*)p->item));
    const char* name = DocumentName(device);
    json_t* entry = json_pack("{s:s, s:s, s:s, s:o*}", "name", name ? name : "", "id", device->id.text, "mode",
                              object && object->mode ? object->mode : "server", "points", points);
    if (!entry || json_array_append_new(list.get(), entry) != 0) return nullptr;
  }
  return list.release();
}

void AnswerPoint(int method, const char* deviceName, const char* pointName, const char* body,
                 uint32_t bodyLength, WebHook_Answer* a) {
  VirtualDevice* device = WebHook_FindDeviceByName(deviceName);
  if (!device) return Fail(a, 404, "Not Found", "Device not found");
  // Compared whole: the device's own lookup would also read "a>b" as a connection entry of "a".
  VirtualPoint* point = nullptr;
  for (LinkedListNode* p = device->points.first; p && !point; p = p->next) {
    auto* candidate = (VirtualPoint*)p->item;
    if (candidate->name && strcmp(candidate->name, pointName) == 0) point = candidate;
  }
  if (!point) return Fail(a, 404, "Not Found", "Point not found");
  if (method == WEBHOOK_HTTP_GET) return Reply(a, 200, "OK", WebHook_PointObject(point));

  if (!body || bodyLength == 0) return Fail(a, 400, "Bad Request", "Empty body");
  JSONRef request(json_loadb(body, bodyLength, 0, nullptr));
  if (!request) return Fail(a, 400, "Bad Request", "Invalid JSON in request body");
  json_t* text = json_object_get(request.get(), "value");
  if (!json_is_string(text)) return Fail(a, 400, "Bad Request", "Missing or invalid 'value' field");
  ComValue value;
  ComValue_Clear(&value);
  if (ComValue_Parse(json_string_value(text), &value) < 0)
    return Fail(a, 400, "Bad Request", "Failed to parse ComValue string");
  int result = VirtualPoint_ReceivedValue(point, &value);
  // A refused write is the client's to mend: a 4xx that says why, not a 200 with a code.
  if (result == -1) {
    char why[128];
    snprintf(why, sizeof(why), "The point holds %s values; a %s value does not convert",
             ComValue_Type_ToString(point->value.type), ComValue_Type_ToString(value.type));
    return Fail(a, 422, "Unprocessable Content", why);
  }
  if (result == 2) return Fail(a, 409, "Conflict", "The point takes its value from its connection");
  // The write is work for others (the point's report, a connected point's device), whose tasks
  // may sleep on declarations made before it.
  StateMachineWorker_MoreWork(nullptr);
  Reply(a, 200, "OK", json_pack("{s:s, s:i}", "value", ComValue_ToString(&point->value), "result", result));
}

}  // namespace

// ---- model callbacks ------------------------------------------------------------------------------

int WebHook_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)context;
  if (!device) return -1;
  auto* object = (WebHookDevice*)WAllocator_Calloc(sizeof(WebHookDevice));
  if (!object) return -2;
  object->mode = strdup_(StringMember(data, "mode", "server"));
  if (!object->mode) {
    FreeObject(device, object);
    return -2;
  }
  object->client = strcmp(object->mode, "client") == 0;
  json_t* entries = json_object_get(data, "points");
  if (json_is_array(entries) && json_array_size(entries) > 0) {
    size_t count = json_array_size(entries);
    // A document is bounded by what the manager reads; the count only sizes two arrays here.
    object->count = count > INT32_MAX / sizeof(WebHookContext) ? 0 : (int32_t)count;
    object->points = (VirtualPoint**)WAllocator_Calloc((uint32_t)(object->count * sizeof(VirtualPoint*)));
    if (object->client)
      object->contexts = (WebHookContext*)WAllocator_Calloc((uint32_t)(object->count * sizeof(WebHookContext)));
    if (!object->points || (object->client && !object->contexts)) {
      FreeObject(device, object);
      return -2;
    }
  }
  device->handle = object;
  // Nothing here produces a point's value: what REST, the cloud or a connection writes is kept.
  device->keepsOutputs = 1;
  const char* name = DocumentName(device);
  for (int32_t i = 0; i < object->count; ++i) {
    json_t* entry = json_array_get(entries, (size_t)i);
    VirtualPoint* point = nullptr;
    VirtualDevice_CreatePoint(device, PointDescription(entry), &point);
    object->points[i] = point;
    if (!object->client) continue;
    WebHookContext& c = object->contexts[i];
    c.point = point;
    if (!ReadCall(&c, entry)) {
      device->handle = nullptr;
      FreeObject(device, object);
      return -2;
    }
  }
  wrintf("WebHookVAPP: Created %s-mode device '%s' with %i points\r\n", object->mode, name ? name : "?",
         (int)object->count);
  return 0;
}

int WebHook_Destroy(void* context, const char* idText) {
  (void)context;
  VirtualDevice* device = nullptr;
  if (!idText || VirtualManager_GetDeviceByID(idText, &device) != 0 || !device || !device->handle) return 0;
  auto* object = (WebHookDevice*)device->handle;
  device->handle = nullptr;
  FreeObject(device, object);
  return 0;
}

bool WebHook_IsDevice(const VirtualDevice* device) {
  return device && device->model && device->model->key && strcmp(device->model->key, WEBHOOK_MODEL_KEY) == 0;
}

VirtualDevice* WebHook_FindDeviceByName(const char* name) {
  if (!name || !g_VirtualManager) return nullptr;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
    auto* device = (VirtualDevice*)n->item;
    if (!WebHook_IsDevice(device)) continue;
    const char* own = DocumentName(device);
    if (own && strcmp(own, name) == 0) return device;
  }
  return nullptr;
}

int WebHook_ParseTrigger(const char* text) {
  if (!text) return WebHook_Trigger_Change;
  if (strcmp(text, "poll") == 0) return WebHook_Trigger_Poll;
  if (strcmp(text, "both") == 0) return WebHook_Trigger_Both;
  return WebHook_Trigger_Change;
}

// ---- work -----------------------------------------------------------------------------------------

void WebHook_DeviceWork(VirtualDevice* device, uint64_t nowMs) {
  WebHookDevice* object = ObjectOf(device);
  if (!object) return;
  for (LinkedListNode* p = device->points.first; p; p = p->next) VirtualPoint_GetValue((VirtualPoint*)p->item, nullptr);
  if (object->client) WebHook_ClientWork(device, object, nowMs);
}

uint64_t WebHook_NextDue(const VirtualDevice* device) {
  const WebHookDevice* object = ObjectOf(device);
  uint64_t due = STATEMACHINE_RUN_NEVER;
  if (!object || !object->contexts) return due;
  for (int32_t i = 0; i < object->count; ++i) {
    const WebHookContext& c = object->contexts[i];
    if (!c.point || !c.url || !c.url[0] || c.inFlight) continue;
    if (c.trigger != WebHook_Trigger_Poll && c.trigger != WebHook_Trigger_Both) continue;
    if (c.pollInterval <= 0) continue;
    uint64_t at = c.lastFire + (uint64_t)c.pollInterval * 1000u;
    if (at < due) due = at;
  }
  return due;
}

int WebHook_ClientWork(VirtualDevice* device, WebHookDevice* object, uint64_t nowMs) {
  (void)device;
  if (!object || !object->contexts) return 1;
  // A call that starts and fails at once ends inside this walk; it touches only its own context.
  for (int32_t i = 0; i < object->count; ++i) {
    WebHookContext& c = object->contexts[i];
    if (!c.point || !c.url || !c.url[0] || c.inFlight) continue;
    bool onChange = c.trigger == WebHook_Trigger_Change || c.trigger == WebHook_Trigger_Both;
    bool onPoll = (c.trigger == WebHook_Trigger_Poll || c.trigger == WebHook_Trigger_Both) && c.pollInterval > 0;
    bool due = onChange && ComValue_Compare(&c.point->value, &c.lastValue) != 0;
    if (!due && onPoll) due = nowMs - c.lastFire >= (uint64_t)c.pollInterval * 1000u;
    if (due) WebHook_FireWebhook(&c, c.point, nowMs);
  }
  return 0;
}

int WebHook_BuildURL(const char* base, const char* value, const char* name, const char* unit, char* out,
                     size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  if (!base) return -1;
  UrlText url{out, size - 1 < WEBHOOK_URL_MAX ? size - 1 : WEBHOOK_URL_MAX};
  // A fragment never travels, and parameters after it would not either: the URL is cut there.
  size_t baseLength = strcspn(base, "#");
  bool ok = url.Add(base, baseLength) && url.Add(memchr(base, '?', baseLength) ? "&value=" : "?value=") &&
            url.AddEncoded(value ? value : "") &&
            url.Add("&name=") && url.AddEncoded(name ? name : "") && url.Add("&unit=") && url.AddEncoded(unit ? unit : "");
  if (!ok) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

namespace {

// A JSON string of text; text that is not UTF-8 is read as Latin-1, so a name always arrives.
json_t* TextValue(const char* text) {
  if (!text) text = "";
  json_t* value = json_string(text);
  if (value) return value;
  char wide[2 * COMVALUE_PAYLOAD_SIZE + 1];
  size_t n = 0;
  for (const unsigned char* p = (const unsigned char*)text; *p && n + 2 < sizeof(wide); ++p) {
    if (*p < 0x80) {
      wide[n++] = (char)*p;
    } else {
      wide[n++] = (char)(0xC0 | (*p >> 6));
      wide[n++] = (char)(0x80 | (*p & 0x3F));
    }
  }
  return json_stringn(wide, n);
}

// The shortest precision whose text reads back as the same value (a FLOAT as a float).
int ShortestPrecision(double x, bool single) {
  char text[40];
  for (int p = 1; p < 17; ++p) {
    snprintf(text, sizeof(text), "%.*g", p, x);
    double back = strtod(text, nullptr);
    if (single ? (float)back == (float)x : back == x) return p;
  }
  return 17;
}

// The value as JSON: numbers as numbers, BOOL as a boolean, a STRING as its text, every other
// type as its value text. *precision gets what the dump of a real needs.
json_t* ValueJSON(const ComValue* v, int* precision) {
  *precision = 17;
  switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_UI16:
    case ComValue_Type_UI32:
    case ComValue_Type_UI64: {
      uint64_t x = ComValue_ToUInt64(v);
      return x <= (uint64_t)INT64_MAX ? json_integer((json_int_t)x) : json_real((double)x);
    }
    case ComValue_Type_I8:
    case ComValue_Type_I16:
    case ComValue_Type_I32:
    case ComValue_Type_I64: return json_integer((json_int_t)ComValue_ToInt64(v));
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE: {
      bool single = v->type == ComValue_Type_FLOAT;
      double x = single ? (double)v->payload.FLOAT : v->payload.DOUBLE;
      if (!std::isfinite(x)) return json_null();  // JSON has no NaN or infinity
      *precision = ShortestPrecision(x, single);
      return json_real(x);
    }
    case ComValue_Type_BOOL: return json_boolean(v->payload.BOOL);
    case ComValue_Type_STRING: return TextValue(v->payload.STRING);
    default: return TextValue(ComValue_ToString_ex(v));
  }
}

void LogStartFailure(WebHookContext* c, const char* method, int rc) {
  ShownUrl shown(c->url);
  wrintf("WebHookVAPP: %s failed to start for %.*s: %i\r\n", method, shown.length, shown.text, rc);
}

void LogTooLong(WebHookContext* c) {
  if (c->tooLongLogged) return;
  ShownUrl shown(c->url);
  wrintf("WebHookVAPP: URL with its parameters is over %i characters, not sent: %.*s\r\n", WEBHOOK_URL_MAX,
         shown.length, shown.text);
  c->tooLongLogged = 1;
}

}  // namespace

char* WebHook_BuildBody(const ComValue* value, const char* name, const char* unit) {
  if (!value) return nullptr;
  int precision = 17;
  JSONRef body(json_object());
  if (!body || json_object_set_new(body.get(), "value", ValueJSON(value, &precision)) != 0 ||
      json_object_set_new(body.get(), "name", TextValue(name)) != 0 ||
      json_object_set_new(body.get(), "unit", TextValue(unit)) != 0)
    return nullptr;
  return json_dumps(body.get(), JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(precision));
}

int WebHook_FireWebhook(WebHookContext* c, VirtualPoint* point, uint64_t nowMs) {
  c->lastValue = point->value;
  c->lastFire = nowMs;
  bool get = c->method == WebHook_Method_GET;
  SimpleHTTPClient_Config config = {};
  JSONText body;
  if (get) {
    char value[COMVALUE_PAYLOAD_SIZE + 32];
    snprintf(value, sizeof(value), "%s", ComValue_ToString(&point->value));
    if (WebHook_BuildURL(c->url, value, point->name, point->unit, config.url, sizeof(config.url)) != 0) {
      LogTooLong(c);
      return 1;
    }
  } else {
    if (strlen(c->url) > WEBHOOK_URL_MAX || strlen(c->url) >= sizeof(config.url)) {
      LogTooLong(c);
      return 1;
    }
    snprintf(config.url, sizeof(config.url), "%s", c->url);
    body = JSONText(WebHook_BuildBody(&point->value, point->name, point->unit));
    if (!body.text) {
      LogStartFailure(c, "POST", -2);
      return -1;
    }
  }
  auto* call = (WebHookCall*)WAllocator_Calloc(sizeof(WebHookCall));
  int rc = -1;
  if (call) {
    call->context = c;
    c->call = call;
    c->inFlight = 1;
    config.callback = WebHook_ClientCallback;
    config.user = call;
    config.timeout = WEBHOOK_TIMEOUT_MS;
    if (get) {
      rc = SimpleHTTPClient_GET(&config);
    } else {
      rc = SimpleHTTPClient_Config_AddHeader(&config, "Content-Type", "application/json");
      if (rc == 0) rc = SimpleHTTPClient_POST(&config, (const uint8_t*)body.text, (uint32_t)strlen(body.text));
      SimpleHTTPClient_Config_Dispose(&config);
    }
  }
  if (rc != 0) {
    LogStartFailure(c, get ? "GET" : "POST", rc);
    c->inFlight = 0;
    c->call = nullptr;
    WAllocator_Free(call);
    return -1;
  }
  return 0;
}

void WebHook_ClientCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client) {
  auto* call = (WebHookCall*)user;
  WebHookContext* c = call ? call->context : nullptr;
  if (event == SimpleHTTPClient_Event_Error) {
    ShownUrl shown(c ? c->url : nullptr);
    const char* error = client ? SimpleHTTPClient_GetErrorString(client) : nullptr;
    const char* detail = client ? SimpleHTTPClient_GetErrorDetail(client) : "";
    wrintf("WebHookVAPP: Webhook error for %.*s: %s%s%s%s\r\n", shown.length, shown.text, error ? error : "unknown",
           *detail ? " (" : "", detail, *detail ? ")" : "");
  }
  if (c) {
    c->inFlight = 0;
    c->call = nullptr;
    // A change made while the call ran, or a periodic call held back by it, is due now; the
    // app's task may already be asleep on a declaration that knew nothing of it.
    StateMachineWorker_MoreWork(nullptr);
  }
  WAllocator_Free(call);
}

// ---- REST -----------------------------------------------------------------------------------------

json_t* WebHook_PointObject(const VirtualPoint* point) {
  if (!point) return nullptr;
  return json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", point->name ? point->name : "", "direction",
                   (int)point->direction, "type", (int)point->value.type, "value", ComValue_ToString(&point->value),
                   "unit", point->unit ? point->unit : "");
}

void WebHook_AnswerRequest(int method, const char* path, const char* body, uint32_t bodyLength,
                           WebHook_Answer* answer) {
  static const size_t kPrefix = sizeof(WEBHOOK_API_PREFIX) - 1;
  if (!answer) return;
  if (!path || strncmp(path, WEBHOOK_API_PREFIX, kPrefix) != 0)
    return Fail(answer, 404, "Not Found", "Unknown endpoint. Use /api/webhook/...");
  if (method == WEBHOOK_HTTP_HEAD) method = WEBHOOK_HTTP_GET;  // the server leaves the body out
  // The query is not ours to read; names are split at the first "/" as sent, then decoded, so
  // an encoded "/" (%2F) stays inside its name.
  const char* rest = path + kPrefix;
  uint32_t restLength = SimpleHTTPServer_PathLength(rest);
  // A trailing slash names the same resource: ".../Room/temp/" is the point, "list/" the list.
  // "Room/" stays a point path without a point.
  if (restLength > 1 && rest[restLength - 1] == '/' && rest[restLength - 2] != '/' &&
      (memchr(rest, '/', restLength - 1) || (restLength == 5 && memcmp(rest, "list", 4) == 0)))
    restLength--;
  const char* slash = (const char*)memchr(rest, '/', restLength);
  uint32_t nameLength = slash ? (uint32_t)(slash - rest) : restLength;
  char deviceName[WEBHOOK_DEVICE_NAME_MAX + 1];
  char pointName[SIMPLEHTTPSERVER_PATH_CAPACITY];
  int deviceLength = SimpleHTTPServer_PercentDecode(rest, nameLength, deviceName, sizeof(deviceName));
  int pointLength = slash ? SimpleHTTPServer_PercentDecode(slash + 1, restLength - nameLength - 1, pointName,
                                                           sizeof(pointName))
                          : 0;
  if (deviceLength == -2 || pointLength == -2) return Fail(answer, 400, "Bad Request", "Invalid percent-encoding");
  if (!slash && method == WEBHOOK_HTTP_GET && deviceLength >= 0 && strcmp(deviceName, "list") == 0) {
    json_t* list = DeviceList();
    if (!list) return Fail(answer, 500, "Internal Server Error", "Out of memory");
    return Reply(answer, 200, "OK", list);
  }
  if (!slash) return Fail(answer, 400, "Bad Request", "Expected /api/webhook/{deviceName}/{pointName}");
  if (deviceLength <= 0) return Fail(answer, 400, "Bad Request", "Invalid device name");
  if (pointLength <= 0) return Fail(answer, 400, "Bad Request", "Point name is empty");
  if (method != WEBHOOK_HTTP_GET && method != WEBHOOK_HTTP_PUT)
    return Fail(answer, 405, "Method Not Allowed", "Use GET or PUT");
  AnswerPoint(method, deviceName, pointName, body, bodyLength, answer);
}
