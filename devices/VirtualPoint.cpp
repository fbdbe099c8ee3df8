// Virtual points: the owner/outside write rules, connections and the periodic pull, push and
// report of one point. See VirtualPoint.h.
#include "devices/VirtualPoint.h"

#include <cstdio>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/StringUtils.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/StateMachineWorker.h"
#include "devices/VirtualDevice.h"

namespace {

const char* _DeviceText(const VirtualPoint* point) {
  return point->device ? point->device->id.text : "";
}

// A ComValue text member parsed into out; out stays NONE when it is missing or does not parse.
void _ParseMember(json_t* description, const char* key, ComValue* out) {
  ComValue_Clear(out);
  const char* text = nullptr;
  if (jansson_extend_getStringValueByName(description, key, &text) == 0) ComValue_Parse(text, out);
}

// A value from outside in the point's own type: the same type as it is, another numeric type
// converted. 0 and *out; -1 the type does not convert.
int _InPointType(const VirtualPoint* point, const ComValue* value, ComValue* out) {
  if (value->type == point->value.type) {
    *out = *value;
    return 0;
  }
  if (!ComValue_IsNumber(value) || !ComValue_IsNumber(&point->value)) return -1;
  *out = point->value;
  return ComValue_SetSmart(out, value) == 0 ? 0 : -1;
}

// A pulled value in the point's type. Besides the numeric conversions of _InPointType, a BOOL
// source gives a number point 1 or 0, a number gives a BOOL point true when it is non-zero, and
// a point without a type takes the source's value and type: a connection between a switch and
// a counter, or into a point made before its type was known, keeps passing values.
// 0 and *out; -1 the type does not convert.
int _PulledInPointType(const VirtualPoint* point, const ComValue* value, ComValue* out) {
  const uint8_t type = point->value.type;
  if (type == ComValue_Type_NONE || type == value->type) {
    *out = *value;
    return 0;
  }
  if (type == ComValue_Type_BOOL && ComValue_IsNumber(value)) {
    double x = ComValue_ToDouble(value);
    *out = point->value;
    out->payload.BOOL = (x != 0 && x == x) ? 1 : 0;  // NaN is no number, so not non-zero
    return 0;
  }
  if (value->type == ComValue_Type_BOOL && ComValue_IsNumber(&point->value)) {
    ComValue bit;
    ComValue_Clear(&bit);
    bit.type = ComValue_Type_UI8;
    bit.size = 1;
    bit.payload.UI8 = value->payload.BOOL ? 1 : 0;
    *out = point->value;
    return ComValue_SetSmart(out, &bit) == 0 ? 0 : -1;
  }
  return _InPointType(point, value, out);
}

bool _IsPulsePoint(const VirtualPoint* point) { return point->pulse.type != ComValue_Type_NONE; }

// New work for the manager's task, which may be asleep until its points' old deadlines.
void _Wake() { StateMachineWorker_MoreWork(nullptr); }

void _FreeTexts(VirtualPoint* point) {
  WAllocator_Free(point->name);
  WAllocator_Free(point->unit);
  point->name = nullptr;
  point->unit = nullptr;
  for (char*& slot : point->connections) {
    WAllocator_Free(slot);
    slot = nullptr;
  }
}

void _UpdateConnected(VirtualPoint* point) {
  point->connected = 0;
  for (const char* slot : point->connections)
    if (slot) point->connected = 1;
}

}  // namespace

