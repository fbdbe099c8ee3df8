// By-key getters over json-parser values.
#include "Libs/JSON/json_extend.h"

#include <cstring>
#include <type_traits>

#include "Libs/JSON/JSONNumber.h"

// Finds the member: 0 and *member, or -3 / -1 / -2 as the header says.
static int _json_extend_Find(json_value* value, const char* key, json_value** member) {
  if (!value) return -3;
  if (value->type != json_object) return -1;
  for (unsigned i = 0; key && i < value->u.object.length; i++) {
    const json_object_entry& e = value->u.object.values[i];
    if (e.name && strcmp(e.name, key) == 0) {
      *member = e.value;
      return 0;
    }
  }
  return -2;
}

template <typename T>
static int _json_extend_Number(json_value* value, const char* key, T* out) {
  json_value* v = nullptr;
  int r = _json_extend_Find(value, key, &v);
  if (r != 0) return r;
  if (!v) return -3;
  switch (v->type) {
    case json_integer:
      *out = (T)v->u.integer;
      return 0;
    case json_double:
      return JSONNumber_RealTo(v->u.dbl, out) ? 0 : -3;
    case json_string:
      if constexpr (std::is_floating_point_v<T>) {
        double d;
        if (JSONNumber_WholeDouble(v->u.string.ptr, &d) != 0 || !JSONNumber_RealTo(d, out)) return -4;
        return 0;
      } else {
        return JSONNumber_WholeInt(v->u.string.ptr, out);
      }
    default:
      return -3;
  }
}

int json_extend_getNodeByName(json_value* value, const char* key, json_value** out) {
  if (out) *out = nullptr;
  json_value* v = nullptr;
  int r = _json_extend_Find(value, key, &v);
  if (r == 0 && out) *out = v;
  return r;
}

int json_extend_getArrayByName(json_value* value, const char* key, json_value** out) {
  json_value* v = nullptr;
  int r = _json_extend_Find(value, key, &v);
  if (r != 0) return r;
  if (!v || v->type != json_array) return -3;
  *out = v;
  return 0;
}

int json_extend_getIntValueByName(json_value* value, const char* key, int32_t* out) {
  return _json_extend_Number(value, key, out);
}
int json_extend_getUIntValueByName(json_value* value, const char* key, uint32_t* out) {
  return _json_extend_Number(value, key, out);
}
int json_extend_getUInt64ValueByName(json_value* value, const char* key, uint64_t* out) {
  return _json_extend_Number(value, key, out);
}
int json_extend_getULngValueByName(json_value* value, const char* key, uint64_t* out) {
  return _json_extend_Number(value, key, out);
}
int json_extend_getLngValueByName(json_value* value, const char* key, int64_t* out) {
  return _json_extend_Number(value, key, out);
}
int json_extend_getFloatValueByName(json_value* value, const char* key, float* out) {
  return _json_extend_Number(value, key, out);
}
int json_extend_getDblValueByName(json_value* value, const char* key, double* out) {
  return _json_extend_Number(value, key, out);
}

int json_extend_getBoolValueByName(json_value* value, const char* key, uint8_t* out) {
  json_value* v = nullptr;
  int r = _json_extend_Find(value, key, &v);
  if (r != 0) return r;
  if (!v) return -3;
  switch (v->type) {
    case json_integer: *out = v->u.integer > 0 ? 1 : 0; return 0;
    case json_double: *out = v->u.dbl > 0 ? 1 : 0; return 0;
    case json_boolean: *out = v->u.boolean ? 1 : 0; return 0;
    case json_string: {
      const char* s = v->u.string.ptr;
      if (!strcmp(s, "True") || !strcmp(s, "true")) {
        *out = 1;
      } else if (!strcmp(s, "False") || !strcmp(s, "false")) {
        *out = 0;
      } else {
        return -4;
      }
      return 0;
    }
    default: return -3;
  }
}

int json_extend_getStringValueByName(json_value* value, const char* key, const char** out) {
  if (out) *out = nullptr;
  json_value* v = nullptr;
  int r = _json_extend_Find(value, key, &v);
  if (r != 0) return r;
  if (!v || v->type != json_string) return -3;
  *out = v->u.string.ptr;
  return 0;
}

#define JSON_EXTEND_EACH(name, T) \
  int name##_(json_value** values, size_t count, const char* key, T* out) { \
    return JSON_EachValue<json_value, T>(name, values, count, key, out);           \
  }
JSON_EXTEND_EACH(json_extend_getNodeByName, json_value*)
JSON_EXTEND_EACH(json_extend_getArrayByName, json_value*)
JSON_EXTEND_EACH(json_extend_getIntValueByName, int32_t)
JSON_EXTEND_EACH(json_extend_getUIntValueByName, uint32_t)
JSON_EXTEND_EACH(json_extend_getUInt64ValueByName, uint64_t)
JSON_EXTEND_EACH(json_extend_getULngValueByName, uint64_t)
JSON_EXTEND_EACH(json_extend_getLngValueByName, int64_t)
JSON_EXTEND_EACH(json_extend_getFloatValueByName, float)
JSON_EXTEND_EACH(json_extend_getDblValueByName, double)
JSON_EXTEND_EACH(json_extend_getBoolValueByName, uint8_t)
JSON_EXTEND_EACH(json_extend_getStringValueByName, const char*)
