// The console logger. Every line starts with the UTC time "%Y-%m-%d %H:%M:%S: " and is
// completed with CR LF when the format does not already end in "\r\n". Text from outside
// goes in as a "%s" argument, never as the format.
#pragma once

#include <cstddef>

#define WRINTF_BUFFER_SIZE 2048

extern char g_wrintf_buffer[WRINTF_BUFFER_SIZE];

void wrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
