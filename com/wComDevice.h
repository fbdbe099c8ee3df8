// A device is one addressable endpoint on a transport: it has an id (the source of everything it
// sends and the destination it answers to), belongs to a network, holds the key pair it signs
// with, and carries sessions and the state of segmented transfers. Received messages that the
// transport offers to the device are routed here: the device answers its own services
// "Discover" and "Sign", hands the steps of an incoming segmented transfer to a segment
// receiver, and passes everything else to the first session whose function and channel match.
// Outgoing messages are created through the device, which stamps its id and network into them
// (and the protocol WCOM), and a body too large for one frame goes out as a segmented transfer.
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "com/ComMessage.h"
#include "com/ComMessage_Func.h"

struct wComTransport;
struct wComSession;
struct wComSegmentSender;
struct wComSegmentReceiver;
struct ComPrivateKey;
struct ComPublicKey;

// Answers of the device services.
#define wComDevice_SERVICE_TIMEOUT_MS 1000u
#define wComDevice_DISCOVER_VERSION 1u
#define wComDevice_DISCOVER_RESERVED 16u  // zero bytes after the version
#define wComDevice_SIGN_VERSION 1u
// Longest challenge "Sign" signs; longer ones are answered wComDevice_SIGN_CANNOT_SIGN.
#define wComDevice_SIGN_MAX_CHALLENGE 64u
// "Sign" status bytes.
#define wComDevice_SIGN_OK 0u
#define wComDevice_SIGN_TOO_LONG 252u    // the signature does not fit a length byte
#define wComDevice_SIGN_CANNOT_SIGN 253u
#define wComDevice_SIGN_LOCKED 254u      // the private key cannot be unlocked
#define wComDevice_SIGN_NO_KEY 255u      // the device has no private key
// Sessions are worked at most this often.
#define wComDevice_SESSION_TURN_MS 100u
// What the transport's frame loses to segment bookkeeping.
#define wComDevice_SEGMENT_OVERHEAD 12u

// wComDevice_SendMessage results.
#define wComDevice_SEND_NO_TRANSPORT -2
#define wComDevice_SEND_NOT_INIT 1
#define wComDevice_SEND_SEGMENT_NO_ID 2         // needs segmenting, the device has no id
#define wComDevice_SEND_SEGMENT_BROADCAST 3     // needs segmenting, no destination
#define wComDevice_SEND_SEGMENT_FAILED -1       // the segment sender could not be created
#define wComDevice_SEND_TRANSPORT_FAILED -3

struct wComDevice {
  uint8_t disposed;           // set by wComDevice_Dispose; the transport releases the device on its next Work
  wComTransport* transport;   // without it nothing can be created or sent
  ComValue network;           // stamped into every message created; filters received messages
  ComValue id;                // stamped as src into everything sent
  ComMessage_FuncOut funcOut;  // the owner's hooks: next before the sessions, received for what no session takes
  LinkedList sessions;        // wComSession*, in creation order
  LinkedListNode* sessionCursor;  // where the round robin over sessions continues; none: the owner hook's turn
  uint64_t nextSessionTurn;   // sessions are worked when this time is reached
  LinkedList receivingSegments;  // wComSegmentReceiver*
  LinkedList sendingSegments;    // wComSegmentSender*
  ComPrivateKey* privateKey;  // may be empty; not owned (wComDevice_SetKey)
  ComPublicKey* publicKey;    // may be empty; not owned
  ComPrivateKey* ownPrivateKey;  // the records Initialize loaded for a UUID id, owned (released by Cleanup)
  ComPublicKey* ownPublicKey;
  uint32_t workRound;         // counts session walks (see wComDevice_Work)
};

// Fills the record: the given id or a new random UUID, the given network or NONE, empty hooks
// and lists. For a UUID id the key records of that id are loaded from its key files
// (ComPrivateKey_InitializePtr, ComPublicKey_InitializePtr, each result logged) and set as the
// device's keys; a record that holds no key is released, so an id without key files has no keys.
// The loaded records belong to the device (wComDevice_Cleanup releases them) and stay loaded
// when wComDevice_SetKey sets others. 0; -1 without a device.
int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* id, const ComValue* network);
// Allocates and initialises. 0; -1 no memory or no out pointer; -2 initialise failed.
int wComDevice_InitializePtr(wComTransport* transport, const ComValue* id, const ComValue* network, wComDevice** out);
// Stores both key pointers (not owned).
void wComDevice_SetKey(wComDevice* device, ComPrivateKey* privateKey, ComPublicKey* publicKey);
// Stores the network id and makes every session send its "CF" on its next turn.
void wComDevice_SetNetworkID(wComDevice* device, const ComValue* network);

