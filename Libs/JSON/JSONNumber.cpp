// Number texts of JSON members.
#include "Libs/JSON/JSONNumber.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

// strtoll and strtod return 0 both for blank text and for "0"; this test lets the callers reject
// the blank one. Null counts as blank.
static bool _JSONNumber_Blank(const char* text) {
  if (!text) return true;
  while (isspace((unsigned char)*text)) text++;
  return *text == 0;
}

// "12abc" gives 12 and "abc" gives 0, both true; "3000000000" is false and leaves out untouched.
bool JSONNumber_LeadingInt32(const char* text, int32_t* out) {
  if (_JSONNumber_Blank(text)) return false;
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = (int32_t)v;
  return true;
}

bool JSONNumber_LeadingDouble(const char* text, double* out) {
  if (_JSONNumber_Blank(text)) return false;
  double v = strtod(text, nullptr);
  // Rejects overflow such as "1e999" as well as the words "inf" and "nan", which strtod accepts.
  if (!std::isfinite(v)) return false;
  *out = v;
  return true;
}

// True when end marks a number that the whole text consists of.
static bool _JSONNumber_Whole(const char* text, const char* end) { return end != text && *end == 0; }

int JSONNumber_WholeDouble(const char* text, double* out) {
  if (!text) return -4;
  char* end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  // ERANGE marks overflow and underflow alike: "1e400" is refused, "1e-400" passes the exception
  // below. "5 " fails on its trailing blank.
  if (!_JSONNumber_Whole(text, end) || !std::isfinite(v) || errno == ERANGE) {
    // An underflow to a tiny value is still that value.
    if (!(_JSONNumber_Whole(text, end) && std::isfinite(v) && errno == ERANGE && std::fabs(v) < 1.0)) return -4;
  }
  *out = v;
  return 0;
}

int JSONNumber_WholeInt64(const char* text, int64_t* out) {
  if (!text) return -4;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // On overflow strtoll returns the nearest limit, so without the errno test a 20-digit text would
  // pass as 9223372036854775807.
  if (!_JSONNumber_Whole(text, end) || errno == ERANGE) return -4;
  *out = (int64_t)v;
  return 0;
}

int JSONNumber_WholeUInt64(const char* text, uint64_t* out) {
  if (!text) return -4;
  // Skips the blanks strtoull would skip itself, so that " -1" is caught as well as "-1".
  const char* p = text;
  while (isspace((unsigned char)*p)) p++;
  if (*p == '-') return -4;  // strtoull would wrap a negative text
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (!_JSONNumber_Whole(text, end) || errno == ERANGE) return -4;
  *out = (uint64_t)v;
  return 0;
}
