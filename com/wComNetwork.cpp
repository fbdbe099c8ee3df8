// Network layer: header building and decoding, the size question, and the "UTC" time message.
#include "com/wComNetwork.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/NTPClient.h"

namespace {

constexpr uint8_t kFlagSequence = 0x02;  // sequence is always written

bool Present(const ComValue* value) { return value->type != ComValue_Type_NONE; }

// The header values in wire order with their presence bit and their build and decode codes.
struct HeaderValue {
  ComValue ComMessage::*field;
  uint8_t flag;
  int buildError;
  int readError;
};
constexpr HeaderValue kValues[] = {
    {&ComMessage::id, 0x01, wComNetwork_BUILD_ID, wComNetwork_RX_ID},
    {&ComMessage::sequence, kFlagSequence, wComNetwork_BUILD_SEQUENCE, wComNetwork_RX_SEQUENCE},
    {&ComMessage::network, 0x04, wComNetwork_BUILD_NETWORK, wComNetwork_RX_NETWORK},
    {&ComMessage::src, 0x08, wComNetwork_BUILD_SRC, wComNetwork_RX_SRC},
    {&ComMessage::dst, 0x10, wComNetwork_BUILD_DST, wComNetwork_RX_DST},
    {&ComMessage::function, 0x20, wComNetwork_BUILD_FUNCTION, wComNetwork_RX_FUNCTION},
    {&ComMessage::channel, 0x40, wComNetwork_BUILD_CHANNEL, wComNetwork_RX_CHANNEL},
    {&ComMessage::method, 0x80, wComNetwork_BUILD_METHOD, wComNetwork_RX_METHOD},
};

constexpr uint8_t kFlagSegment = 0x01;
constexpr uint8_t kFlagHighSpeed = 0x02;
constexpr uint8_t kFlagCrypto = 0x04;
constexpr uint8_t kCryptoMarker = 1;

bool HasCrypto(const ComMessage* m) {
  return m->cryptography.RSA_Signed || m->cryptography.RSA_Encrypted || m->cryptography.AES_Encrypted;
}

// Presence of every value but sequence, which is always written.
uint8_t FlagsA(const ComMessage* m) {
  uint8_t flags = 0;
  for (const auto& v : kValues) {
    if (v.flag == kFlagSequence || Present(&(m->*v.field))) flags |= v.flag;
  }
  return flags;
}

}  // namespace

int wComNetwork_Initialize(wComNetwork* layer, uint8_t acceptUTC) {
  if (!layer) return -1;
  ComMessage_FuncOut_Clear(&layer->funcOut);
  ComMessage_FuncIn_Clear(&layer->funcIn);
  layer->debug = 0;
  layer->acceptUTC = acceptUTC ? 1 : 0;
  ComMessage_Clear(&layer->upper);
  return 0;
}

int wComNetwork_InitializePtr(wComNetwork** out, uint8_t acceptUTC) {
  return WAllocator_InitializePtr(out, [&](wComNetwork* layer) { return wComNetwork_Initialize(layer, acceptUTC); });
}

void wComNetwork_Dispose(wComNetwork*) {}

void wComNetwork_DisposePtr(wComNetwork** layer) { WAllocator_DisposePtr(layer, wComNetwork_Dispose); }

// ---- Sending ---------------------------------------------------------------------------------

uint32_t wComNetwork_GetHeaderSize(ComMessage* m) {
  if (!m) return wComNetwork_FIXED_HEADER;
  if (!Present(&m->sequence)) {
    ComValue_Clear(&m->sequence);
    m->sequence.type = ComValue_Type_UI64;
  }
  uint32_t size = wComNetwork_FIXED_HEADER;
  for (const auto& v : kValues) {
    ComValue* value = &(m->*v.field);
    if (v.flag == kFlagSequence || Present(value)) size += 1 + ComValue_GetSize(value);
  }
  if (Present(&m->segment.id)) size += 1 + ComValue_GetSize(&m->segment.id) + 8;
  if (HasCrypto(m)) size += 2;
  return size;
}