int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* description, const char* valueText) {
  JSONRef owned(description);
  memset(point, 0, sizeof(*point));
  point->device = device;
  JSONText line(description, JSON_COMPACT);
  wrintf("VirtualPoint_Initialize(%s): %s\r\n", valueText ? valueText : "NULL", line.c_str());

  ComValue_Clear(&point->value);
  const char* text = valueText;
  if (!text) jansson_extend_getStringValueByName(description, "value", &text);
  if (text && ComValue_Parse(text, &point->value) < 0) ComValue_Clear(&point->value);

  int32_t direction = 0;
  jansson_extend_getIntValueByName(description, "direction", &direction);
  point->direction = direction == VIRTUALPOINT_OUTPUT ? VIRTUALPOINT_OUTPUT : VIRTUALPOINT_INPUT;
  const char* name = "No name!";
  jansson_extend_getStringValueByName(description, "name", &name);
  const char* unit = "";
  jansson_extend_getStringValueByName(description, "unit", &unit);
  point->name = strdup_(name);
  point->unit = strdup_(unit);
  if (!point->name || !point->unit) {
    _FreeTexts(point);
    return -1;
  }

  // A point's type is always its declared "type", whatever its value text said.
  int32_t type = 0;
  jansson_extend_getIntValueByName(description, "type", &type);
  if (type < 0 || type >= COMVALUE_TYPE_COUNT) type = 0;
  if (point->value.type != (uint8_t)type) {
    ComValue_Clear(&point->value);
    point->value.type = (uint8_t)type;
    ComValue_GetSize(&point->value);
  }
  point->received = point->value;
  point->fresh = 1;
  _ParseMember(description, "default", &point->defaultValue);
  _ParseMember(description, "pulse", &point->pulse);
  return 0;
}

int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* description, const char* valueText, VirtualPoint** out) {
  bool taken = false;
  int r = WAllocator_InitializePtr(out, [&](VirtualPoint* point) {
    taken = true;
    return VirtualPoint_Initialize(point, device, description, valueText);
  });
  if (!taken) json_decref(description);  // the description is released on every path
  return r == 0 ? 0 : -1;
}

void VirtualPoint_Dispose(VirtualPoint* point) {
  if (!point) return;
  if (point->onValue) point->onValue(point->watcher, point);
  point->onValue = nullptr;
  _FreeTexts(point);
}

void VirtualPoint_DisposePtr(VirtualPoint** point) { WAllocator_DisposePtr(point, VirtualPoint_Dispose); }

int VirtualPoint_GetAddress(const VirtualPoint* point, char* out, size_t size) {
  int n = snprintf(out, size, "%s.%s", _DeviceText(point), point->name ? point->name : "");
  if (n < 0) return 0;
  return (size_t)n < size ? n : (int)(size ? size - 1 : 0);
}

json_t* VirtualPoint_GetData(VirtualPoint* point) {
  JSONRef data(json_object());
  json_t* connections = json_array();
  if (!data || !connections) {
    json_decref(connections);
    return nullptr;
  }
  for (const char* slot : point->connections)
    if (slot) json_array_append_new(connections, json_string(slot));
  json_object_set_new(data.get(), "name", json_string(point->name ? point->name : ""));
  json_object_set_new(data.get(), "direction", json_integer(point->direction));
  json_object_set_new(data.get(), "type", json_integer(point->value.type));
  json_object_set_new(data.get(), "isPulse", json_boolean(_IsPulsePoint(point)));
  json_object_set_new(data.get(), "value", json_string(ComValue_ToString(&point->value)));
  json_object_set_new(data.get(), "unit", json_string(point->unit ? point->unit : ""));
  json_object_set_new(data.get(), "connections", connections);
  return data.release();
}

int VirtualPoint_Connect(VirtualPoint* point, const char* address) {
  if (!address) return -1;
  wrintf("VirtualPoint_Connect: %s.%s > %s", _DeviceText(point), point->name, address);
  if (VirtualPoint_IsConnected(point, address)) return 1;
  for (char*& slot : point->connections) {
    if (slot) continue;
    slot = strdup_(address);
    if (!slot) return -1;
    point->connected = 1;
    point->changed = 1;
    _Wake();
    return 0;
  }
  return -1;
}

