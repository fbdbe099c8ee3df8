// Number conversions shared by the JSON getters: a real becomes an integer only when it is
// finite and its truncation lies in the target's range; a text is a number only when it holds
// one (empty and blank texts do not), and integer texts are checked for overflow.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

// True and *out when the truncation of d fits T (a float target takes any finite value within
// its range, narrowed).
template <typename T>
bool JSONNumber_RealTo(double d, T* out) {
  if (!std::isfinite(d)) return false;
  if constexpr (std::is_floating_point_v<T>) {
    if (std::fabs(d) > (double)std::numeric_limits<T>::max()) return false;
    *out = (T)d;
    return true;
  } else {
    double t = std::trunc(d);
    // The bounds are powers of two, exact in a double: [min, max + 1).
    double lo = std::is_signed_v<T> ? -std::ldexp(1.0, std::numeric_limits<T>::digits) : 0.0;
    double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (t < lo || t >= hi) return false;
    *out = (T)t;
    return true;
  }
}

inline bool JSONNumber_RealToInt32(double d, int32_t* out) { return JSONNumber_RealTo(d, out); }

// The leading decimal number of text as the C library's atoi reads it (0 when there is none);
// false for an empty or blank text and for a number beyond 32 bits.
bool JSONNumber_LeadingInt32(const char* text, int32_t* out);
// The leading number as atof reads it (0 when there is none); false for an empty or blank text
// and for a value that is not finite.
bool JSONNumber_LeadingDouble(const char* text, double* out);
// The whole text as one number (leading white space allowed): 0 and *out, or -4 (no number,
// characters after it, out of range or not finite).
int JSONNumber_WholeDouble(const char* text, double* out);
int JSONNumber_WholeInt64(const char* text, int64_t* out);
int JSONNumber_WholeUInt64(const char* text, uint64_t* out);

// The whole text as an integer of type T, range checked: 0 or -4.
template <typename T>
int JSONNumber_WholeInt(const char* text, T* out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v;
    if (JSONNumber_WholeInt64(text, &v) != 0 || v < (int64_t)std::numeric_limits<T>::min() ||
        v > (int64_t)std::numeric_limits<T>::max()) {
      return -4;
    }
    *out = (T)v;
  } else {
    uint64_t v;
    if (JSONNumber_WholeUInt64(text, &v) != 0 || v > (uint64_t)std::numeric_limits<T>::max()) return -4;
    *out = (T)v;
  }
  return 0;
}

// The rule of the getters with a trailing underscore: getter on each non-none value in order,
// stopping at the first 0; that 0, the last failure, or -1 when no value was tried.
template <typename V, typename T>
int JSON_EachValue(int (*getter)(V*, const char*, T*), V** values, size_t count, const char* key, T* out) {
  int result = -1;
  for (size_t i = 0; values && i < count; i++) {
    if (!values[i]) continue;
    result = getter(values[i], key, out);
    if (result == 0) return 0;
  }
  return result;
}
