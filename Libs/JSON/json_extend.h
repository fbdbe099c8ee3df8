// By-key getters over json-parser values (the read-only parser of the schedule files and the
// booking service's replies). A value that is none gives -3, one that is not an object -1;
// the first member whose name equals key is read; no such member gives -2. 0 on success with
// *out written; on failure *out is untouched (except where a getter clears it first): -3
// another type (a double out of the target's range or not finite included), -4 a text that
// is not a whole number of the target's range (or not a boolean word).
// The variants with a trailing underscore try each non-none value of an array in order and
// stop at the first 0: that 0, the last failure, or -1 when none was tried.
#pragma once

#include <cstddef>
#include <cstdint>

#include <json.h>

// Any member type; *out is set to none before the search.
int json_extend_getNodeByName(json_value* value, const char* key, json_value** out);
int json_extend_getArrayByName(json_value* value, const char* key, json_value** out);
int json_extend_getIntValueByName(json_value* value, const char* key, int32_t* out);
int json_extend_getUIntValueByName(json_value* value, const char* key, uint32_t* out);
int json_extend_getUInt64ValueByName(json_value* value, const char* key, uint64_t* out);
int json_extend_getULngValueByName(json_value* value, const char* key, uint64_t* out);
int json_extend_getLngValueByName(json_value* value, const char* key, int64_t* out);
int json_extend_getFloatValueByName(json_value* value, const char* key, float* out);
int json_extend_getDblValueByName(json_value* value, const char* key, double* out);
// Integer or double above 0, "True"/"true" 1, "False"/"false" 0, booleans.
int json_extend_getBoolValueByName(json_value* value, const char* key, uint8_t* out);
// String members; *out is set to none before the search.
int json_extend_getStringValueByName(json_value* value, const char* key, const char** out);

int json_extend_getNodeByName_(json_value** values, size_t count, const char* key, json_value** out);
int json_extend_getArrayByName_(json_value** values, size_t count, const char* key, json_value** out);
int json_extend_getIntValueByName_(json_value** values, size_t count, const char* key, int32_t* out);
int json_extend_getUIntValueByName_(json_value** values, size_t count, const char* key, uint32_t* out);
int json_extend_getUInt64ValueByName_(json_value** values, size_t count, const char* key, uint64_t* out);
int json_extend_getULngValueByName_(json_value** values, size_t count, const char* key, uint64_t* out);
int json_extend_getLngValueByName_(json_value** values, size_t count, const char* key, int64_t* out);
int json_extend_getFloatValueByName_(json_value** values, size_t count, const char* key, float* out);
int json_extend_getDblValueByName_(json_value** values, size_t count, const char* key, double* out);
int json_extend_getBoolValueByName_(json_value** values, size_t count, const char* key, uint8_t* out);
int json_extend_getStringValueByName_(json_value** values, size_t count, const char* key, const char** out);
