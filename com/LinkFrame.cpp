// Link frame building and reassembly.
#include "com/LinkFrame.h"

#include <cstring>

#include "Libs/CRC.h"
#include "Libs/Memory.h"

// Seals outgoing frames in place and rebuilds incoming ones byte by byte. A frame is a start byte,
// a 16-bit length, a check over those three bytes and, unless the length is 0, the body with its
// own check. After Setup, each Push stores or skips one byte in the caller's buffer and returns an
// event. On a Frame event the buffer holds header and body until the next start byte overwrites
// it.
bool LinkFrame_IsStart(uint8_t byte) {
  return byte == LinkFrame_TYPE_DATA || byte == LinkFrame_TYPE_KEEPALIVE || byte == LinkFrame_TYPE_RTS ||
         byte == LinkFrame_TYPE_DTR;
}

// The body must already lie at frame + 5 with two bytes free behind it. A 10-byte body gives 5 +
// 10 + 2 = 17 bytes to send, an empty one just 5.
uint32_t LinkFrame_Seal(uint8_t* frame, uint8_t type, uint16_t length) {
  frame[0] = type;
  Memory_UInt16ToBuffer(&length, frame + 1);
  uint16_t check = crc16(LinkFrame_CRC_SEED, frame, 3);
  Memory_UInt16ToBuffer(&check, frame + 3);
  if (length == 0) return LinkFrame_HEADER_SIZE;
  check = crc16(LinkFrame_CRC_SEED, frame + LinkFrame_HEADER_SIZE, length);
  Memory_UInt16ToBuffer(&check, frame + LinkFrame_HEADER_SIZE + length);
  return LinkFrame_HEADER_SIZE + length + LinkFrame_CHECK_SIZE;
}

// The buffer needs maxLength + 7 bytes, because the body's check is stored behind the body before
// it is compared. Only the pointer is kept, so the buffer must outlive the parser.
void LinkFrame_Parser_Setup(LinkFrame_Parser* parser, uint8_t* bytes, uint16_t maxLength) {
  *parser = LinkFrame_Parser{};
  parser->bytes = bytes;
  parser->maxLength = maxLength;
}

void LinkFrame_Parser_Reset(LinkFrame_Parser* parser) {
  parser->readState = LinkFrame_ReadState_Idle;
  parser->previousReadState = LinkFrame_ReadState_Idle;
  parser->type = 0;
  parser->length = 0;
  parser->stored = 0;
}

static uint16_t _LinkFrame_Check(const uint8_t* at) {
  uint16_t value = 0;
  Memory_ParseUInt16(at, &value);
  return value;
}

int LinkFrame_Parser_Push(LinkFrame_Parser* p, uint8_t byte) {
  p->previousReadState = p->readState;
  // Idle and CRCFailed hand the same byte on to the next state, hence the loop.
  for (;;) {
    switch (p->readState) {
      case LinkFrame_ReadState_Preamble:
        if (!LinkFrame_IsStart(byte)) return LinkFrame_Event_None;
        p->type = byte;
        p->length = 0;
        p->stored = 0;
        p->bytes[p->stored++] = byte;
        p->readState = LinkFrame_ReadState_Header;
        return LinkFrame_Event_None;

      case LinkFrame_ReadState_Header:
        p->bytes[p->stored++] = byte;
        if (p->stored < LinkFrame_HEADER_SIZE) return LinkFrame_Event_None;
        p->crcIn = _LinkFrame_Check(p->bytes + 3);
        p->crcCalc = crc16(LinkFrame_CRC_SEED, p->bytes, 3);
        if (p->crcIn != p->crcCalc) {
          // The start byte was noise, but a real frame may begin inside the four bytes read
          // after it: look there before dropping them, or a frame that follows noise is lost.
          p->readState = LinkFrame_ReadState_CRCFailed;
          // With the first start byte at index 2, bytes 2 to 4 move to the front, stored becomes 3
          // and two more bytes complete the new header. If that check fails too, the search runs
          // again on the shifted bytes.
          for (uint32_t i = 1; i < LinkFrame_HEADER_SIZE; i++) {
            if (!LinkFrame_IsStart(p->bytes[i])) continue;
            p->stored = LinkFrame_HEADER_SIZE - i;
            memmove(p->bytes, p->bytes + i, p->stored);
            p->type = p->bytes[0];
            p->readState = LinkFrame_ReadState_Header;
            break;
          }
          return LinkFrame_Event_HeaderCRCFailed;
        }
        p->length = _LinkFrame_Check(p->bytes + 1);
        // Checked before any body byte is stored, which keeps the writes inside the buffer. The
        // refused frame's body is then scanned like any other bytes for a start.
        if (p->length > p->maxLength) {
          p->readState = LinkFrame_ReadState_Idle;
          return LinkFrame_Event_TooLong;
        }
        // Body stores a byte before it compares, so at length 0 it would see 6 against 5 and never
        // finish.
        if (p->length == 0) {
          p->readState = LinkFrame_ReadState_Idle;
          return LinkFrame_Event_Frame;
        }
        p->readState = LinkFrame_ReadState_Body;
        return LinkFrame_Event_None;

      case LinkFrame_ReadState_Body:
        p->bytes[p->stored++] = byte;
        if (p->stored == LinkFrame_HEADER_SIZE + p->length) p->readState = LinkFrame_ReadState_CRC;
        return LinkFrame_Event_None;

      case LinkFrame_ReadState_CRC:
        p->bytes[p->stored++] = byte;
        if (p->stored < LinkFrame_HEADER_SIZE + p->length + LinkFrame_CHECK_SIZE) return LinkFrame_Event_None;
        p->crcIn = _LinkFrame_Check(p->bytes + LinkFrame_HEADER_SIZE + p->length);
        p->crcCalc = crc16(LinkFrame_CRC_SEED, p->bytes + LinkFrame_HEADER_SIZE, p->length);
        if (p->crcIn != p->crcCalc) {
          p->readState = LinkFrame_ReadState_CRCFailed;
          return LinkFrame_Event_BodyCRCFailed;
        }
        // Drops the check from the count, so a 10-byte body leaves 15: header and body.
        p->stored -= LinkFrame_CHECK_SIZE;
        p->readState = LinkFrame_ReadState_Idle;
        return LinkFrame_Event_Frame;

      case LinkFrame_ReadState_Idle:
      case LinkFrame_ReadState_CRCFailed:
      default:
        p->readState = LinkFrame_ReadState_Preamble;
        continue;
    }
  }
}

const char* LinkFrame_ReadStateToString(uint32_t readState) {
  static constexpr const char* kNames[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};
  return readState < sizeof(kNames) / sizeof(kNames[0]) ? kNames[readState] : "Unknown";
}
