// The network layer sits directly above a link. On the way out it takes a message from the
// layer above and writes the network header and then the message body into the frame the link
// offers; on the way in it decodes the header into the received frame's message, serves the
// "UTC" time message itself and hands everything else up. It also answers how large a body may
// be once its header is counted.
//
// Header (big-endian): version 1; presence flags A (bit 0 id, 1 sequence (always), 2 network,
// 3 src, 4 dst, 5 function, 6 channel, 7 method); flags B (bit 0 segment block, 1 highSpeed,
// 2 cryptography block); hops + 1; type; proto; content; the present values in wire form in the
// order id, sequence, network, src, dst, function, channel, method; the segment block (segment.id,
// address, size); the cryptography block (a byte 1 and the bits RSA_Signed, RSA_Encrypted,
// AES_Encrypted); then the body.
//
// Only a layer initialised with acceptUTC set lets "UTC" messages set the wall clock: the one
// under the cloud connection. Everywhere else they are logged and dropped. Every line about a
// "UTC" message goes through one per-site log limit. Once the clock has been set, a far move
// waits for network time (wComNetwork_UTC_CONFIRM_MS).
#pragma once

#include <cstdint>

#include "com/ComMessage.h"
#include "com/ComMessage_Func.h"

#define wComNetwork_VERSION 1u
#define wComNetwork_FIXED_HEADER 7u

// wComNetwork_BuildMessage results.
#define wComNetwork_BUILD_ID -1              // id did not fit
#define wComNetwork_BUILD_SEQUENCE -2        // sequence did not fit
#define wComNetwork_BUILD_NETWORK -3         // network did not fit
#define wComNetwork_BUILD_FUNCTION -4        // function did not fit
#define wComNetwork_BUILD_CHANNEL -5         // channel did not fit
#define wComNetwork_BUILD_SRC -6             // src did not fit
#define wComNetwork_BUILD_DST -7             // dst did not fit
#define wComNetwork_BUILD_METHOD -8          // method did not fit
#define wComNetwork_BUILD_SEGMENT_ID -9      // segment.id did not fit
#define wComNetwork_BUILD_SEGMENT_ADDRESS -10
#define wComNetwork_BUILD_SEGMENT_SIZE -11
#define wComNetwork_BUILD_CRYPTO_MARKER -12  // the cryptography marker byte did not fit
#define wComNetwork_BUILD_CRYPTO_BITS -13    // the cryptography bits did not fit
#define wComNetwork_BUILD_BODY -14           // the body did not fit (logged)
#define wComNetwork_BUILD_TYPE -15           // type above 13 (nothing written)
#define wComNetwork_BUILD_PROTO -16          // proto above 8 (nothing written)
#define wComNetwork_BUILD_CONTENT -17        // content above 2 (nothing written)
#define wComNetwork_BUILD_FIXED -18          // the seven fixed header bytes did not fit

// wComNetwork_MessageReceived results for a malformed header (each logged once).
#define wComNetwork_RX_FLAGS -1           // flags missing
#define wComNetwork_RX_FIXED -2           // hops, type, proto or content missing
#define wComNetwork_RX_CONTENT -3         // content above 2
#define wComNetwork_RX_ID -4              // id flagged but unreadable
#define wComNetwork_RX_SEQUENCE -5        // sequence unreadable
#define wComNetwork_RX_NETWORK -6         // network flagged but unreadable
#define wComNetwork_RX_SRC -7             // src flagged but unreadable
#define wComNetwork_RX_DST -8             // dst flagged but unreadable
#define wComNetwork_RX_FUNCTION -9        // function flagged but unreadable
#define wComNetwork_RX_CHANNEL -10        // channel flagged but unreadable
#define wComNetwork_RX_METHOD -11         // method flagged but unreadable
#define wComNetwork_RX_SEGMENT_ID -12
#define wComNetwork_RX_SEGMENT_ADDRESS -13
#define wComNetwork_RX_SEGMENT_SIZE -14
#define wComNetwork_RX_CRYPTO_MISSING -15  // cryptography marker missing
#define wComNetwork_RX_CRYPTO_MARKER -16   // cryptography marker not 1
#define wComNetwork_RX_CRYPTO_BITS_MISSING -17
#define wComNetwork_RX_CRYPTO_BITS -18     // cryptography bits above 7
#define wComNetwork_RX_TYPE -19            // type above 13
#define wComNetwork_RX_PROTO -20           // proto above 8

