// The date parser on arbitrary texts and formats: the input is split at its first NUL into a
// format and a text, parsed with my_strptime, DateTimeMS_ParseCustom and DateTimeMS_Parse,
// and whatever it produced is formatted again with my_strftime.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/DateTimeMS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t applied = 1;
  static bool ready = false;
  if (!ready) {
    setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
    tzset();
    DateTimeMS_SetTimezoneFlag(&applied);
    // Out-of-range dates are logged; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    ready = true;
  }
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string format = nul == std::string::npos ? "%Y-%m-%dT%H:%M:%S" : input.substr(0, nul);
  std::string text = nul == std::string::npos ? input : input.substr(nul + 1);
  text = text.substr(0, strlen(text.c_str()));

  struct tm t;
  memset(&t, 0, sizeof(t));
  my_strptime(text.c_str(), format.c_str(), &t);
  char out[256];
  my_strftime(out, sizeof(out), format.c_str(), &t);
  my_strftime(out, sizeof(out), "%c %G-W%V %j %U %W %u %p", &t);
  my_timegm(&t);

  DateTimeMS dt;
  memset(&dt, 0, sizeof(dt));
  DateTimeMS_ParseCustom(&dt, text.c_str(), 1, format.c_str());
  DateTimeMS_ParseCustom(&dt, text.c_str(), 0, format.c_str());
  DateTimeMS_Parse(&dt, text.c_str(), 1);
  DateTimeMS_Parse(&dt, text.c_str(), 0);
  DateTimeMS_AddDays(&dt, 1);
  return 0;
}
