// The shared text buffer of the controller. Hex and digest texts, value texts, JSON path
// segments and log lines are produced into it; the next producer overwrites what it held, so a
// caller that needs a text after another call copies it first. Single-threaded use only.
#pragma once

#define STRING_BUFFER_SIZE 4096

extern char g_StringBuffer[STRING_BUFFER_SIZE];
