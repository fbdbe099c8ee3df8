// The message record that every protocol layer hands to the next: links fill it from frames,
// the network layer decodes its header into it, the transport queues it and matches answers
// against it, devices and sessions address, sign and encrypt it, and the sender learns the
// outcome through the callbacks stored in it. The record owns its body storage and nothing
// else; callback user pointers belong to whoever set them.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"

// Largest body a link frame carries.
#define ComMessage_MAX_SIZE 500u
// Longest method name.
#define ComMessage_METHOD_MAX 128u
// Callback slots per message.
#define ComMessage_CALLBACKS 4

enum ComMessage_Type : uint32_t {
  ComMessage_Type_NONE = 0,
  ComMessage_Type_Service = 1,                 // one-way service message ("UTC")
  ComMessage_Type_ServiceRequest = 2,          // answered by ServiceResponse
  ComMessage_Type_ServiceResponse = 3,         // confirmed by ConfirmServiceResponse
  ComMessage_Type_ConfirmServiceResponse = 4,
  ComMessage_Type_UnAck = 5,                   // one-way, no acknowledgement
  ComMessage_Type_Ack = 6,                     // one-way, expects a ConfirmAck
  ComMessage_Type_ConfirmAck = 7,
  ComMessage_Type_Request = 8,                 // answered by Response
  ComMessage_Type_Response = 9,                // confirmed by ConfirmResponse
  ComMessage_Type_ConfirmResponse = 10,
  ComMessage_Type_SegmentRequest = 11,         // step of a segmented transfer
  ComMessage_Type_SegmentResponse = 12,        // confirmed by ConfirmSegmentResponse
  ComMessage_Type_ConfirmSegmentResponse = 13,
};
#define ComMessage_Type_COUNT 14u

enum ComMessage_State : uint32_t {
  ComMessage_State_INIT = 0,       // created, not yet sent
  ComMessage_State_ENQUEUED = 1,   // due for transmission
  ComMessage_State_WAITING = 2,    // sent; waiting for its answer or its next retransmission
  ComMessage_State_DEQUEUED = 3,
  ComMessage_State_SEGMENTED = 4,  // owned by a segment sender
  ComMessage_State_TIMEOUT = 5,
  ComMessage_State_REMOVE = 6,     // to be freed on the transport's next turn
  ComMessage_State_ERROR = 7,      // failed; reported and removed
  ComMessage_State_RECEIVED = 8,   // built from a received frame
};
#define ComMessage_State_COUNT 9u

enum ComMessage_Event : uint32_t {
  ComMessage_Event_SENDING = 0,
  ComMessage_Event_SENT = 1,
  ComMessage_Event_RESENT = 2,
  ComMessage_Event_SEGMENTED = 3,
  ComMessage_Event_REQUESTING = 4,
  ComMessage_Event_TRANSFERING = 5,
  ComMessage_Event_RESPONSE = 6,
  ComMessage_Event_SEGMENTEDRESPONSE = 7,
  ComMessage_Event_CONFIRMED = 8,
  ComMessage_Event_DONE = 9,
  ComMessage_Event_TIMEOUT = 10,
  ComMessage_Event_ERROR = 11,
  ComMessage_Event_REMOVED = 12,
  ComMessage_Event_CHUNK_START = 13,
  ComMessage_Event_CHUNK_NEXT = 14,
  ComMessage_Event_CHUNK_SENT = 15,
  ComMessage_Event_CHUNK_END = 16,
  ComMessage_Event_DECRYPTION_ERROR = 17,
};
#define ComMessage_Event_COUNT 18u

enum ComMessage_ProtoType : uint32_t {
  ComMessage_ProtoType_NONE = 0,
  ComMessage_ProtoType_WCOM = 1,  // the only family the stack sets
  ComMessage_ProtoType_BACNET = 2,
  ComMessage_ProtoType_MODBUS = 3,
  ComMessage_ProtoType_LONWORKS = 4,
  ComMessage_ProtoType_MBUS = 5,
  ComMessage_ProtoType_SHELLY = 6,
  ComMessage_ProtoType_QUMBIX = 7,
  ComMessage_ProtoType_NIMBLE = 8,
};
#define ComMessage_ProtoType_COUNT 9u

