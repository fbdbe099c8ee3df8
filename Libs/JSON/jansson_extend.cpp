// By-key getters over jansson values.
#include "Libs/JSON/jansson_extend.h"

#include "Libs/JSON/JSONNumber.h"

// The value to convert: the member named key, or obj itself without a key.
static json_t* _jansson_extend_Find(json_t* obj, const char* key) {
  if (!key) return obj;
  return json_is_object(obj) ? json_object_get(obj, key) : nullptr;
}

// Integer members by their low bits, reals when they fit.
template <typename T>
static int _jansson_extend_Number(json_t* obj, const char* key, T* out) {
  json_t* v = _jansson_extend_Find(obj, key);
  if (!v) return -2;
  if (json_is_integer(v)) {
    *out = (T)json_integer_value(v);
    return 0;
  }
  if (json_is_real(v)) return JSONNumber_RealTo(json_real_value(v), out) ? 0 : -3;
  return -3;
}

int jansson_extend_getNodeByName(json_t* obj, const char* key, json_t** out) {
  json_t* v = _jansson_extend_Find(obj, key);
  if (!v) return -2;
  if (!json_is_object(v)) return -3;
  *out = v;
  return 0;
}

int jansson_extend_getArrayByName(json_t* obj, const char* key, json_t** out) {
  json_t* v = _jansson_extend_Find(obj, key);
  if (!v) return -2;
  if (!json_is_array(v)) return -3;
  *out = v;
  return 0;
}

int jansson_extend_getIntValueByName(json_t* obj, const char* key, int32_t* out) {
  return _jansson_extend_Number(obj, key, out);
}

int jansson_extend_getUIntValueByName(json_t* obj, const char* key, uint32_t* out) {
  return _jansson_extend_Number(obj, key, out);
}
int jansson_extend_getUInt64ValueByName(json_t* obj, const char* key, uint64_t* out) {
  return _jansson_extend_Number(obj, key, out);
}
int jansson_extend_getULngValueByName(json_t* obj, const char* key, uint64_t* out) {
  return _jansson_extend_Number(obj, key, out);
}
int jansson_extend_getLngValueByName(json_t* obj, const char* key, int64_t* out) {
  return _jansson_extend_Number(obj, key, out);
}
int jansson_extend_getFloatValueByName(json_t* obj, const char* key, float* out) {
  return _jansson_extend_Number(obj, key, out);
}

int jansson_extend_getDblValueByName(json_t* obj, const char* key, double* out) {
  json_t* v = _jansson_extend_Find(obj, key);
  if (v && json_is_string(v)) return JSONNumber_WholeDouble(json_string_value(v), out);
  return _jansson_extend_Number(obj, key, out);
}

int jansson_extend_getBoolValueByName(json_t* obj, const char* key, uint8_t* out) {
  json_t* v = _jansson_extend_Find(obj, key);
  if (!v) return -2;
  if (json_is_integer(v)) {
    *out = json_integer_value(v) > 0 ? 1 : 0;
  } else if (json_is_real(v)) {
    *out = json_real_value(v) > 0 ? 1 : 0;
  } else if (json_is_boolean(v)) {
    *out = json_is_true(v) ? 1 : 0;
  } else {
    return -3;
  }
  return 0;
}

int jansson_extend_getStringValueByName(json_t* obj, const char* key, const char** out) {
  json_t* v = _jansson_extend_Find(obj, key);
  if (!v) return -2;
  if (!json_is_string(v)) return -1;
  *out = json_string_value(v);
  return 0;
}

#define JANSSON_EXTEND_EACH(name, T) \
  int name##_(json_t** objs, size_t count, const char* key, T* out) { \
    return JSON_EachValue<json_t, T>(name, objs, count, key, out);     \
  }
JANSSON_EXTEND_EACH(jansson_extend_getNodeByName, json_t*)
JANSSON_EXTEND_EACH(jansson_extend_getArrayByName, json_t*)
JANSSON_EXTEND_EACH(jansson_extend_getIntValueByName, int32_t)
JANSSON_EXTEND_EACH(jansson_extend_getUIntValueByName, uint32_t)
JANSSON_EXTEND_EACH(jansson_extend_getUInt64ValueByName, uint64_t)
JANSSON_EXTEND_EACH(jansson_extend_getULngValueByName, uint64_t)
JANSSON_EXTEND_EACH(jansson_extend_getLngValueByName, int64_t)
JANSSON_EXTEND_EACH(jansson_extend_getFloatValueByName, float)
JANSSON_EXTEND_EACH(jansson_extend_getDblValueByName, double)
JANSSON_EXTEND_EACH(jansson_extend_getBoolValueByName, uint8_t)
JANSSON_EXTEND_EACH(jansson_extend_getStringValueByName, const char*)

int jansson_extend_check(json_t* obj, const char* key, json_type type) {
  json_t* v = _jansson_extend_Find(obj, key);
  if (!v) return -1;
  return json_typeof(v) == type ? 0 : -2;
}