// Creates a session (wComSession_InitializePtr) and appends it. Results: 0; -1 the session was
// not created; -2 it could not be appended (session disposed).
int wComDevice_CreateSession(wComDevice* device, const char* name, const ComValue* function, const ComValue* channel,
                             const ComValue* remote, wComSession** out);
// 0 and the first session whose name text equals name (when given) and whose function, channel
// and remote equal the given values (none counts as NONE); else 1.
int wComDevice_GetSession(wComDevice* device, const char* name, const ComValue* function, const ComValue* channel,
                          const ComValue* remote, wComSession** out);
// Logs "wComDevice_RemoveSession(%p)", unlinks the session and resets the session cursor.
void wComDevice_RemoveSession(wComDevice* device, wComSession* session);
// Logs "wComDevice_DestroySession(%p)" and disposes the session: it leaves this device and its
// parent's children, and its callbacks leave every queued message.
void wComDevice_DestroySession(wComDevice* device, wComSession* session);

// Creates a message in the transport with proto WCOM, src the device id, network the device's.
// *out is null on failure. Results: 0; -2 no transport; -1 not created (also a full queue).
int wComDevice_CreateMessage(wComDevice* device, ComMessage_Type type, int32_t bodySize, ComMessage** out);
// The answer to a received request, stamped WCOM so that the peer confirms it.
// Results: wComTransport_CreateReponseMessage's; -2 also without a transport.
int wComDevice_CreateResponseMessage(wComDevice* device, int32_t bodySize, ComMessage* request, ComMessage** out);
// Sends through the transport, or as a segmented transfer when the body exceeds the
// transport's maximum size minus 12: wComDevice_SEND_ results, 0 on success.
int wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeoutMs, int32_t retries);
// wComTransport_DestroyMessage when there is a transport.
void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message);
// Removes that user's callbacks from the messages of the segment transfers and of the
// transport's queue.
void wComDevice_RemoveCallbacks(wComDevice* device, void* user);

// The transport's question for the next message: 1 when the offered message was filled.
int wComDevice_NextMessage(wComDevice* device, ComMessage* offered, uint64_t nowMs);
// Routing of a received message: 1 when a session took it; 0 or the owner hook's result.
int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t nowMs);
// Sessions (every 100 ms) and segment transfers.
void wComDevice_Work(wComDevice* device, uint64_t nowMs);
// The earliest monotonic time at which wComDevice_Work has something to do: the next session
// turn at which a session is due, or a segment transfer's next step; nowMs when overdue.
uint64_t wComDevice_NextDue(const wComDevice* device, uint64_t nowMs);

// Segment transfers. Results: 0; -1 not created; -2 not appended or no transport.
int wComDevice_CreateReceiverSegment(wComDevice* device, ComMessage* message, wComSegmentReceiver** out);
// 0 and the receiving transfer with the message's segment.id and src; else 1.
int wComDevice_GetReceiverSegment(wComDevice* device, ComMessage* message, wComSegmentReceiver** out);
int wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                   wComSegmentSender** out);
// 0 and the sending transfer with that segment id; else 1.
int wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentId, wComSegmentSender** out);
// Tells the sender that carries this message that its answer or confirmation arrived while it
// was segmented (the transport calls it). 0; 1 when no sender of this device carries it.
int wComDevice_SegmentAnswered(wComDevice* device, ComMessage* message);

// Sets the disposed flag; the transport releases the device on its next Work.
void wComDevice_Dispose(wComDevice* device);
// Logs "wComDevice_Dispose(%p): %s" with the id's text; detaches every session (its device
// pointer set to none; the session is left to its owner), empties the session list, disposes
// the segment transfers, clears the disposed flag. Safe twice.
void wComDevice_Cleanup(wComDevice* device);
// Cleans up, frees and sets *device to none; a null address or pointer is ignored.
void wComDevice_DisposePtr(wComDevice** device);
