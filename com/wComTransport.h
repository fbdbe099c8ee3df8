// The transport: the only place where outgoing messages are queued. Every message a device or a
// session sends is created in a transport's queue and given a message id; it goes out when the
// layer below asks for the next message, is retransmitted on a schedule spread over its
// timeout, is matched with its answer or confirmation, and is finally reported to its sender
// through the message's callbacks and freed here. Received messages are split here too: answers
// and confirmations are matched against the queue, everything else is offered to the
// transport's devices by network and destination. Answers of our own protocol (proto WCOM) are
// confirmed automatically. There is one transport per stack.
//
// Every sent message ends with exactly one outcome event (RESPONSE, CONFIRMED, TIMEOUT, DONE or
// ERROR; a one-way message without retries ends with its transmission) and then REMOVED, just
// before it is freed. Users never free a queued message: they give it up with
// wComTransport_DestroyMessage and the next Work frees it.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "com/ComMessage.h"
#include "com/ComMessage_Func.h"

struct wComDevice;

// Most messages a queue holds.
#define wComTransport_QUEUE_LIMIT 256
// Most messages a device makes on its own (reports, requests, keep-alives) that a queue holds:
// the last quarter stays for answers to the peers' requests.
#define wComTransport_OWN_LIMIT (wComTransport_QUEUE_LIMIT / 4 * 3)
// Timeouts below this are raised to it.
#define wComTransport_MIN_TIMEOUT_MS 100u
// Body limit answered when nothing below answers.
#define wComTransport_DEFAULT_MAX_SIZE 500u
// Timeout of the confirmations the transport sends by itself.
#define wComTransport_CONFIRM_TIMEOUT_MS 1000u

// wComTransport_CreateMessage / wComTransport_CreateReponseMessage results.
#define wComTransport_CREATE_QUEUE_FULL 1     // 256 messages are queued (positive: test != 0)
#define wComTransport_CREATE_NO_MEMORY -1     // the message could not be allocated
#define wComTransport_CREATE_NOT_REQUEST -2   // CreateReponseMessage: not a request type
#define wComTransport_CREATE_NOT_APPENDED -2  // CreateMessage: the queue could not take it
#define wComTransport_CREATE_RESPONSE_NOT_APPENDED -3

// wComTransport_MessageReceived results.
#define wComTransport_RX_TAKEN 1
#define wComTransport_RX_NOT_TAKEN 0
#define wComTransport_RX_NOBODY -3  // delivered to nobody, or a confirmation could not be created

struct wComTransport {
  ComMessage_FuncOut funcOut;  // the layer above: next when nothing is due, received for what no device takes
  ComMessage_FuncIn funcIn;    // the layer below: getMaxSize
  LinkedList queue;            // ComMessage*, in creation order (retransmissions move to the end); owned
  int32_t queueLimit;          // 256
  uint16_t messageId;          // next message id; wraps
  ComValue segmentId;          // UI16: last segment id handed out
  LinkedList devices;          // wComDevice*, owned
  LinkedListNode* deviceCursor;  // where the round robin over devices continues; none: the upper hook's turn
  double timeValue;            // last time seen in a "UTC" message; read by nothing
  ComMessage offer;            // the message offered to the upper hook and the devices
  uint8_t offerArea[wComTransport_DEFAULT_MAX_SIZE];
};

// Logs "wComTransport_Initialize: %p"; limit 256, counters 0, empty hooks, queue and devices. 0;
// -1 without a transport.
int wComTransport_Initialize(wComTransport* transport);
// Allocates and initialises. 0; -1 no memory or no out pointer; -2 initialise failed.
int wComTransport_InitializePtr(wComTransport** out);
// The getMaxSize hook of funcIn when set, else 500.
uint32_t wComTransport_GetMaxSize(wComTransport* transport, ComMessage* message);
// The message id counter's value; the counter is then incremented (it wraps).
uint16_t wComTransport_GetNextMessageID(wComTransport* transport);
// Increments the segment id counter and copies it out: the first id is UI16 1.
void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out);

