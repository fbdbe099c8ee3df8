// Segmented transfer: a message whose body does not fit one link frame travels in segments. The
// device hands such a message to a segment sender instead of queueing it; the message stays in
// the transport queue in state SEGMENTED, untouched by the transport, until the sender hands it
// back. The sender announces the transfer with a request step, sends the body in chunks that each
// fit one frame and closes with a confirmation; the receiving device keeps a segment receiver per
// transfer, reassembles the body into a message of its own and, on the confirmation, feeds the
// whole message into its transport's receive path as if it had arrived in one piece.
//
// Every step is a SegmentRequest answered by a SegmentResponse; segment.address and segment.size
// tell the step: request (0, T), chunk (read offset + 1, 0), confirmation (1, T).
//
// Lost and repeated frames: the sender moves its read position only when the receiver has
// acknowledged the bytes, so a lost chunk or answer is simply sent again; the receiver answers a
// repeated request step and a repeated confirmation as it answered the first, and keeps a finished
// transfer for its time-out so that a repeat after delivery is recognised and not delivered twice.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "com/ComMessage.h"

struct wComDevice;

enum wComSegmentSender_State : uint32_t {
  wComSegmentSender_State_Initiated = 0,
  wComSegmentSender_State_Request = 1,
  wComSegmentSender_State_Requesting = 2,
  wComSegmentSender_State_Transfer = 3,
  wComSegmentSender_State_Transfering = 4,
  wComSegmentSender_State_Confirm = 5,
  wComSegmentSender_State_Confirming = 6,
  wComSegmentSender_State_Done = 7,
  wComSegmentSender_State_Timeout = 8,
  wComSegmentSender_State_Error = 9,
  wComSegmentSender_State_Remove = 10,
  wComSegmentSender_State_Dispose = 11,
};
#define wComSegmentSender_State_COUNT 12u
extern const char* const wComSegmentSender_State_PRI[wComSegmentSender_State_COUNT];

enum wComSegmentReceiver_State : uint32_t {
  wComSegmentReceiver_State_Initiated = 0,
  wComSegmentReceiver_State_Requested = 1,
  wComSegmentReceiver_State_Receiving = 2,
  wComSegmentReceiver_State_Done = 3,
  wComSegmentReceiver_State_Timeout = 4,
  wComSegmentReceiver_State_Error = 5,
  wComSegmentReceiver_State_Remove = 6,
  wComSegmentReceiver_State_Dispose = 7,
};
#define wComSegmentReceiver_State_COUNT 8u
extern const char* const wComSegmentReceiver_State_PRI[wComSegmentReceiver_State_COUNT];

// Why a request step was refused (deny 1).
enum wComSegmentSender_DeniedReason : uint8_t {
  wComSegmentSender_DeniedReason_NoReason = 0,
  wComSegmentSender_DeniedReason_OutOfMemory = 1,
  wComSegmentSender_DeniedReason_TooLarge = 2,
  wComSegmentSender_DeniedReason_UnSupported = 3,
};
#define wComSegmentSender_DeniedReason_COUNT 4u
extern const char* const wComSegmentSender_DeniedReason_PRI[wComSegmentSender_DeniedReason_COUNT];

// Result codes the receiver answers, per step.
#define wComSegment_RESULT_OK 0
#define wComSegment_REQUEST_BUSY 1         // another transfer with this segment id and source runs
#define wComSegment_REQUEST_EMPTY 2        // the body is empty
#define wComSegment_REQUEST_VERSION 3      // the first byte is not 1
#define wComSegment_REQUEST_TYPE 4         // the type is above 13, or itself a segment type
#define wComSegment_REQUEST_NO_MEMORY 5    // no memory for the message
#define wComSegment_REQUEST_NO_REQUEST 6   // a Response for which no request waits
#define wComSegment_TRANSFER_EMPTY 1       // the body is empty
#define wComSegment_TRANSFER_VERSION 2     // the first byte is not 1
#define wComSegment_TRANSFER_STORE 3       // the chunk does not lie within T, or follows a gap
#define wComSegment_CONFIRM_EMPTY 1        // the body is empty
#define wComSegment_CONFIRM_VERSION 2      // the first byte is not 1
#define wComSegment_CONFIRM_INCOMPLETE 3   // not every one of the T bytes has been written