uint32_t wComNetwork_GetMaxSize(void* context, ComMessage* message) {
  auto* layer = (wComNetwork*)context;
  uint32_t below = layer ? ComMessage_FuncIn_GetMaxSize(&layer->funcIn, message) : ComMessage_FuncIn_DEFAULT_MAX_SIZE;
  uint32_t header = wComNetwork_GetHeaderSize(message);
  return below > header ? below - header : 0;
}

int wComNetwork_BuildMessage(wComNetwork*, ComMessage* lower, ComMessage* upper) {
  if (upper->type >= ComMessage_Type_COUNT) return wComNetwork_BUILD_TYPE;
  if (upper->proto >= ComMessage_ProtoType_COUNT) return wComNetwork_BUILD_PROTO;
  if (upper->content >= ComMessage_Content_COUNT) return wComNetwork_BUILD_CONTENT;

  ComMessage_Set(lower, upper);
  Buffer* out = &lower->body;
  uint8_t flagsB = (Present(&upper->segment.id) ? kFlagSegment : 0) | (upper->highSpeed ? kFlagHighSpeed : 0) |
                   (HasCrypto(upper) ? kFlagCrypto : 0);
  const uint8_t fixed[wComNetwork_FIXED_HEADER] = {
      (uint8_t)wComNetwork_VERSION, FlagsA(upper), flagsB, (uint8_t)(upper->hops + 1u),
      (uint8_t)upper->type,         (uint8_t)upper->proto, (uint8_t)upper->content};
  if (Buffer_AddBuffer(out, fixed, sizeof(fixed)) != 0) return wComNetwork_BUILD_FIXED;

  for (const auto& v : kValues) {
    ComValue* value = &(upper->*v.field);
    if (v.flag != kFlagSequence && !Present(value)) continue;
    if (Buffer_AddComValue(out, value) != 0) return v.buildError;
  }
  if (flagsB & kFlagSegment) {
    if (Buffer_AddComValue(out, &upper->segment.id) != 0) return wComNetwork_BUILD_SEGMENT_ID;
    if (Buffer_AddUInt32(out, upper->segment.address) != 0) return wComNetwork_BUILD_SEGMENT_ADDRESS;
    if (Buffer_AddUInt32(out, upper->segment.size) != 0) return wComNetwork_BUILD_SEGMENT_SIZE;
  }
  if (flagsB & kFlagCrypto) {
    if (Buffer_AddUInt8(out, kCryptoMarker) != 0) return wComNetwork_BUILD_CRYPTO_MARKER;
    uint8_t bits = (upper->cryptography.RSA_Signed ? 0x01 : 0) | (upper->cryptography.RSA_Encrypted ? 0x02 : 0) |
                   (upper->cryptography.AES_Encrypted ? 0x04 : 0);
    if (Buffer_AddUInt8(out, bits) != 0) return wComNetwork_BUILD_CRYPTO_BITS;
  }
  if (upper->body.data && upper->body.length > 0) {
    int rc = Buffer_AddBuffer(out, upper->body.data, upper->body.length);
    if (rc != 0) {
      ComMessage_Print("wComNetwork_BuildMessage", lower);
      wrintf("_Dst->buffer.m_DataSize: %u\r\n", (unsigned)out->length);
      wrintf("wComNetwork_BuildMessage.Buffer_AddBuffer._Src->buffer.m_Data: %i\r\n", rc);
      return wComNetwork_BUILD_BODY;
    }
  }
  return 0;
}

int wComNetwork_NextMessage(void* context, ComMessage* lower, uint64_t now) {
  auto* layer = (wComNetwork*)context;
  if (!layer || !lower || !layer->funcOut.next) return 0;
  ComMessage* upper = &layer->upper;
  ComMessage_Clear(upper);
  upper->type = ComMessage_Type_UnAck;
  Buffer_Set(&upper->body, layer->upperArea, sizeof(layer->upperArea));
  if (ComMessage_FuncOut_Next(&layer->funcOut, upper, now) != 1) return 0;

  int rc = wComNetwork_BuildMessage(layer, lower, upper);
  if (rc != 0) {
    // The layer above has already counted the message as sent.
    wrintf("wComNetwork_NextMessage.wComNetwork_BuildMessage: %i\r\n", rc);
    return 0;
  }
  if (layer->debug >= 4 || (layer->debug >= 3 && lower->type != ComMessage_Type_Service)) {
    ComMessage_Dump("wComNetwork_NextMessage", lower);
  }
  return 1;
}

