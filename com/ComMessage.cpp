// The message record: life cycle, header copies, typed body access, JSON, the console dump and
// the four callback slots.
#include "com/ComMessage.h"

#include <cinttypes>
#include <cstring>
#include <type_traits>

#include "Libs/CRC.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Hex.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

static_assert(std::is_trivially_copyable_v<ComMessage>, "ComMessage is cleared and copied bytewise");

const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT] = {
    "NONE",       "Service", "ServiceRequest",  "ServiceResponse", "ConfirmServiceResponse",
    "UnAck",      "Ack",     "ConfirmAck",      "Request",         "Response",
    "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse"};

const char* const ComMessage_State_PRI[ComMessage_State_COUNT] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED"};

const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT] = {
    "SENDING",     "SENT",       "RESENT",     "SEGMENTED", "REQUESTING", "TRANSFERING",
    "RESPONSE",    "SEGMENTEDRESPONSE", "CONFIRMED", "DONE", "TIMEOUT",  "ERROR",
    "REMOVED",     "CHUNK_START", "CHUNK_NEXT", "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR"};

const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT] = {
    "NONE", "WCOM", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "QUMBIX", "NIMBLE"};

const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT] = {"RAW", "STRING", "JSON"};

template <size_t N>
static const char* _ComMessage_Name(const char* const (&table)[N], uint32_t value) {
  return value < N ? table[value] : ComMessage_UNKNOWN_NAME;
}

const char* ComMessage_Type_ToString(uint32_t type) { return _ComMessage_Name(ComMessage_Type_PRI, type); }
const char* ComMessage_State_ToString(uint32_t state) { return _ComMessage_Name(ComMessage_State_PRI, state); }
const char* ComMessage_Event_ToString(uint32_t event) { return _ComMessage_Name(ComMessage_Event_PRI, event); }
const char* ComMessage_ProtoType_ToString(uint32_t proto) {
  return _ComMessage_Name(ComMessage_ProtoType_PRI, proto);
}
const char* ComMessage_Content_ToString(uint32_t content) {
  return _ComMessage_Name(ComMessage_Content_PRI, content);
}

// ---- Life cycle ------------------------------------------------------------------------------

void ComMessage_Clear(ComMessage* message) {
  if (message) memset((void*)message, 0, sizeof(*message));
}

int ComMessage_Initialize(ComMessage* message, ComMessage_Type type, int32_t bodySize) {
  if (!message) return -1;
  ComMessage_Clear(message);
  if (bodySize > 0 && Buffer_Allocate(&message->body, (uint32_t)bodySize, 0) != 0) return -1;
  if (bodySize < 0 && Buffer_Allocate(&message->body, 64, 1) != 0) return -1;
  message->type = type;
  message->highSpeed = 0;
  return 0;
}

int ComMessage_InitializePtr(ComMessage_Type type, int32_t bodySize, ComMessage** out) {
  return WAllocator_InitializePtr(
      out, [&](ComMessage* message) { return ComMessage_Initialize(message, type, bodySize); }, ComMessage_Dispose);
}

void ComMessage_Dispose(ComMessage* message) {
  if (message) Buffer_Free(&message->body);
}

void ComMessage_DisposePtr(ComMessage** message) { WAllocator_DisposePtr(message, ComMessage_Dispose); }

// ---- Copies ----------------------------------------------------------------------------------

void ComMessage_Set(ComMessage* dst, const ComMessage* src) {
  if (!dst || !src || dst == src) return;
  dst->type = src->type;
  dst->proto = src->proto;
  dst->content = src->content;
  dst->id = src->id;
  dst->src = src->src;
  dst->dst = src->dst;
  dst->sequence = src->sequence;
  dst->network = src->network;
  dst->function = src->function;
  dst->channel = src->channel;
  dst->method = src->method;
  dst->segment.id = src->segment.id;
  dst->segment.size = src->segment.size;
  dst->segment.address = src->segment.address;
  dst->highSpeed = src->highSpeed;
  dst->retry = src->retry;
  dst->hops = src->hops;
  dst->cryptography = src->cryptography;
  memcpy(dst->signerKeyId, src->signerKeyId, sizeof(dst->signerKeyId));
}

int ComMessage_Copy(ComMessage* dst, const ComMessage* src) {
  if (!dst || !src) return -1;
  if (dst == src) return 0;
  ComMessage_Set(dst, src);
  Buffer_Reset(&dst->body);
  if (src->body.length == 0) return 0;
  // A destination without storage cannot take the bytes: report it like a full buffer.
  if (!dst->body.data) return -1;
  int rc = Buffer_AddBuffer(&dst->body, src->body.data, src->body.length);
  return rc == 0 ? 0 : (rc == -2 ? -2 : -1);
}