// Bounds on what a peer may ask of the receiver.
// A document of a megabyte (a configuration, a display) must get through whole; each receiver
// holds at most this much, and a device at most wComSegment_MAX_RECEIVERS of them.
#define wComSegment_MAX_SIZE 2097152u           // larger transfers are refused as TooLarge
// The bodies all receivers of the process reassemble at once; a transfer that would take them
// past it is refused as TooLarge, so that a few peers cannot hold the memory of many.
#define wComSegment_MAX_OPEN_BYTES 4194304u
#define wComSegment_MIN_TIMEOUT_MS 2000u        // the receiver's time-out before a request sets it
// A peer's time-out is clamped to this: the longest a sender of ours asks (twice a 30 s message
// time-out and two seconds) with a little to spare, so a stalled transfer is not kept for minutes.
#define wComSegment_MAX_TIMEOUT_MS 64000u
// What one source may reassemble at once, over its transfers to a device: one transfer at the
// size cap, so that a single peer cannot take the whole budget of open bodies.
#define wComSegment_MAX_SOURCE_BYTES wComSegment_MAX_SIZE
// Progress a transfer must keep: after a grace period (a lost first chunk is sent again within
// it), the written bytes must keep up with this rate from the request on, or the transfer ends.
// A request that does not fit the budget ends the transfers that lag behind the rate (counted
// from their request) once they are older than wComSegment_EVICT_AFTER_MS.
#define wComSegment_MIN_RATE_BYTES_PER_S 1024u
#define wComSegment_PROGRESS_GRACE_MS 10000u
#define wComSegment_EVICT_AFTER_MS 2000u
#define wComSegment_MAX_RECEIVERS 16u           // concurrent receivers per device
// Pauses of the sender after a failed step.
#define wComSegment_RETRY_SHORT_MS 100u
#define wComSegment_RETRY_LONG_MS 1000u
#define wComSegment_REQUEST_BODY 128

struct wComSegmentSender {
  uint8_t outstanding;         // segment messages of this sender still in the transport queue
  wComDevice* device;          // the owning device
  ComValue segmentId;          // unique per transport
  ComMessage* message;         // the carried message, SEGMENTED in the transport queue; not owned
  wComSegmentSender_State state;
  uint64_t holdUntil;          // no step before this time (0: none)
  uint64_t deadline;           // the transfer fails when it is reached; 0 until the first step
  uint8_t answered;            // the carried message's answer or confirmation arrived while segmented
  uint8_t delivered;           // the receiver confirmed the whole body
};

struct wComSegmentReceiver {
  wComDevice* device;          // the owning device
  ComMessage* message;         // the message being reassembled; owned; none until a request is accepted
  wComSegmentReceiver_State state;
  uint64_t deadline;           // the transfer times out when it is reached
  uint32_t timeout;            // renewal interval of deadline: 2000 until the request sets it
  uint32_t written;            // the body bytes written from offset 0 on without a gap
  uint32_t reserved;           // body bytes counted against wComSegment_MAX_OPEN_BYTES
  uint64_t started;            // when the request was accepted (monotonic ms)
};

// Stores device, segment id and message and puts the message into state SEGMENTED. 0; -1 without
// a segment id, device or message.
int wComSegmentSender_Initialize(wComSegmentSender* sender, wComDevice* device, const ComValue* segmentId,
                                 ComMessage* message);