// ---- Receiving -------------------------------------------------------------------------------

static bool _wComNetwork_IsUTC(const ComMessage* m) {
  return m->type == ComMessage_Type_Service && !Present(&m->network) && !Present(&m->src) &&
         !Present(&m->dst) && m->method.type == ComValue_Type_STRING &&
         strcmp(m->method.payload.STRING, "UTC") == 0;
}

#ifndef VEXA_BUILD_DAY_S
#define VEXA_BUILD_DAY_S 0
#endif

uint64_t wComNetwork_UTC_EarliestMs(void) {
  const uint64_t build = (uint64_t)VEXA_BUILD_DAY_S * 1000u;
  const uint64_t floor = (uint64_t)wComNetwork_UTC_MIN_MS;
  return build > floor ? build : floor;
}

// The clock rule's state, for the whole process: every layer that may set the clock shares one
// clock.
namespace {
struct UtcState {
  uint8_t applied;    // a "UTC" message was applied in this run (also one the clock already agreed with)
  uint8_t anchored;   // the last confirmed setting below is known
  uint64_t anchorMs;  // the wall-clock time of the last confirmed setting (or of the clock as found)
  uint64_t anchorAt;  // monotonic ms of it: small steps are counted from here, not from the clock
  uint8_t waiting;    // a claim waits for the SNTP client's answer
  uint64_t claimMs;   // the waiting claim's wall-clock time, as of claimAt
  uint64_t claimAt;   // monotonic ms when that claim arrived
  uint64_t askedAt;   // monotonic ms when the SNTP query for it started
};
UtcState s_utc;
}  // namespace

void wComNetwork_UTC_ForgetState(void) { s_utc = UtcState{}; }

static void _wComNetwork_Anchor(uint64_t ms, uint64_t monotonicMs) {
  s_utc.anchored = 1;
  s_utc.anchorMs = ms;
  s_utc.anchorAt = monotonicMs;
}

// confirmed: the time was checked (network time agreed, or it set a clock that was plainly
// unset); later unconfirmed steps are measured from it.
static void _wComNetwork_SetClock(uint64_t ms, const char* how, bool confirmed) {
  int rc = SetSystemTimeMS(&ms);
  if (rc >= 0) s_utc.applied = 1;
  if (rc >= 0 && confirmed) _wComNetwork_Anchor(ms, SystemMonotonicMS(nullptr));
  if (rc == 0) wrintf_Limited("wComNetwork UTC", "Updated UTC from server %f%s\r\n", (double)ms, how);
}

// The SNTP client's answer to a claim that moves the clock far: the claim (moved on by the time
// that passed since it came) is applied when network time agrees with it.
static void _wComNetwork_UTC_Confirmed(NTPClient*, uint64_t nowMs, int status, void* user, uint64_t epochMs) {
  auto* state = (UtcState*)user;
  if (!state->waiting) return;
  state->waiting = 0;
  uint64_t claim = state->claimMs + (nowMs > state->claimAt ? nowMs - state->claimAt : 0);
  if (status != 0) {
    wrintf_Limited("wComNetwork UTC", "wComNetwork: UTC message not applied, network time did not confirm it\r\n");
    return;
  }
  if (abs_uint64(claim, epochMs) > wComNetwork_UTC_MAX_SNTP_DIFFERENCE_MS) {
    wrintf_Limited("wComNetwork UTC", "wComNetwork: UTC message not applied, it differs from network time by %" PRIu64
                   " ms\r\n", abs_uint64(claim, epochMs));
    return;
  }
  _wComNetwork_SetClock(claim, " (confirmed by network time)", true);
}