int ComMessage_Clone(ComMessage* dst, const ComMessage* src) { return ComMessage_Copy(dst, src); }

int ComMessage_Alloc(ComMessage* message, uint32_t size) {
  if (!message) return -1;
  Buffer_Free(&message->body);
  return Buffer_Allocate(&message->body, size, 0) == 0 ? 0 : -1;
}

void ComMessage_Reset(ComMessage* message) {
  if (message) Buffer_Reset(&message->body);
}

void ComMessage_Free(ComMessage* message) {
  if (message) Buffer_Free(&message->body);
}

// ---- Body access -----------------------------------------------------------------------------

int ComMessage_SetMethodString(ComMessage* message, const char* text) {
  if (!message || !text || strlen(text) > ComMessage_METHOD_MAX) return -1;
  ComValue_Clear(&message->method);
  if (text[0]) ComValue_SetString(&message->method, text, 0);
  return 0;
}

int ComMessage_ReadValue(ComMessage* message, ComValue* value) {
  return Buffer_ReadComValue(&message->body, value);
}

int ComMessage_WriteValue(ComMessage* message, ComValue* value) {
  return Buffer_AddComValue(&message->body, value);
}

json_t* ComMessage_ReadJSON(ComMessage* message) {
  if (!message || message->content != ComMessage_Content_JSON) return nullptr;
  const Buffer* body = &message->body;
  if (!body->data || !body->readPtr || body->available == 0) return nullptr;
  // Parse with the length: a body need not end in NUL, and one that does stops there.
  const void* nul = memchr(body->readPtr, 0, body->available);
  size_t length = nul ? (size_t)((const uint8_t*)nul - body->readPtr) : body->available;
  json_error_t error;
  json_t* json = json_loadb((const char*)body->readPtr, length, 0, &error);
  if (!json) {
    // The parser's text quotes the bytes near the fault: of a decrypted body only the place is
    // logged.
    if (message->cryptography.AES_Decrypted || message->cryptography.RSA_Decrypted) {
      wrintf("ComMessage_ReadJSON: a decrypted body is no JSON (line %i, column %i)\r\n", error.line, error.column);
    } else {
      wrintf("ComMessage_ReadJSON: %s (line %i)\r\n", error.text, error.line);
    }
  }
  return json;
}

// ---- Console dump ----------------------------------------------------------------------------

// Bytes shown per body dump; the rest is marked with "...".
static constexpr uint32_t kPrintBytes = 256;

static void _ComMessage_PrintBytes(const char* label, const uint8_t* bytes, uint32_t count) {
  if (!bytes || count == 0) {
    wrintf("%s(%ub): \r\n", label, count);
    return;
  }
  uint32_t shown = count < kPrintBytes ? count : kPrintBytes;
  const char* hex = hex_toString(bytes, shown);
  wrintf("%s(%ub): %s%s\r\n", label, count, hex ? hex : "", shown < count ? "..." : "");
}

static const char* _ComMessage_Bool(uint8_t flag) { return flag ? "True" : "False"; }

static uint8_t s_dumpAll = 0;
static bool s_dumped = false;

void ComMessage_SetDumpAll(uint8_t all) { s_dumpAll = all ? 1 : 0; }

void ComMessage_Print(const char* title, ComMessage* m) {
  if (!m) return;
  // A dump is some forty lines; one per message that reaches a handler would let any peer fill
  // the storage with log. The first message of a run shows the format, the rest only when the
  // debug setting asks for them.
  if (s_dumped && !s_dumpAll) return;
  s_dumped = true;
  ComMessage_Dump(title, m);
}

