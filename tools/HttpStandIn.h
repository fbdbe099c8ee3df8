// What the HTTP stand-ins share: serve one request after another on the port until SIGINT or
// SIGTERM, announcing "listening on port N" once the listener stands (tests read the port from
// that line).
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "com/SimpleHTTPServer.h"

namespace HttpStandIn {

inline volatile sig_atomic_t g_stop = 0;
inline void OnSignal(int) { g_stop = 1; }

// The exit status: 0 after a signal, 1 when the server cannot listen.
inline int Serve(const char* program, const SimpleHTTPServer_Config& config, uint16_t port) {
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  SimpleHTTPServer* server = nullptr;
  int r = SimpleHTTPServer_InitializePtr(&config, &server);
  if (r != 0 || SimpleHTTPServer_Listen(server, port) != 0) {
    fprintf(stderr, "%s: cannot listen (%d)\n", program, r);
    SimpleHTTPServer_DisposePtr(&server);
    return 1;
  }
  printf("listening on port %u\n", (unsigned)SimpleHTTPServer_Port(server));
  while (!g_stop) {
    SimpleHTTPServer_Work(server);
    usleep(1000);
  }
  SimpleHTTPServer_DisposePtr(&server);
  return 0;
}

}  // namespace HttpStandIn