// Sets the wall clock from a "UTC" message when this layer may; the message is consumed either
// way. Both kinds are held to the same range, from the build's day to 2100-01-01: the plain
// cloud link carries this message unsigned, so whoever sits on its path must not be able to
// move the clock to 1970 or past any date the system can hold. Unless the clock is plainly unset
// (before the build's day), a message that moves it further than wComNetwork_UTC_CONFIRM_MS
// waits for network time to confirm it. The move is measured from the last confirmed setting
// moved on by the monotonic clock, not from the clock itself: steps just under the bound add
// up, and the clock could otherwise be walked anywhere by a few of them.
static void _wComNetwork_ServeUTC(wComNetwork* layer, ComMessage* m) {
  if (!layer->acceptUTC) {
    wrintf_Limited("wComNetwork UTC", "wComNetwork: UTC message ignored, this link may not set the clock\r\n");
    return;
  }
  Buffer* in = &m->body;
  uint8_t kind = 0;
  uint64_t ms = 0;
  if (Buffer_ReadUInt8(in, &kind) != 0) kind = 0;
  bool inRange = true;
  if (kind == 1) {
    double value = 0;
    if (Buffer_ReadDouble(in, &value) != 0) {
      kind = 0;
    } else if (!std::isfinite(value) || value < (double)wComNetwork_UTC_EarliestMs() || value > wComNetwork_UTC_MAX_MS) {
      // Converting a NaN, an infinity or a value out of range would be undefined.
      inRange = false;
    } else {
      ms = (uint64_t)value;
    }
  } else if (kind == 2) {
    if (Buffer_ReadUInt64(in, &ms) != 0) {
      kind = 0;
    } else if (ms < wComNetwork_UTC_EarliestMs() || ms > (uint64_t)wComNetwork_UTC_MAX_MS) {
      inRange = false;
    }
  } else {
    kind = 0;
  }
  if (kind == 0) {
    wrintf_Limited("wComNetwork UTC", "wComNetwork: UTC message ignored, unknown kind or short body\r\n");
    return;
  }
  if (!inRange) {
    wrintf_Limited("wComNetwork UTC", "wComNetwork: UTC message ignored, time out of range\r\n");
    return;
  }
  // Once network time is known, a peer on the plain cloud link cannot move the clock away from it.
  uint64_t now = SystemMonotonicMS(nullptr);
  uint64_t networkMs = 0;
  bool network = NTPClient_NetworkTimeMS(now, &networkMs) == 0;
  if (network && abs_uint64(ms, networkMs) > wComNetwork_UTC_MAX_SNTP_DIFFERENCE_MS) {
    wrintf_Limited("wComNetwork UTC", "wComNetwork: UTC message ignored, it differs from network time by %" PRIu64 " ms\r\n",
                   abs_uint64(ms, networkMs));
    return;
  }
  if (network) {
    _wComNetwork_SetClock(ms, "", true);
    return;
  }
  // A clock before the build's day was never set: the first message sets it as it says. Any
  // other large move needs network time: known and agreeing (above), or asked for now.
  uint64_t wall = SystemTimeMS(nullptr);
  if (!s_utc.anchored && wall < wComNetwork_UTC_EarliestMs()) {
    _wComNetwork_SetClock(ms, "", true);
    return;
  }
  if (!s_utc.anchored) _wComNetwork_Anchor(wall, now);  // the clock as this run found it
  uint64_t expected = s_utc.anchorMs + (now > s_utc.anchorAt ? now - s_utc.anchorAt : 0);
  uint64_t move = abs_uint64(ms, expected);
  if (move > wComNetwork_UTC_CONFIRM_MS) {
    // A far answer is asked for twice, so the query may take two time-outs.
    bool asking = s_utc.waiting && now < s_utc.askedAt + 2 * NTPCLIENT_QUERY_TIMEOUT_MS + 1000u;
    s_utc.claimMs = ms;
    s_utc.claimAt = now;
    if (asking) return;  // the answer to the query in flight decides on the latest claim
    int rc = NTPClient_Get(nullptr, &s_utc, _wComNetwork_UTC_Confirmed);
    if (rc != 0) {
      s_utc.waiting = 0;
      wrintf_Limited("wComNetwork UTC", "wComNetwork: UTC message ignored, it moves the clock by %" PRIu64
                     " ms and network time cannot be asked now (%i)\r\n", move, rc);
      return;
    }
    s_utc.waiting = 1;
    s_utc.askedAt = now;
    wrintf_Limited("wComNetwork UTC", "wComNetwork: UTC message waits for network time, it moves the clock by %" PRIu64
                   " ms\r\n", move);
    return;
  }
  _wComNetwork_SetClock(ms, "", false);
}