int VirtualPoint_Disconnect(VirtualPoint* point, const char* address) {
  if (!address) return 1;
  for (char*& slot : point->connections) {
    if (!slot || strcmp(slot, address) != 0) continue;
    WAllocator_Free(slot);
    slot = nullptr;
    _UpdateConnected(point);
    point->changed = 1;
    _Wake();
    return 0;
  }
  return 1;
}

bool VirtualPoint_IsConnected(const VirtualPoint* point, const char* address) {
  for (const char* slot : point->connections)
    if (slot && (!address || strcmp(slot, address) == 0)) return true;
  return false;
}

static void _VirtualPoint_Hook(VirtualPoint_OwnerFn& slot, void*& context, VirtualPoint_OwnerFn fn, void* given) {
  slot = fn;
  context = fn ? given : nullptr;
}

void VirtualPoint_SetOwnerHook(VirtualPoint* point, VirtualPoint_OwnerFn fn, void* owner) {
  if (point) _VirtualPoint_Hook(point->onReceived, point->owner, fn, owner);
}

void VirtualPoint_SetWatch(VirtualPoint* point, VirtualPoint_OwnerFn fn, void* watcher) {
  if (point) _VirtualPoint_Hook(point->onValue, point->watcher, fn, watcher);
}

static void _VirtualPoint_Received(VirtualPoint* point) {
  if (point->onReceived) point->onReceived(point->owner, point);
}

static void _VirtualPoint_Valued(VirtualPoint* point) {
  if (point->onValue) point->onValue(point->watcher, point);
}

int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value) {
  if (!value) return -1;
  if (ComValue_Compare(value, &point->value) == 0) return 1;
  if (value->type != point->value.type) return -1;
  point->value = *value;
  point->pushPending = 1;
  point->reportPending = 1;
  _Wake();
  _VirtualPoint_Valued(point);
  return 0;
}

bool VirtualPoint_HasNews(const VirtualPoint* point) {
  return point->fresh || point->repeated || ComValue_CompareExact(&point->value, &point->received) != 0;
}

int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out) {
  int result = 1;
  if (VirtualPoint_HasNews(point)) {
    point->value = point->received;
    point->pushPending = 1;
    point->reportPending = 1;
    point->fresh = 0;
    point->repeated = 0;
    result = 0;
    _Wake();
    _VirtualPoint_Valued(point);
  }
  if (out) *out = point->value;
  return result;
}

int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value) {
  if (point->direction == VIRTUALPOINT_INPUT && point->connected) return 2;
  if (_IsPulsePoint(point)) {
    point->pulseEnd = SystemMonotonicMS(nullptr) + VIRTUALPOINT_PULSE_MS;
    point->received = point->pulse;
    _Wake();
    _VirtualPoint_Received(point);
    return 0;
  }
  if (!value) {
    wrintf("VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value\r\n");
    return -1;
  }
  ComValue converted;
  if (_InPointType(point, value, &converted) != 0) {
    wrintf("VirtualPoint_ReceivedValue: Type mismatch receiving value for point %s.%s\r\n", _DeviceText(point),
           point->name);
    return -1;
  }
  // Compared after the conversion, so UI8(5) on a FLOAT point holding 5.0 is no change; but
  // 1.00005 on a point holding 1.0 is one, and so is the same value on a point whose owner has
  // not seen it confirmed.
  if (ComValue_CompareExact(&converted, &point->received) == 0) {
    if (!point->unconfirmed) return 1;
    point->repeated = 1;
    _Wake();
    return 0;
  }
  point->received = converted;
  point->changed = 1;
  _Wake();
  _VirtualPoint_Received(point);
  return 0;
}