enum ComMessage_Content : uint32_t {
  ComMessage_Content_RAW = 0,
  ComMessage_Content_STRING = 1,
  ComMessage_Content_JSON = 2,
};
#define ComMessage_Content_COUNT 3u

// Name tables, index = value. Look names up through the _ToString functions, which are bounded.
extern const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT];
extern const char* const ComMessage_State_PRI[ComMessage_State_COUNT];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT];

// Text given for a value outside a name table.
#define ComMessage_UNKNOWN_NAME "UNKNOWN"
const char* ComMessage_Type_ToString(uint32_t type);
const char* ComMessage_State_ToString(uint32_t state);
const char* ComMessage_Event_ToString(uint32_t event);
const char* ComMessage_ProtoType_ToString(uint32_t proto);
const char* ComMessage_Content_ToString(uint32_t content);

struct ComMessage;

// An event receiver: (user pointer, event, the message, the other message involved or none, now).
// The other message is the received answer or confirmation for RESPONSE and CONFIRMED.
typedef int (*ComMessage_Callback)(void* user, ComMessage_Event event, ComMessage* message, ComMessage* other,
                                   uint64_t nowMs);
// What a callback answers for RESPONSE; the transport acts on these, any other value (0 among
// them) lets an addressed request end with its answer.
#define ComMessage_CALLBACK_ENOUGH 1      // a broadcast request has all the answers it wants: remove it
#define ComMessage_CALLBACK_KEEP 2        // an addressed request stays as it is (more answers will come)
#define ComMessage_CALLBACK_WAIT_AGAIN 3  // an addressed request is sent again and waits for a new answer

struct ComMessage_CallbackSlot {
  void* user;
  ComMessage_Callback callback;  // none: the slot is empty
};

struct ComMessage {
  ComMessage_Type type;
  ComMessage_State state;
  ComMessage_ProtoType proto;
  ComMessage_Content content;
  ComValue id;        // the transport's running UI16; answers carry the request's id
  ComValue src;       // sending device
  ComValue dst;       // addressed device; NONE = any device
  ComValue sequence;  // the bridge numbers what it takes from its local transport (UI64)
  ComValue network;   // network UUID
  ComValue function;  // session function
  ComValue channel;   // session channel
  ComValue method;    // STRING of at most 128 characters, or NONE
  struct {
    ComValue id;       // segmented transfer this message belongs to, or NONE
    uint32_t size;     // total size of a segmented body
    uint32_t address;  // offset or step code of a segment
  } segment;
  Buffer body;         // stored bytes start at the buffer's start; the unread part at its read position
  uint64_t timeout;    // ms the transport keeps the message before it expires
  uint64_t time;       // monotonic ms: when sending started, or when it arrived
  ComMessage_CallbackSlot callbacks[ComMessage_CALLBACKS];
  uint8_t highSpeed;   // carried in the header; no layer acts on it
  int32_t retries;     // transmissions to spread over timeout; 1 or less is stored as 0
  uint8_t retry;       // transmissions made after the first
  uint64_t nextRetry;  // due time of the next retransmission, 0 = none planned
  uint8_t hops;        // network-layer hops made
  struct {
    uint8_t RSA_Signed;
    uint8_t RSA_Validated;
    uint8_t RSA_Encrypted;
    uint8_t RSA_Decrypted;
    uint8_t AES_Encrypted;
    uint8_t AES_Decrypted;
  } cryptography;
  uint8_t signerKeyId[16];
};