// Creates a message in the queue (state INIT, id UI16 of the next message id). bodySize as
// ComMessage_Initialize. *out is null on every failure.
// Such messages may fill three quarters of the queue limit at most (segment steps excepted:
// each carries a message already queued, one step at a time), so that a device flooding its
// reports still answers the peers' requests.
// Results: 0; 1 the queue holds 256 or more messages, or 192 that are not answers and the
// message is no segment step; -1 no memory; -2 it could not be appended (logs "FAILED 1!").
int wComTransport_CreateMessage(wComTransport* transport, ComMessage_Type type, int32_t bodySize, ComMessage** out);
// Creates the answer to a received request: Response for Request, SegmentResponse for
// SegmentRequest, ServiceResponse for ServiceRequest, with id, sequence, network, function,
// channel, method and the segment fields of the request and src/dst swapped; no new message id.
// *out is null on every failure.
// Answers may fill three quarters of the queue limit at most, so the device's own requests
// always find room.
// Results: 0; -2 not a request type; 1 queue full, or the answers' share of it is (logs
// "Transport queue is full!", limited per second); -1 no memory;
// -3 it could not be appended (logs "FAILED 2!").
int wComTransport_CreateReponseMessage(wComTransport* transport, int32_t bodySize, ComMessage* request,
                                       ComMessage** out);
// Schedules a created message: a timeout below 100 ms becomes 100, retries of 1 or less become
// 0; time = now, nextRetry = time + timeout / retries when retries > 0; state ENQUEUED.
// Results: 0; 1 the message is not in state INIT; -1 no message.
int wComTransport_SendMessage(wComTransport* transport, ComMessage* message, uint64_t timeoutMs, int32_t retries);
// State REMOVE: the next Work reports REMOVED and frees it.
void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message);
// 0 and the queued message this answer or confirmation belongs to; 1 when there is none.
int wComTransport_GetRequestMessage(wComTransport* transport, ComMessage* answer, ComMessage** out);
// Removes that user's callbacks from every queued message.
void wComTransport_RemoveCallbacks(wComTransport* transport, void* user);

// The next hook for the layer below: 1 when the offered message was filled, else 0.
int wComTransport_NextMessage(void* transport, ComMessage* offered, uint64_t nowMs);
// The received hook for the layer below: wComTransport_RX_ results.
int wComTransport_MessageReceived(void* transport, ComMessage* message, uint64_t nowMs);
// Retransmission, expiry and freeing of queued messages; then the work of the devices.
void wComTransport_Work(wComTransport* transport, uint64_t nowMs);
// The earliest monotonic time at which the transport has something to do: nowMs while a message
// is to be freed, or waits to be handed below and belowTakes is 1 (the layer below takes messages
// now; with 0, a line that is down, such a message counts by its expiry); else the next
// retransmission or expiry, or the next step of a device. UINT64_MAX when nothing is pending.
// Whoever runs the transport declares it to the task worker, so that an idle stack sleeps until
// then.
uint64_t wComTransport_NextDue(const wComTransport* transport, uint64_t nowMs, uint8_t belowTakes);

// Creates a device (id and network may be none: a random UUID id, no network) and appends it.
// Logs "wComTransport_CreateDevice: %p > %p". Results: 0; -1 creation failed; -2 it could not
// be appended (device released).
int wComTransport_CreateDevice(wComTransport* transport, const ComValue* id, const ComValue* network,
                               wComDevice** out);
// Logs "wComTransport_RemoveDevice: %p > %p", marks the device disposed and sets *device to
// none; the next Work releases it.
void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device);
// 0 and the device with that id and network id; 1 when there is none.
int wComTransport_GetDevice(wComTransport* transport, const ComValue* id, const ComValue* network, wComDevice** out);
// Creates a message of the source's type and stored size and copies the source into it, id
// included. 0; -1.
int wComTransport_CopyMessage(wComTransport* transport, ComMessage* source, ComMessage** out);

// Logs "wComTransport_Dispose: %p"; cleans up and releases every device and frees every queued
// message without events. Safe on a zeroed record and twice.
void wComTransport_Dispose(wComTransport* transport);
// Disposes, frees and sets *transport to none; a null address or pointer is ignored.
void wComTransport_DisposePtr(wComTransport** transport);