static int _wComNetwork_Decode(ComMessage* m) {
  Buffer* in = &m->body;
  uint8_t flagsA = 0, flagsB = 0, hops = 0, type = 0, proto = 0, content = 0;
  if (in->available < 2) return wComNetwork_RX_FLAGS;
  Buffer_ReadUInt8(in, &flagsA);
  Buffer_ReadUInt8(in, &flagsB);
  if (in->available < 4) return wComNetwork_RX_FIXED;
  Buffer_ReadUInt8(in, &hops);
  Buffer_ReadUInt8(in, &type);
  Buffer_ReadUInt8(in, &proto);
  Buffer_ReadUInt8(in, &content);
  if (content >= ComMessage_Content_COUNT) return wComNetwork_RX_CONTENT;
  if (type >= ComMessage_Type_COUNT) return wComNetwork_RX_TYPE;
  if (proto >= ComMessage_ProtoType_COUNT) return wComNetwork_RX_PROTO;
  m->hops = hops;
  m->type = (ComMessage_Type)type;
  m->proto = (ComMessage_ProtoType)proto;
  m->content = (ComMessage_Content)content;
  m->highSpeed = (flagsB & kFlagHighSpeed) ? 1 : 0;

  // Every absent value is cleared, so nothing of an earlier use of the frame's message survives.
  for (const auto& v : kValues) {
    ComValue* value = &(m->*v.field);
    ComValue_Clear(value);
    if ((flagsA & v.flag) && Buffer_ReadComValue(in, value) != 0) return v.readError;
  }

  ComValue_Clear(&m->segment.id);
  m->segment.address = 0;
  m->segment.size = 0;
  if (flagsB & kFlagSegment) {
    if (Buffer_ReadComValue(in, &m->segment.id) != 0) return wComNetwork_RX_SEGMENT_ID;
    if (Buffer_ReadUInt32(in, &m->segment.address) != 0) return wComNetwork_RX_SEGMENT_ADDRESS;
    if (Buffer_ReadUInt32(in, &m->segment.size) != 0) return wComNetwork_RX_SEGMENT_SIZE;
  }

  m->cryptography = {};
  memset(m->signerKeyId, 0, sizeof(m->signerKeyId));
  if (flagsB & kFlagCrypto) {
    uint8_t marker = 0, bits = 0;
    if (Buffer_ReadUInt8(in, &marker) != 0) return wComNetwork_RX_CRYPTO_MISSING;
    if (marker != kCryptoMarker) return wComNetwork_RX_CRYPTO_MARKER;
    if (Buffer_ReadUInt8(in, &bits) != 0) return wComNetwork_RX_CRYPTO_BITS_MISSING;
    if (bits > 7) return wComNetwork_RX_CRYPTO_BITS;
    m->cryptography.RSA_Signed = bits & 0x01 ? 1 : 0;
    m->cryptography.RSA_Encrypted = bits & 0x02 ? 1 : 0;
    m->cryptography.AES_Encrypted = bits & 0x04 ? 1 : 0;
  }
  return 0;
}

int wComNetwork_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  auto* layer = (wComNetwork*)context;
  if (!layer || !m) return 0;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version == 0) return 0;
  int rc = _wComNetwork_Decode(m);
  if (rc != 0) {
    wrintf_Limited("wComNetwork headers", "wComNetwork_MessageReceived: malformed header %i\r\n", rc);
    return rc;
  }
  if (_wComNetwork_IsUTC(m)) {
    _wComNetwork_ServeUTC(layer, m);
    return 1;
  }
  m->time = now;
  return ComMessage_FuncOut_Received(&layer->funcOut, m, now);
}