// Reads every connection into the received value; a value that does not convert into the
// point's type (a text into a number, say) is skipped, so the owner's writes keep matching the
// point's type.
static void _VirtualPoint_Pull(VirtualPoint* point) {
  for (const char* slot : point->connections) {
    if (!slot) continue;
    ComValue pulled;
    ComValue_Clear(&pulled);
    int r = VirtualDevice_ReceivePoint(point->device, slot, &pulled);
    if (r != 0) {
      wrintf("VirtualDevice_ReceivePoint(%s.%s) failed with error code: %d", _DeviceText(point), point->name, r);
      continue;
    }
    wrintf("VirtualDevice_ReceivePoint(%s.%s) from %s: %s", _DeviceText(point), point->name, slot,
           ComValue_ToString(&pulled));
    ComValue converted;
    if (_PulledInPointType(point, &pulled, &converted) != 0) {
      wrintf("VirtualPoint_Work: %s.%s skips the value of %s, its type does not convert into %s", _DeviceText(point),
             point->name, slot, ComValue_Type_ToString(point->value.type));
      continue;
    }
    bool differs = ComValue_Compare(&converted, &point->received) != 0;
    point->received = converted;
    if (differs) _VirtualPoint_Received(point);
  }
}

int VirtualPoint_Work(VirtualPoint* point, uint64_t now) {
  if (_IsPulsePoint(point) && point->pulseEnd != 0 && now >= point->pulseEnd) {
    point->pulseEnd = 0;
    point->received = point->defaultValue;
    point->pushPending = 1;
    _VirtualPoint_Received(point);
    wrintf("VirtualPoint_Work: Pulse ended for %s.%s, reverting to default value %s", _DeviceText(point), point->name,
           ComValue_ToString(&point->defaultValue));
  }

  if (point->lastPull == 0) point->lastPull = now;
  if (point->direction == VIRTUALPOINT_INPUT && now >= point->lastPull + VIRTUALPOINT_PULL_MS) {
    if (point->connected) _VirtualPoint_Pull(point);
    point->lastPull = now;
  }

  if (point->pushPending && now >= point->lastPush + VIRTUALPOINT_PUSH_MS) {
    for (const char* slot : point->connections)
      if (slot) VirtualDevice_TransmitPoint(point->device, point, slot, &point->value);
    point->lastPush = now;
    point->pushPending = 0;
  }

  VirtualPoint_Report(point, now);
  return 0;
}

// The report pace: the minimum and the forced interval.
static void _VirtualPoint_Pace(uint64_t* minimum, uint64_t* forced) {
  bool live = VirtualDevice_HeartbeatLive();
  *minimum = live ? VIRTUALPOINT_REPORT_MIN_LIVE_MS : VIRTUALPOINT_REPORT_MIN_SLOW_MS;
  *forced = live ? VIRTUALPOINT_REPORT_FORCED_LIVE_MS : VIRTUALPOINT_REPORT_FORCED_SLOW_MS;
}

int VirtualPoint_Report(VirtualPoint* point, uint64_t now) {
  uint64_t minimum, forced;
  _VirtualPoint_Pace(&minimum, &forced);
  if (now < point->lastReport + minimum) return 0;
  if (!point->reportPending && now < point->lastReport + forced) return 0;
  // A report the manager could not send stays pending and goes out on a later turn.
  if (VirtualDevice_PointUpdate(point->device, point, 0, &point->value) != 0) return 1;
  point->reportPending = 0;
  point->lastReport = now;
  return 0;
}

uint64_t VirtualPoint_Due(const VirtualPoint* point) {
  uint64_t due = UINT64_MAX;
  auto earliest = [&due](uint64_t t) {
    if (t < due) due = t;
  };
  if (_IsPulsePoint(point) && point->pulseEnd != 0) earliest(point->pulseEnd);
  if (point->direction == VIRTUALPOINT_INPUT && point->connected) earliest(point->lastPull + VIRTUALPOINT_PULL_MS);
  if (point->pushPending) earliest(point->lastPush + VIRTUALPOINT_PUSH_MS);
  uint64_t minimum, forced;
  _VirtualPoint_Pace(&minimum, &forced);
  earliest(point->lastReport + (point->reportPending || forced < minimum ? minimum : forced));
  return due;
}
