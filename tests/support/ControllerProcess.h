// Tests that run the controller as a process need what the controller itself needs to start:
// the hardware address of a default-route interface. On a machine without one they skip.
#pragma once

#include <cstdint>

#include "core/Identity.h"

inline bool ControllerHasIdentity() {
  uint8_t mac[6];
  return get_mac_default_route(mac) == 0;
}

#define SKIP_WITHOUT_CONTROLLER_IDENTITY()                                   \
  do {                                                                       \
    if (!ControllerHasIdentity()) GTEST_SKIP() << "no default-route interface with a hardware address"; \
  } while (0)