// 0; -1 no memory; -2 initialisation failed (memory freed).
int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                    wComSegmentSender** out);
// One step of the transfer.
// The earliest monotonic time at which wComSegmentSender_Work has a step to make: nowMs when one
// is ready, the hold or the deadline while it waits, UINT64_MAX when only an answer or the
// removal of its message (both seen by the transport) can move it.
uint64_t wComSegmentSender_NextDue(const wComSegmentSender* sender, uint64_t nowMs);
void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t nowMs);
// The callbacks of the three kinds of segment message (user: the sender).
int wComSegmentSender_RequestCallback(void* sender, ComMessage_Event event, ComMessage* request, ComMessage* answer,
                                      uint64_t nowMs);
int wComSegmentSender_TransferCallback(void* sender, ComMessage_Event event, ComMessage* chunk, ComMessage* answer,
                                       uint64_t nowMs);
int wComSegmentSender_ConfirmCallback(void* sender, ComMessage_Event event, ComMessage* confirm, ComMessage* answer,
                                      uint64_t nowMs);
// Removes that user's callbacks from the carried message.
void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* user);
// Notes that the carried message was answered or confirmed while it was segmented: it is handed
// back as answered (REMOVE) instead of waiting for what was already consumed.
void wComSegmentSender_Answered(wComSegmentSender* sender);
// State Dispose. A carried message still held is handed back as ERROR, and the sender's
// callbacks leave the transport queue. Safe on a zeroed record and twice.
void wComSegmentSender_Dispose(wComSegmentSender* sender);
void wComSegmentSender_DisposePtr(wComSegmentSender** sender);

// -1 unless the message is a request step (address 0, size above 0); otherwise state Initiated,
// time-out 2000, no message. 0.
int wComSegmentReceiver_Initialize(wComSegmentReceiver* receiver, wComDevice* device, ComMessage* segment);
// 0; -1 no memory; -2 not a request step (memory freed).
int wComSegmentReceiver_InitializePtr(wComDevice* device, ComMessage* segment, wComSegmentReceiver** out);
// Handles one step and answers it. 1 handled; -2 creating the answer failed; -3 queueing it failed.
int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* segment, uint64_t nowMs);
// Whether the segment belongs to this receiver's transfer: same segment id and source, and the
// receiver holds a message and is not being removed.
bool wComSegmentReceiver_Matches(const wComSegmentReceiver* receiver, const ComMessage* segment);
// Whether a request step announces a new transfer that reuses the segment id and source of this
// finished one (a peer that restarted); the device then retires this receiver.
bool wComSegmentReceiver_IsSuperseded(const wComSegmentReceiver* receiver, const ComMessage* segment);
// Deadline and the final states.
// The earliest monotonic time at which wComSegmentReceiver_Work has a step to make: its deadline,
// or nowMs when it is finishing.
uint64_t wComSegmentReceiver_NextDue(const wComSegmentReceiver* receiver, uint64_t nowMs);
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, uint64_t nowMs);
// How far a transfer that is still being reassembled lags behind wComSegment_MIN_RATE_BYTES_PER_S,
// counted from graceMs after its request: the missing bytes, 0 when it keeps up or is not open.
uint64_t wComSegmentReceiver_Lag(const wComSegmentReceiver* receiver, uint64_t nowMs, uint64_t graceMs);
// Ends an open transfer at once (state Timeout) and gives its bytes back to the budget.
void wComSegmentReceiver_End(wComSegmentReceiver* receiver);
// Removes that user's callbacks from the pending request the receiver feeds, if any.
void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* receiver, void* user);
// Answers a request step with a refusal (result 0, deny 1, the reason) without a receiver.
// 1; -2 / -3 as wComSegmentReceiver_MessageReceived.
int wComSegmentReceiver_Refuse(wComDevice* device, ComMessage* segment, wComSegmentSender_DeniedReason reason);
// The body bytes the receivers of the process are reassembling now.
uint64_t wComSegmentReceiver_OpenBytes(void);
// Frees the message being reassembled. Safe on a zeroed record and twice.
void wComSegmentReceiver_Dispose(wComSegmentReceiver* receiver);
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver);