// Every field zero: type NONE, state INIT, all values NONE, no body storage (nothing is freed).
void ComMessage_Clear(ComMessage* message);
// Clears and gives the body storage: bodySize 0 none, > 0 a fixed body of that many bytes, < 0 a
// growable body of 64 bytes. Sets type. Results: 0; -1 the body could not be allocated.
int ComMessage_Initialize(ComMessage* message, ComMessage_Type type, int32_t bodySize);
// Allocates and initialises. Results: 0; -1 no memory or no out pointer; -2 initialise failed
// (storage freed).
int ComMessage_InitializePtr(ComMessage_Type type, int32_t bodySize, ComMessage** out);
// Frees the body storage; safe on a cleared record and when called twice.
void ComMessage_Dispose(ComMessage* message);
// Disposes, frees the record and sets *message to none; a null address or pointer is ignored.
void ComMessage_DisposePtr(ComMessage** message);

// Header copy: type, proto, content, the header values, segment, highSpeed, retry, hops, the
// cryptography flags and signerKeyId. Never touches state, body, timeout, time, callbacks,
// retries or nextRetry of the destination.
void ComMessage_Set(ComMessage* dst, const ComMessage* src);
// Header copy, then the destination body is emptied and receives the source body's stored bytes
// from its start (the source's read position is ignored).
// Results: 0; -1 the bytes do not fit the destination body (it is left empty); -2 growing the
// destination body failed (it is left empty). A caller that gets a failure must not send the
// destination.
int ComMessage_Copy(ComMessage* dst, const ComMessage* src);
// Same effect as ComMessage_Copy.
int ComMessage_Clone(ComMessage* dst, const ComMessage* src);

// Gives the body fixed storage of size bytes (any earlier storage is freed). 0; -1 no memory.
int ComMessage_Alloc(ComMessage* message, uint32_t size);
// Empties the body, retaining its storage.
void ComMessage_Reset(ComMessage* message);
// Frees the body storage.
void ComMessage_Free(ComMessage* message);

// Results: 0; -1 text missing or longer than 128 characters (message unchanged). An empty text
// leaves the method NONE.
int ComMessage_SetMethodString(ComMessage* message, const char* text);
// Reads one value in wire form at the body's read position; Buffer_ReadComValue's result.
int ComMessage_ReadValue(ComMessage* message, ComValue* value);
// Appends one value in wire form to the body; Buffer_AddComValue's result.
int ComMessage_WriteValue(ComMessage* message, ComValue* value);
// When content is JSON and the body has unread bytes: the JSON document parsed from them (up to
// the first NUL, if any; the text need not end in one). The caller owns it. Otherwise none; a
// text that does not parse is logged.
json_t* ComMessage_ReadJSON(ComMessage* message);
// Console dump of every field under a title; the body dumps are cut to a bounded length.
// Only the first call of a run prints, unless ComMessage_SetDumpAll(1) asked for every dump (a
// debug setting): the dumps of messages from outside must not fill the storage.
void ComMessage_Print(const char* title, ComMessage* message);
void ComMessage_SetDumpAll(uint8_t all);
// The dump itself, always printed: for the layers' own debug levels, which are asked for.
void ComMessage_Dump(const char* title, ComMessage* message);
// CRC-32 over the texts of id, src, dst, network, function, channel and method, each with its
// terminating zero, started from the complement of retry.
uint32_t ComMessage_GetHeaderCRC(ComMessage* message);

// Stores the callback in the first empty slot. 0; -1 when all four are taken (or no callback).
int ComMessage_SetCallback(ComMessage* message, ComMessage_Callback callback, void* user);
// Calls the filled slots from the last to the first, stopping at the first non-zero result;
// returns that result, or 0. The receiver registered last is asked first.
int ComMessage_EventCallback(ComMessage* message, ComMessage_Event event, ComMessage* other, uint64_t nowMs);
// Empties every slot whose user pointer is the given one; 0.
int ComMessage_RemoveCallback(ComMessage* message, void* user);
// 0 and a copy of the first slot holding that user pointer in *slot; 1 when there is none.
int ComMessage_GetCallback(ComMessage* message, void* user, ComMessage_CallbackSlot* slot);