void ComMessage_Dump(const char* title, ComMessage* m) {
  if (!m) return;
  wrintf("\r\n-----------%s-------------\r\n", title ? title : "");
  wrintf("type(%u): %s\r\n", (unsigned)m->type, ComMessage_Type_ToString(m->type));
  wrintf("state(%u): %s\r\n", (unsigned)m->state, ComMessage_State_ToString(m->state));
  wrintf("proto(%u): %s\r\n", (unsigned)m->proto, ComMessage_ProtoType_ToString(m->proto));
  wrintf("content(%u): %s\r\n", (unsigned)m->content, ComMessage_Content_ToString(m->content));
  wrintf("highSpeed: %s\r\n", _ComMessage_Bool(m->highSpeed));
  wrintf("hops: %u\r\n", (unsigned)m->hops);
  wrintf("retry: %u\r\n", (unsigned)m->retry);
  wrintf("time: %" PRIu64 " (%s)\r\n", m->time, ms_time_to_string(nullptr, m->time, 1, nullptr, 0));
  const struct {
    const char* format;
    ComValue* value;
  } values[] = {{"id: %s\r\n", &m->id},           {"sequence: %s\r\n", &m->sequence},
                {"network: %s\r\n", &m->network}, {"src: %s\r\n", &m->src},
                {"dst: %s\r\n", &m->dst},         {"function: %s\r\n", &m->function},
                {"channel: %s\r\n", &m->channel}, {"method: %s\r\n", &m->method},
                {"segment.id: %s\r\n", &m->segment.id}};
  // The header values come from the wire: control characters are escaped, so a method name
  // cannot forge lines of its own.
  for (const auto& v : values) wrintf(v.format, wrintf_Quote(ComValue_ToString(v.value)));
  wrintf("segment.address: %u\r\n", m->segment.address);
  wrintf("segment.size = %u\r\n", m->segment.size);
  wrintf("cryptography.RSA_Signed: %s\r\n", _ComMessage_Bool(m->cryptography.RSA_Signed));
  wrintf("cryptography.RSA_Validated: %s\r\n", _ComMessage_Bool(m->cryptography.RSA_Validated));
  wrintf("cryptography.RSA_Encrypted: %s\r\n", _ComMessage_Bool(m->cryptography.RSA_Encrypted));
  wrintf("cryptography.RSA_Decrypted: %s\r\n", _ComMessage_Bool(m->cryptography.RSA_Decrypted));
  wrintf("cryptography.AES_Encrypted: %s\r\n", _ComMessage_Bool(m->cryptography.AES_Encrypted));
  wrintf("cryptography.AES_Decrypted: %s\r\n", _ComMessage_Bool(m->cryptography.AES_Decrypted));
  // The log's one redaction point for bodies: a body that arrived encrypted holds the owner's
  // settings and requests, so once it is decrypted only its size is shown.
  if (m->cryptography.RSA_Decrypted || m->cryptography.AES_Decrypted) {
    wrintf("BODY(%ub): decrypted: not shown\r\n", m->body.data ? m->body.available : 0u);
  } else {
    _ComMessage_PrintBytes("BODY", m->body.readPtr, m->body.data ? m->body.available : 0);
    _ComMessage_PrintBytes("RAW", m->body.data, m->body.data ? m->body.length : 0);
  }
  wrintf("-------------------------------\r\n");
}

uint32_t ComMessage_GetHeaderCRC(ComMessage* m) {
  if (!m) return 0;
  uint32_t crc = ~(uint32_t)m->retry;
  ComValue* values[] = {&m->id, &m->src, &m->dst, &m->network, &m->function, &m->channel, &m->method};
  for (ComValue* v : values) {
    const char* text = ComValue_ToString(v);
    crc = crc32(crc, (const uint8_t*)text, (uint32_t)strlen(text) + 1);
  }
  return crc;
}

// ---- Callback slots --------------------------------------------------------------------------

int ComMessage_SetCallback(ComMessage* message, ComMessage_Callback callback, void* user) {
  if (!message || !callback) return -1;
  for (auto& slot : message->callbacks) {
    if (slot.callback) continue;
    slot.callback = callback;
    slot.user = user;
    return 0;
  }
  return -1;
}

int ComMessage_EventCallback(ComMessage* message, ComMessage_Event event, ComMessage* other, uint64_t nowMs) {
  if (!message) return 0;
  for (int i = ComMessage_CALLBACKS - 1; i >= 0; i--) {
    // Read the slot afresh each time: a receiver may empty slots (its own included) while it runs.
    ComMessage_CallbackSlot slot = message->callbacks[i];
    if (!slot.callback) continue;
    int rc = slot.callback(slot.user, event, message, other, nowMs);
    if (rc != 0) return rc;
  }
  return 0;
}

int ComMessage_RemoveCallback(ComMessage* message, void* user) {
  if (!message) return 0;
  for (auto& slot : message->callbacks) {
    if (slot.user == user) slot = ComMessage_CallbackSlot{};
  }
  return 0;
}

int ComMessage_GetCallback(ComMessage* message, void* user, ComMessage_CallbackSlot* out) {
  if (!message) return 1;
  for (const auto& slot : message->callbacks) {
    if (slot.callback && slot.user == user) {
      if (out) *out = slot;
      return 0;
    }
  }
  return 1;
}
