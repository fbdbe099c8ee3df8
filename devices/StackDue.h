// When a field-bus stack of the devices layer (the I/O-board link, the device network) next
// has something to do of its own, so that its priority task can tell the task worker how long
// it may sleep. The answers are conservative: anything this module cannot see through (a
// segmented transfer in progress, a device being released) counts as work now.
#pragma once

#include <cstdint>

#include "com/wComLink.h"
#include "com/wComTransport.h"

// The earliest monotonic ms at which the transport, its queue and its devices need a turn;
// now when they have work at once; UINT64_MAX when they wait for nothing but input.
uint64_t StackDue_Transport(const wComTransport* transport, uint64_t now);
// The same for a byte-stream link that is not connected (its reopen attempt and its statistics
// rollover). A connected link reads and writes on its own terms: the result is then now.
uint64_t StackDue_DisconnectedLink(const wComLink* link, uint64_t now);
