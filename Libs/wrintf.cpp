#include "Libs/wrintf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/SystemTime.h"

char g_wrintf_buffer[WRINTF_BUFFER_SIZE];

void wrintf(const char* format, ...) {
  if (!format) return;
  memset(g_wrintf_buffer, 0, sizeof(g_wrintf_buffer));

  time_t now = (time_t)SystemTime();
  struct tm tmv;
  gmtime_r(&now, &tmv);
  size_t prefix = strftime(g_wrintf_buffer, sizeof(g_wrintf_buffer), "%Y-%m-%d %H:%M:%S: ", &tmv);

  // The caller's text gets what is left of 2047 bytes, terminator included.
  va_list args;
  va_start(args, format);
  vsnprintf(g_wrintf_buffer + prefix, sizeof(g_wrintf_buffer) - 1 - prefix, format, args);
  va_end(args);

  printf("%s", g_wrintf_buffer);
  // The line end is decided by the format, not by the produced text.
  size_t len = strlen(format);
  if (len >= 2 && !(format[len - 2] == '\r' && format[len - 1] == '\n')) printf("\r\n");
}
