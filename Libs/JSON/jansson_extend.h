// By-key getters over jansson values. With a key the member of that name is read (-2 when
// there is none, also when obj is none or not an object); with no key obj itself is
// converted. 0 on success with *out written; on failure *out is untouched: -3 another type
// (a real out of the target's range or not finite included), -4 a number text that is not a
// whole number, -1 for the text getter when the member is not a string.
// The variants with a trailing underscore try each non-none entry of an array of values in
// order and stop at the first 0: that 0, the last failure, or -1 when none was tried.
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

int jansson_extend_getNodeByName(json_t* obj, const char* key, json_t** out);
int jansson_extend_getArrayByName(json_t* obj, const char* key, json_t** out);
int jansson_extend_getIntValueByName(json_t* obj, const char* key, int32_t* out);
int jansson_extend_getUIntValueByName(json_t* obj, const char* key, uint32_t* out);
int jansson_extend_getUInt64ValueByName(json_t* obj, const char* key, uint64_t* out);
int jansson_extend_getULngValueByName(json_t* obj, const char* key, uint64_t* out);
int jansson_extend_getLngValueByName(json_t* obj, const char* key, int64_t* out);
int jansson_extend_getFloatValueByName(json_t* obj, const char* key, float* out);
int jansson_extend_getDblValueByName(json_t* obj, const char* key, double* out);
int jansson_extend_getBoolValueByName(json_t* obj, const char* key, uint8_t* out);
int jansson_extend_getStringValueByName(json_t* obj, const char* key, const char** out);

int jansson_extend_getNodeByName_(json_t** objs, size_t count, const char* key, json_t** out);
int jansson_extend_getArrayByName_(json_t** objs, size_t count, const char* key, json_t** out);
int jansson_extend_getIntValueByName_(json_t** objs, size_t count, const char* key, int32_t* out);
int jansson_extend_getUIntValueByName_(json_t** objs, size_t count, const char* key, uint32_t* out);
int jansson_extend_getUInt64ValueByName_(json_t** objs, size_t count, const char* key, uint64_t* out);
int jansson_extend_getULngValueByName_(json_t** objs, size_t count, const char* key, uint64_t* out);
int jansson_extend_getLngValueByName_(json_t** objs, size_t count, const char* key, int64_t* out);
int jansson_extend_getFloatValueByName_(json_t** objs, size_t count, const char* key, float* out);
int jansson_extend_getDblValueByName_(json_t** objs, size_t count, const char* key, double* out);
int jansson_extend_getBoolValueByName_(json_t** objs, size_t count, const char* key, uint8_t* out);
int jansson_extend_getStringValueByName_(json_t** objs, size_t count, const char* key, const char** out);

// 0 the member exists with that type (JSON_OBJECT ... JSON_NULL), -1 missing, -2 other type.
int jansson_extend_check(json_t* obj, const char* key, json_type type);
