// The carrier function set behind every byte-stream link: a context (a TCP client, a serial
// port, ...) with its Connect, Read, Write, Poll and Disconnect operations. A link copies the set
// and calls only these functions, so it works the same over any byte stream.
#pragma once

#include <cstdint>

// Results of one Connect step; any other value counts as an error.
enum ComCarrier_State : int {
  ComCarrier_State_Connected = 0,
  ComCarrier_State_Failed = 1,
  ComCarrier_State_Pending = 2,
  ComCarrier_State_Error = 3,
};

// One connection step: a ComCarrier_State value.
typedef int (*ComCarrier_ConnectFunc)(void* context);
// Reads what is waiting, at most capacity bytes: a positive byte count, 0 or negative for nothing.
typedef int (*ComCarrier_ReadFunc)(void* context, uint8_t* buffer, uint32_t capacity);
// Writes what the carrier accepts now: the count written, below 1 when nothing was written.
typedef int (*ComCarrier_WriteFunc)(void* context, const uint8_t* bytes, uint32_t count);
// Copied with the set, never called.
typedef int (*ComCarrier_ReservedFunc)(void* context);
// Called after every step of the link.
typedef void (*ComCarrier_PollFunc)(void* context, uint64_t nowMs);
// Closes the connection; the result is ignored.
typedef int (*ComCarrier_DisconnectFunc)(void* context);
// 0 while the connection may still carry bytes; non-zero once the carrier knows it is closed by
// the peer or failed (a read that returns nothing cannot say so), so the link reconnects at once
// instead of waiting for its watchdog.
typedef int (*ComCarrier_DeadFunc)(void* context);
// What the last failure of the carrier was, in words ("Connection refused", "closed by the
// peer", the name lookup's cause, ...); "" or none when it cannot tell.
typedef const char* (*ComCarrier_CauseFunc)(void* context);

struct ComCarrier {
  void* context;
  ComCarrier_ConnectFunc Connect;  // missing: the carrier is connected from the start
  ComCarrier_ReadFunc Read;
  ComCarrier_WriteFunc Write;
  ComCarrier_ReservedFunc Reserved;
  ComCarrier_PollFunc Poll;  // optional
  ComCarrier_DisconnectFunc Disconnect;
  ComCarrier_DeadFunc Dead;  // optional: missing means the carrier cannot tell
  ComCarrier_CauseFunc Cause;  // optional
};
