// Golden byte vectors of the link frame and the network header, worked out by hand from the wire
// formats (the checks with a bitwise CRC-16/X-25 of its own, not the one under test), and small
// helpers that build and split frames the same independent way. Later protocol tests stack their
// own layers on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace Golden {

using Bytes = std::vector<uint8_t>;

// Keep-alive (heartbeat), RTS and DTR frames.
extern const Bytes kKeepAlive;  // AA 00 00 BA 61
extern const Bytes kRts;        // AB 00 00 E0 BD
extern const Bytes kDtr;        // AC 00 00 6C B8

// Network headers (version byte first).
// UnAck, WCOM, RAW, hops 0 on the sender, no value but the empty sequence.
extern const Bytes kHeaderMinimal;
// Request, WCOM, JSON, hops 4 on the sender, highSpeed, every value:
//   id UI16 7, sequence UI64 1, network UUID 0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38,
//   src E48ID 0242ac110002, dst UUID 53455256-0000-0000-0000-345a606ee010,
//   function STRING "Central", channel UI8 0, method STRING "Heartbeat",
//   segment id UI16 0x1234, address 0x100, size 0x400, cryptography bits 7.
extern const Bytes kHeaderEveryFlag;
// SegmentRequest, WCOM, RAW, hops 0: sequence NONE, segment id UI16 9, address 0x40, size 0x1000.
extern const Bytes kHeaderSegment;
// Request, WCOM, JSON, hops 0: sequence NONE, cryptography block with RSA_Signed only.
extern const Bytes kHeaderCrypto;

// Data frames.
extern const Bytes kDataFrame;       // kHeaderMinimal + 01 02 03, with both checks
extern const Bytes kEmptyDataFrame;  // FF 00 00 00 3F

// CRC-16/X-25, bit by bit.
uint16_t Crc16X25(const uint8_t* data, size_t count);
// A frame of the given type around the body (body check only for a non-empty body).
Bytes Frame(uint8_t type, const Bytes& body);
// A data frame around the body.
inline Bytes DataFrame(const Bytes& body) { return Frame(0xFF, body); }

// One frame cut out of a byte stream.
struct ParsedFrame {
  uint8_t type;
  Bytes body;
};
// Splits a stream written by a link into its frames, checking every check value; false (with
// the frames found so far) at the first byte that does not continue a valid frame.
bool SplitFrames(const Bytes& stream, std::vector<ParsedFrame>* frames);

// Concatenation helper.
Bytes Join(std::initializer_list<Bytes> parts);

}  // namespace Golden
