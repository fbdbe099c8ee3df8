// The link frame: the unit in which links move one message body over a byte stream, a bus or a
// datagram. Layout (big-endian): type byte, 16-bit body length L (at most 500), CRC-16/X-25 of
// those three bytes, L body bytes, and the CRC-16/X-25 of the body only when L > 0. Keep-alive,
// RTS and DTR frames have no body and are five bytes long.
//
// This module builds frames in place and reassembles received ones byte by byte; the links
// decide what a frame means and what to log.
#pragma once

#include <cstdint>

#define LinkFrame_TYPE_DATA 0xFFu
#define LinkFrame_TYPE_KEEPALIVE 0xAAu  // the bus link calls it heartbeat
#define LinkFrame_TYPE_RTS 0xABu
#define LinkFrame_TYPE_DTR 0xACu

#define LinkFrame_HEADER_SIZE 5u
#define LinkFrame_CHECK_SIZE 2u
#define LinkFrame_MAX_BODY 500u  // ComMessage_MAX_SIZE
#define LinkFrame_MAX_SIZE (LinkFrame_HEADER_SIZE + LinkFrame_MAX_BODY + LinkFrame_CHECK_SIZE)
#define LinkFrame_CRC_SEED 0xFFFFu

// True for the four bytes that start a frame.
bool LinkFrame_IsStart(uint8_t byte);

// Finishes a frame whose body (length bytes) already lies at frame + 5: writes type, length and
// header check, and appends the body check when length > 0. frame must hold 7 + length bytes.
// Returns the frame's full size (5, or 7 + length).
uint32_t LinkFrame_Seal(uint8_t* frame, uint8_t type, uint16_t length);

// Parser states.
enum LinkFrame_ReadState : uint32_t {
  LinkFrame_ReadState_Idle = 0,
  LinkFrame_ReadState_Preamble = 1,
  LinkFrame_ReadState_Header = 2,
  LinkFrame_ReadState_Body = 3,
  LinkFrame_ReadState_CRC = 4,
  LinkFrame_ReadState_CRCFailed = 5,
};

// What one byte completed.
enum LinkFrame_Event : int {
  LinkFrame_Event_None = 0,             // nothing yet
  LinkFrame_Event_Frame = 1,            // a valid frame: bytes[0 .. 5 + length), check bytes dropped
  LinkFrame_Event_HeaderCRCFailed = 2,  // crcIn / crcCalc hold the received and computed checks
  LinkFrame_Event_TooLong = 3,          // length holds the announced body length
  LinkFrame_Event_BodyCRCFailed = 4,    // crcIn / crcCalc hold the received and computed checks
};

// Reassembles frames from bytes that may arrive in pieces; its state survives between calls.
// Bytes before a frame start are dropped silently; after a failed check parsing resumes with the
// next byte (the rejected bytes are not searched again).
struct LinkFrame_Parser {
  uint32_t readState;
  uint32_t previousReadState;  // state before the last byte
  uint8_t type;
  uint16_t length;
  uint16_t maxLength;
  uint32_t stored;
  uint16_t crcIn;
  uint16_t crcCalc;
  uint8_t* bytes;  // room for maxLength + 7 bytes, owned by the caller
};

// Points the parser at its storage and empties it (Idle).
void LinkFrame_Parser_Setup(LinkFrame_Parser* parser, uint8_t* bytes, uint16_t maxLength);
// Forgets a partly received frame (Idle).
void LinkFrame_Parser_Reset(LinkFrame_Parser* parser);
// Takes one byte; a LinkFrame_Event.
int LinkFrame_Parser_Push(LinkFrame_Parser* parser, uint8_t byte);
// Name of a parser state, "Unknown" out of range.
const char* LinkFrame_ReadStateToString(uint32_t readState);
