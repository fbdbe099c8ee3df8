// Layer chaining. The protocol layers (links, network layer, bridge interfaces, transport,
// devices, sessions) know nothing of each other's types: each holds a ComMessage_FuncOut that
// reaches the layer above it and a ComMessage_FuncIn that reaches the layer below it, and the
// owner of a stack plugs each layer's functions into its neighbours' records.
//
// The contract every layer keeps:
//  - Sending is pulled. Only the lowest layer decides when something may go out; it offers an
//    empty message whose body wraps its own frame storage to `next`. A layer answers 1 only when
//    the offered message now holds a complete message, and keeps no reference to it afterwards.
//  - Receiving is pushed. The lowest layer builds a message over one received frame and calls
//    `received`; each layer decodes its own part, moves the body's read position past it and
//    calls the layer above. The whole climb runs inside one call; a layer that keeps the message
//    copies it.
//  - A hook that is not set behaves as "nothing to send" / "not taken" (result 0).
//  - Size is asked downwards: `getMaxSize` answers the largest body the layers below can carry
//    for this message; each layer subtracts its own header; an empty record answers 500.
//  - Every hook receives the monotonic time of the worker round in milliseconds.
#pragma once

#include <cstdint>

struct ComMessage;

// Fills the offered message with the upper layer's next outgoing message: 1 filled, else nothing.
typedef int (*ComMessage_NextFunc)(void* context, ComMessage* offered, uint64_t nowMs);
// Hands a received message up: 1 taken, anything else not taken.
typedef int (*ComMessage_ReceivedFunc)(void* context, ComMessage* message, uint64_t nowMs);
// The largest body, in bytes, that the layers below can carry for this message.
typedef uint32_t (*ComMessage_GetMaxSizeFunc)(void* context, ComMessage* message);

// Body limit answered when nothing below answers.
#define ComMessage_FuncIn_DEFAULT_MAX_SIZE 500u

// Upward hooks.
struct ComMessage_FuncOut {
  uintptr_t reserved;  // zero; not used by the chaining
  void* context;       // the upper layer's object, first argument of both hooks
  ComMessage_NextFunc next;
  ComMessage_ReceivedFunc received;
  void* extra;  // free slot carried with the hooks (a session's JSON handler: wComSession_SetJSONHandler)
};

// Downward hook.
struct ComMessage_FuncIn {
  uintptr_t reserved;  // zero; not used by the chaining
  void* context;       // the lower layer's object
  ComMessage_GetMaxSizeFunc getMaxSize;
};

// Stores the four values; the reserved word is left unchanged.
void ComMessage_FuncOut_Set(ComMessage_FuncOut* funcOut, void* context, ComMessage_NextFunc next,
                            ComMessage_ReceivedFunc received, void* extra);
// Sets the whole record to zero.
void ComMessage_FuncOut_Clear(ComMessage_FuncOut* funcOut);
// Stores the two values; the reserved word is left unchanged.
void ComMessage_FuncIn_Set(ComMessage_FuncIn* funcIn, void* context, ComMessage_GetMaxSizeFunc getMaxSize);
// Sets the whole record to zero.
void ComMessage_FuncIn_Clear(ComMessage_FuncIn* funcIn);

// Calls of the hooks with the contract's answers for an empty record.
// 1 when the upper layer filled the offered message; 0 without a `next` hook or when it did not.
int ComMessage_FuncOut_Next(const ComMessage_FuncOut* funcOut, ComMessage* offered, uint64_t nowMs);
// 1 when the upper layer took the message; 0 without a `received` hook or when it did not.
int ComMessage_FuncOut_Received(const ComMessage_FuncOut* funcOut, ComMessage* message, uint64_t nowMs);
// The lower layer's answer; ComMessage_FuncIn_DEFAULT_MAX_SIZE without a `getMaxSize` hook.
uint32_t ComMessage_FuncIn_GetMaxSize(const ComMessage_FuncIn* funcIn, ComMessage* message);