// Wall-clock instants a "UTC" message may carry as a double (2000-01-01 to 2100-01-01, ms).
#define wComNetwork_UTC_MIN_MS 946684800000.0
#define wComNetwork_UTC_MAX_MS 4102444800000.0
// The earliest time a "UTC" message may set: the later of 2000-01-01 and the day this build
// was made (a clock before it is plainly wrong).
uint64_t wComNetwork_UTC_EarliestMs(void);
// Once the SNTP client has a time, a "UTC" message further from it than this is not applied.
#define wComNetwork_UTC_MAX_SNTP_DIFFERENCE_MS 4000u
// Unless the wall clock is plainly unset (before the build's day) and no message set it yet, a
// "UTC" message that moves the clock further than this from the last confirmed setting (one
// network time agreed with, or the first setting of an unset clock; without either, the clock
// as this run first found it), moved on by the monotonic clock since, is applied only when the
// SNTP client, asked at once, answers a time within wComNetwork_UTC_MAX_SNTP_DIFFERENCE_MS of
// it (the claim moved on by the time the answer took). Smaller moves are applied without
// moving that reference, so repeated steps just under the bound cannot add up. Claims that
// come while the query runs replace the one waiting; without an answer, or when no query can
// be started, nothing is applied.
#define wComNetwork_UTC_CONFIRM_MS 600000u
// Forgets whether a "UTC" message was applied and any claim waiting for network time (tests).
void wComNetwork_UTC_ForgetState(void);

struct wComNetwork {
  ComMessage_FuncOut funcOut;  // the layer above: next, received
  ComMessage_FuncIn funcIn;    // the link below: getMaxSize
  uint8_t debug;               // 3: print every message sent but Service messages; 4: those too
  uint8_t acceptUTC;           // "UTC" messages may set the wall clock
  ComMessage upper;            // the message offered to the layer above when the link may send
  uint8_t upperArea[ComMessage_MAX_SIZE];
};

// Clears both hook records, debug level 0, stores acceptUTC. 0; -1 without a layer.
int wComNetwork_Initialize(wComNetwork* layer, uint8_t acceptUTC = 0);
// Allocates and initialises. Results: 0; -1 no memory or no out pointer; -2 initialise failed.
int wComNetwork_InitializePtr(wComNetwork** out, uint8_t acceptUTC = 0);
// Header bytes this message needs; an empty sequence of the message is first set to UI64 0.
uint32_t wComNetwork_GetHeaderSize(ComMessage* message);
// getMaxSize hook: the lower layer's answer (500 when funcIn is empty) minus the header size,
// never below 0. The message's header fields must already be set.
uint32_t wComNetwork_GetMaxSize(void* layer, ComMessage* message);
// Copies the upper message's header into the lower one and appends header and body to the
// lower body. 0 or a wComNetwork_BUILD_ code.
int wComNetwork_BuildMessage(wComNetwork* layer, ComMessage* lower, ComMessage* upper);
// next hook of the link: 1 when a message was written into the lower message, else 0.
int wComNetwork_NextMessage(void* layer, ComMessage* lower, uint64_t nowMs);
// received hook of the link: decodes the header from the body's read position, serves "UTC",
// hands everything else up. 1 taken; 0 not taken (also for a version byte of 0 or none);
// a negative wComNetwork_RX_ code for a malformed header.
int wComNetwork_MessageReceived(void* layer, ComMessage* message, uint64_t nowMs);
// Nothing to release.
void wComNetwork_Dispose(wComNetwork* layer);
// Frees the layer and sets *layer to none; a null address or pointer is ignored.
void wComNetwork_DisposePtr(wComNetwork** layer);
