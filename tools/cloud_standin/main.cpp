// vexa_cloud_standin: a cloud service of our own for running the controller on one machine. It
// listens on a TCP port and speaks the link, network, transport, device and session layers in
// the cloud's role, built from the controller's own layers:
//   - on every connection it sends "UTC" with its own wall clock (unless --no-utc);
//   - it answers the central service's "Heartbeat", asking for "Data" whenever the heartbeat's
//     digest differs from that of the last data received, and records the "Data";
//   - on command it sends requests to the controller: the device service "Discover", and JSON
//     requests to a named session.
// Messages larger than one frame (long central data, large requests and answers) go and come as
// segmented transfers, in the cloud's role as in the controller's, since both use the same layers.
//
//   vexa_cloud_standin [--port N] [--network UUID] [--no-utc] [--timeout MS] [--key]
//                      [--tls CERT KEY]
//   vexa_cloud_standin --help      prints the options and the commands, one line each
//
// With --tls the stand-in serves the link inside TLS with that certificate chain and unencrypted
// private key (PEM), as a cloud reached by cloud=tls://host:port is.
//
// With --key the stand-in makes an RSA key pair of its own under the auth server's id and
// installs its public key file as "certs/53455256-0000-0000-0000-ff2a05746b16.public" in its
// working directory (the controller's, when both run in one folder); it signs its "Encrypt"
// requests with it. The controller's public key is read from "certs" there as well.
//
// With --key the stand-in also is the auth server (function "Core", channel "Auth"): it answers
// the controller's "Encrypt" with its key, "GetKey" with code 2 (lacking) until a "SetKey"
// brought that id's records, then 1, and records "SetKey" and "SetPublicKey":
//   {"event":"getkey","id":HEX,"held":BOOL}
//   {"event":"setkey","id":HEX,"locked":BOOL,"valid":BOOL}
//   {"event":"setpublickey","id":HEX,"valid":BOOL}
// and the file-transfer service (channel "Vorp", a key pair of its own whose public record,
// signed with the auth key, "GetKey" hands out): each "req" gets a slot with a URL on the
// stand-in's own HTTP port and fresh read and write keys; a PUT with the slot's write key is
// stored as "uploads/N" (bodies up to 4095 bytes):
//   {"event":"uploads","port":N}
//   {"event":"req","path":TEXT,"size":N,"md5":HEX,"url":TEXT}
//   {"event":"upload","slot":N,"path":TEXT,"size":N,"stored":TEXT}
//   {"event":"vorp_encrypt","signed":BOOL}   an encrypted session opened to the file service;
//        "signed": its "Encrypt" carried a signature that verified with the sender's key file
//
// Standard output carries one JSON object per line and per event, nothing else (the layers'
// own log lines go to standard error):
//   {"event":"listening","port":N}              with --tls: {"event":"listening","port":N,"tls":true}
//   {"event":"connected"}                       {"event":"disconnected"}
//   {"event":"network","network":VALUE}         the controller's network, learned or changed
//   {"event":"heartbeat","from":ID,"digest":HEX,"askData":BOOL}
//   {"event":"data","digest":HEX,"size":N,"data":OBJECT}
//   {"event":"answer","id":N,"method":TEXT,"ms":N, ...}  Discover: "name","area","sessions"
//                                                        JSON: "code","data" (or "body")
//   {"event":"value","src":ADDRESS,"value":TEXT}     a point's "value" report
//   {"event":"timeout","id":N,"method":TEXT}
//   {"event":"error","message":TEXT}
// Commands, one per line on standard input:
//   discover
//   request FUNCTION CHANNEL METHOD [JSON]   e.g. request Core - Read {}
//        FUNCTION is a session function text ("Core") or a value ("STRING(Core)"), CHANNEL a
//        value ("UI8(0)"), a text, or "-" for none; JSON defaults to {}. Here and for "secure",
//        JSON may be @PATH: the body is read from that file (one longer than a terminal line).
//   core METHOD [JSON]                        the "Core" session: request Core - METHOD [JSON]
//        (Discover, Hardware, Read, Write)
//   bench N FUNCTION CHANNEL METHOD [JSON]
//        sends the request N times, each when the previous one was answered (or timed out),
//        and prints {"event":"bench","requests":N,"answered":K,"seconds":S,"perSecond":R,
//        "medianMs":M,"inFlight":1} instead of one answer per request.
//   flight F N FUNCTION CHANNEL METHOD [JSON]
//        the same with F requests in flight: a new one goes out whenever one is answered (or
//        timed out); the bench event says "inFlight":F.
//   document BYTES FUNCTION CHANNEL METHOD
//        one request whose JSON body {"pad":"xx..."} is BYTES long, so that it travels as a
//        segmented transfer; prints {"event":"document","bytes":B,"answered":BOOL,"code":C,
//        "seconds":S,"kBPerSecond":R} once it is answered or timed out (at least 60 s).
//   services METHOD [ID|JSON]                 the "Services" session: list, enable ID, disable ID
//        (an ID alone is sent as {"id": ID})
//   displays METHOD [JSON]                    the "Displays" session: Discover, GetList [{"hash"}],
//        GetDisplay {"uuid"}, GetStartpage, SetStartpage JSON, get {"uuid"}
//   app ID METHOD [JSON]                      an app's own session, channel UUID(ID):
//        read_config, write_config JSON
//   noise RATE SECONDS                        hostile traffic: random bytes at RATE bytes per second
//        for SECONDS, written between the frames the stand-in sends; prints
//        {"event":"noise","bytes":N,"seconds":S} when it ends
//   flood RATE SECONDS [garbage]              hostile "Encrypt" requests: RATE unsigned requests a
//        second for SECONDS to the controller's "Core" session, each with a fresh key (encrypted
//        with the controller's public key from "certs", else random bytes; with "garbage" always
//        128 random bytes, which take no key to make); prints
//        {"event":"flood","sent":N,"refused":M,"seconds":S} when it ends
//   encrypt [unsigned]                        opens an encrypted session to the controller's
//        "Core" session: its "Encrypt" is signed with the stand-in's key (--key) unless
//        "unsigned" is given; prints {"event":"encrypted","signed":BOOL} once it stands, or
//        {"event":"encrypt_failed"}
//   secure CHANNEL METHOD [JSON]              a JSON request through that encrypted session, to
//        the "Core" session (CHANNEL "-") or its child with that channel ("Services", "OTA",
//        UUID(app)); its answer event carries "encrypted":true when it came back encrypted
//   quit
// Requests go to the controller that sent the last heartbeat, on the network named in its
// central data or seen on its other messages, else on --network. Commands given before the
// first heartbeat wait for it (a controller may report values before it is known by its
// heartbeat) and run in their order once it came.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/Hex.h"
#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "Libs/Encryption/ComKey.h"
#include "com/DataLink.h"
#include "com/KeyStore.h"
#include "com/SimpleHTTPServer.h"
#include "com/TCPServer.h"
#include "com/TLSServer.h"
#include "com/wComDevice.h"
#include "com/wComNetwork.h"
#include "com/wComSession.h"
#include "com/wComTransport.h"
#include "core/Socket.h"

namespace {

const char* const kCentralNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
const char* const kCentralService = "UUID(53455256-0000-0000-0000-345a606ee010)";
// The stand-in's own device for the requests it sends.
const char* const kRequester = "UUID(53455256-0000-0000-0000-5354414e4430)";
const char* const kAuthServer = "UUID(53455256-0000-0000-0000-ff2a05746b16)";
const char* const kVorpService = "UUID(53455256-0000-0000-0000-564f52500a01)";
const char* const kVorpServiceText = "53455256-0000-0000-0000-564f52500a01";
const char* const kAuthNetwork = "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)";
const char* const kVorpNetwork = "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)";
const char* const kDefaultNetwork = "UUID(53455256-0000-0000-0000-00000000cafe)";

FILE* g_events = nullptr;

// Prints the object as one compact line and releases it.
// Writes the whole line. Standard input is non-blocking, and on a terminal standard output
// shares its open file: a long event (a large answer) waits for room instead of being cut.
void WriteEvent(const std::string& line) {
  int fd = fileno(g_events);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += (size_t)n;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 1000);
    } else {
      return;
    }
  }
}

void Emit(json_t* object) {
  JSONRef owned(object);
  JSONText text(object, JSON_COMPACT);
  if (text) WriteEvent(std::string(text.get()) + "\n");
}

void EmitError(const std::string& message) {
  Emit(json_pack("{s:s,s:s}", "event", "error", "message", message.c_str()));
}

ComValue Value(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text, &v);
  return v;
}

std::string Hex(const uint8_t* bytes, uint32_t n) {
  const char* text = hex_toString(bytes, n);
  return text ? text : "";
}

enum class Purpose { Answer, Bench, Document };

struct Pending {
  uint16_t id;
  std::string method;
  bool discover;
  uint64_t sentAt;
  Purpose purpose = Purpose::Answer;
  // Round trips are below a millisecond on loopback, so they are taken from the
  // high-resolution clock rather than the ms clock.
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// A benchmark run: `inFlight` requests outstanding at a time, each replaced when it ends.
struct BenchRun {
  int total = 0;
  int inFlight = 1;
  int sent = 0;
  int ended = 0;
  int answered = 0;
  std::string method;
  ComValue function{}, channel{};
  std::string body;
  std::chrono::steady_clock::time_point started;
  std::vector<double> roundTripsMs;
  bool active = false;
};
BenchRun g_bench;

// The one large request of a "document" command.
struct DocumentRun {
  size_t bytes = 0;
  std::chrono::steady_clock::time_point started;
};
DocumentRun g_document;
// Requests remembered for their answers: enough for every request a bench keeps in flight.
size_t g_pendingLimit = 64;

void BenchNext();
std::string RestAfter(const std::string& line, int skip);

// One controller connection and the stack over it.
struct Connection {
  Socket* socket = nullptr;
  TLSServer_Connection* tls = nullptr;  // instead of socket with --tls
  bool closed = false;
  DataLink link{};
  wComNetwork net{};
  wComTransport transport{};
  wComDevice* central = nullptr;
  wComSession* centralSession = nullptr;
  wComDevice* requester = nullptr;
  wComSession* secure = nullptr;  // "Core" session that encrypts to the controller, once asked
  wComDevice* auth = nullptr;      // the auth server (with --key): answers "Encrypt" with its key
  wComSession* authSession = nullptr;
  wComDevice* vorp = nullptr;      // the file-transfer service (with --key)
  wComSession* vorpSession = nullptr;
  std::deque<Pending> pending;
};

// The stand-in's own key pair (--key), under the auth server's id.
ComPrivateKey g_key{};
ComPublicKey g_publicKey{};
bool g_haveKey = false;
// The file-transfer service's pair (with --key).
ComPrivateKey g_vorpKey{};
ComPublicKey g_vorpPublic{};

struct StandIn {
  TCPServer* server = nullptr;
  TLSServer* tlsServer = nullptr;  // instead of server with --tls
  Connection* connection = nullptr;
  bool sendUTC = true;
  uint64_t timeoutMs = 4000;
  ComValue controller{};  // who sent the last heartbeat; NONE until then
  ComValue network{};     // the controller's network
  bool haveData = false;
  uint8_t dataDigest[16] = {};
};

StandIn g_standIn;

// The "noise" command's run: random bytes at a rate, between frames.
struct NoiseRun {
  bool active = false;
  double rate = 0;  // bytes per second
  std::chrono::steady_clock::time_point started, ends;
  uint64_t sent = 0;
  uint64_t state = 0x9E3779B97F4A7C15ull;  // xorshift generator
};
NoiseRun g_noise;

// The "flood" command's run.
struct FloodRun {
  bool active = false;
  double rate = 0;  // requests per second
  std::chrono::steady_clock::time_point started, ends;
  uint64_t sent = 0, refused = 0;
  bool garbage = false;  // random bytes in place of encrypted keys
};
FloodRun g_flood;

// ---- Carrier over the accepted socket ---------------------------------------------------------

int CarrierConnect(void* context) {
  auto* c = (Connection*)context;
  return c->closed ? ComCarrier_State_Error : ComCarrier_State_Connected;
}
int CarrierRead(void* context, uint8_t* buffer, uint32_t capacity) {
  auto* c = (Connection*)context;
  if (c->tls) {
    // Negative: the controller closed the stream, or it failed.
    int n = TLSServer_Connection_Read(c->tls, buffer, capacity);
    if (n < 0) c->closed = true;
    return n;
  }
  int n = Socket_Read(c->socket, buffer, capacity);
  if (c->socket->state == SOCKET_STATE_CLOSED || c->socket->state == SOCKET_STATE_FAILED) c->closed = true;
  return n;
}
int CarrierWrite(void* context, const uint8_t* bytes, uint32_t count) {
  auto* c = (Connection*)context;
  int n = c->tls ? TLSServer_Connection_Write(c->tls, bytes, count) : Socket_Write(c->socket, bytes, count);
  if (n < 0) c->closed = true;
  return n;
}
int CarrierDisconnect(void* context) {
  ((Connection*)context)->closed = true;
  return 1;
}

// ---- The central service ----------------------------------------------------------------------

// Both central messages start with the byte 1 and the 16-byte digest of the central data.
bool ReadDigest(ComMessage* m, uint8_t digest[16], const char* what) {
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1 || Buffer_ReadBuffer(&m->body, digest, 16) != 16) {
    EmitError(std::string(what) + " with a short body");
    return false;
  }
  return true;
}

void RunHeldCommands();

void OnHeartbeat(Connection* c, ComMessage* m) {
  uint8_t digest[16] = {};
  if (!ReadDigest(m, digest, "heartbeat")) return;
  bool first = g_standIn.controller.type == ComValue_Type_NONE;
  g_standIn.controller = m->src;
  bool ask = !g_standIn.haveData || memcmp(digest, g_standIn.dataDigest, sizeof(digest)) != 0;
  Emit(json_pack("{s:s,s:s,s:s,s:b}", "event", "heartbeat", "from", ComValue_ToString(&m->src), "digest",
                 Hex(digest, sizeof(digest)).c_str(), "askData", ask));
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(c->centralSession, 3, m, &answer) != 0) {
    EmitError("heartbeat answer not created");
    return;
  }
  Buffer_AddUInt8(&answer->body, 1);
  Buffer_AddUInt8(&answer->body, 0);
  Buffer_AddUInt8(&answer->body, ask ? 1 : 0);
  if (wComSession_SendMessage(c->centralSession, answer, 2000, 0, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(c->centralSession, answer);
  if (first) RunHeldCommands();
}

void LearnNetwork(const ComValue* network);

void OnData(ComMessage* m) {
  uint8_t digest[16] = {};
  if (!ReadDigest(m, digest, "data")) return;
  const char* text = (const char*)Buffer_GetReadPtr(&m->body);
  size_t n = strnlen(text, m->body.available);
  json_error_t error;
  json_t* data = json_loadb(text, n, 0, &error);
  if (!data) {
    EmitError(std::string("data that is not JSON: ") + error.text);
    return;
  }
  memcpy(g_standIn.dataDigest, digest, sizeof(digest));
  g_standIn.haveData = true;
  ComValue network;
  const char* networkText = json_string_value(json_object_get(data, "network"));
  bool named = networkText && ComValue_Parse(networkText, &network) > 0;
  Emit(json_pack("{s:s,s:s,s:i,s:o}", "event", "data", "digest", Hex(digest, sizeof(digest)).c_str(), "size", (int)n,
                 "data", data));
  if (named) LearnNetwork(&network);
}

int OnCentral(void* context, ComMessage* m, uint64_t) {
  auto* c = (Connection*)context;
  const char* method = m->method.type == ComValue_Type_STRING ? m->method.payload.STRING : "";
  if (m->type == ComMessage_Type_Request && strcmp(method, "Heartbeat") == 0)
    OnHeartbeat(c, m);
  else if (m->type == ComMessage_Type_Ack && strcmp(method, "Data") == 0)
    OnData(m);
  return 1;
}

// What no device took (the controller's "CF" keep-alives among it) tells the controller's own
// network: whatever it sends on a network other than the central one.
void LearnNetwork(const ComValue* network) {
  if (ComValue_Compare(&g_standIn.network, network) == 0) return;
  g_standIn.network = *network;
  Emit(json_pack("{s:s,s:s}", "event", "network", "network", ComValue_ToString(network)));
}

// A "value" report of the virtual device manager: one event per report.
void OnValueReport(ComMessage* m) {
  json_t* body = json_loadb((const char*)m->body.readPtr, m->body.available, JSON_DISABLE_EOF_CHECK, nullptr);
  const char* src = json_string_value(json_object_get(body, "src"));
  const char* value = json_string_value(json_object_get(body, "value"));
  if (src && value)
    Emit(json_pack("{s:s,s:s,s:s}", "event", "value", "src", src, "value", value));
  else
    EmitError("unreadable value report");
  json_decref(body);
}

// The networks of the cloud's own services (auth, file transfer) are not the controller's.
bool IsServiceNetwork(const ComValue* network) {
  for (const char* text : {kCentralNetwork, kAuthNetwork, kVorpNetwork}) {
    ComValue v = Value(text);
    if (ComValue_Compare(network, &v) == 0) return true;
  }
  return false;
}

int OnOther(void*, ComMessage* m, uint64_t) {
  if (m->network.type != ComValue_Type_NONE && !IsServiceNetwork(&m->network)) LearnNetwork(&m->network);
  if (m->type == ComMessage_Type_UnAck && m->method.type == ComValue_Type_STRING &&
      strcmp(m->method.payload.STRING, "value") == 0)
    OnValueReport(m);
  return 0;
}

// ---- The auth service -------------------------------------------------------------------------

// Ids whose records a "SetKey" brought; "GetKey" answers 1 (up to date) for them, else 2 (the
// server lacks them), so a fresh controller uploads its pair.
std::vector<std::string> g_keysHeld;

void AnswerAuth(Connection* c, ComMessage* m, std::initializer_list<uint8_t> bytes) {
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(c->authSession, -1, m, &answer) != 0 || !answer) return;
  for (uint8_t b : bytes) Buffer_AddUInt8(&answer->body, b);
  if (wComSession_SendMessage(c->authSession, answer, 2000, 0, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(c->authSession, answer);
}

int OnAuth(void* context, ComMessage* m, uint64_t) {
  auto* c = (Connection*)context;
  const char* method = m->method.type == ComValue_Type_STRING ? m->method.payload.STRING : "";
  uint8_t version = 0, id[16] = {};
  if (Buffer_ReadUInt8(&m->body, &version) != 0) version = 0;
  if (strcmp(method, "GetKey") == 0 && Buffer_ReadBuffer(&m->body, id, 16) == 16) {
    std::string text = Hex(id, 16);
    bool held = std::find(g_keysHeld.begin(), g_keysHeld.end(), text) != g_keysHeld.end();
    Emit(json_pack("{s:s,s:s,s:b}", "event", "getkey", "id", text.c_str(), "held", held));
    if (memcmp(id, g_vorpPublic.id.bytes, 16) == 0) {
      // The file service's key, signed by the auth server: no private record, the public one.
      ComMessage* answer = nullptr;
      uint32_t len = 0;
      if (wComSession_CreateResponseMessage(c->authSession, -1, m, &answer) != 0 || !answer) return 1;
      for (uint8_t b : {2, 0, 0, 1}) Buffer_AddUInt8(&answer->body, b);
      if (ComPublicKey_ToBuffer(&g_vorpPublic, &answer->body, &len) != 0 ||
          wComSession_SendMessage(c->authSession, answer, 2000, 0, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(c->authSession, answer);
      return 1;
    }
    AnswerAuth(c, m, {2, (uint8_t)(held ? 1 : 2)});
  } else if (strcmp(method, "SetKey") == 0) {
    ComPrivateKey priv{};
    ComPublicKey pub{};
    ComPrivateKey_Initialize(&priv, nullptr);
    ComPublicKey_Initialize(&pub, nullptr);
    bool ok = ComPrivateKey_FromBuffer(&priv, &m->body) == 0 && ComPublicKey_FromBuffer(&pub, &m->body) == 0 &&
              memcmp(priv.id.bytes, pub.id.bytes, 16) == 0;
    std::string text = Hex(pub.id.bytes, 16);
    if (ok) g_keysHeld.push_back(text);
    Emit(json_pack("{s:s,s:s,s:b,s:b}", "event", "setkey", "id", text.c_str(), "locked",
                   priv.lockType == ComPrivateKey_Lock_AES_256_CBC, "valid", ok));
    ComPrivateKey_Dispose(&priv);
    ComPublicKey_Dispose(&pub);
    AnswerAuth(c, m, {1});
  } else if (strcmp(method, "SetPublicKey") == 0) {
    ComPublicKey pub{};
    ComPublicKey_Initialize(&pub, nullptr);
    bool ok = ComPublicKey_FromBuffer(&pub, &m->body) == 0;
    Emit(json_pack("{s:s,s:s,s:b}", "event", "setpublickey", "id", Hex(pub.id.bytes, 16).c_str(), "valid", ok));
    ComPublicKey_Dispose(&pub);
  }
  return 1;
}

// ---- The file-transfer service ----------------------------------------------------------------

// Its own key pair under its id, the public record signed by the auth server (the controller
// fetches it through "GetKey" before it can encrypt towards the service).
SimpleHTTPServer* g_putServer = nullptr;

struct Slot {
  std::string path;
  uint8_t readKey[16];
  uint8_t writeKey[16];
};
std::vector<Slot> g_slots;

bool MakeVorpKey() {
  ComPrivateKey_Initialize(&g_vorpKey, nullptr);
  ComPublicKey_Initialize(&g_vorpPublic, nullptr);
  uuid server;
  uuid_Parse(&server, KEYSTORE_AUTH_SERVER_ID);
  ComKey* signer = ComPrivateKey_SoftUnlock(&g_key, nullptr);
  return ComPrivateKey_Generate(&g_vorpKey, ComKey_Size_1024, kVorpServiceText, nullptr) == 0 &&
         ComPrivateKey_ExportPublicKey(&g_vorpKey, &g_vorpPublic) == 0 && signer &&
         ComPublicKey_Sign(&g_vorpPublic, SystemTimeMS(nullptr) + 365ull * 24 * 3600 * 1000, server.bytes, signer) == 0;
}

// Each encrypted session the file service opens for the controller: whether its "Encrypt" came
// signed with a signature that verified against the controller's public key file.
int OnVorpEncrypt(EventHooks*, int32_t, EventHook*, void* data) {
  auto* es = (wComSession*)data;
  Emit(json_pack("{s:s,s:b}", "event", "vorp_encrypt", "signed", es && es->m_RemoteValidated));
  return 0;
}

int OnVorp(void* context, ComMessage* m, uint64_t) {
  auto* c = (Connection*)context;
  const char* method = m->method.type == ComValue_Type_STRING ? m->method.payload.STRING : "";
  if (strcmp(method, "req") != 0) return 1;
  uint8_t one = 0, two = 0, digest[16];
  uint32_t size = 0;
  char path[1024];
  if (Buffer_ReadUInt8(&m->body, &one) != 0 || Buffer_ReadUInt32(&m->body, &size) != 0 ||
      Buffer_ReadUInt8(&m->body, &two) != 0 || Buffer_ReadBuffer(&m->body, digest, 16) != 16 ||
      Buffer_ReadStringBuffer(&m->body, path, sizeof(path)) != 0) {
    EmitError("unreadable req");
    return 1;
  }
  Slot slot;
  slot.path = path;
  s_read_XKV_ChosenRandomFunc(slot.readKey, 16);
  s_read_XKV_ChosenRandomFunc(slot.writeKey, 16);
  g_slots.push_back(slot);
  std::string url = "http://127.0.0.1:" + std::to_string(SimpleHTTPServer_Port(g_putServer)) + "/files/" +
                    std::to_string(g_slots.size() - 1);
  Emit(json_pack("{s:s,s:s,s:i,s:s,s:s}", "event", "req", "path", path, "size", (int)size, "md5",
                 Hex(digest, 16).c_str(), "url", url.c_str()));
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(c->vorpSession, -1, m, &answer) != 0 || !answer) return 1;
  Buffer_AddUInt8(&answer->body, 1);
  Buffer_AddUInt8(&answer->body, 0);
  Buffer_AddString(&answer->body, url.c_str());
  Buffer_AddBuffer(&answer->body, slot.readKey, 16);
  Buffer_AddBuffer(&answer->body, slot.writeKey, 16);
  if (wComSession_SendMessage(c->vorpSession, answer, 2000, 0, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(c->vorpSession, answer);
  return 1;
}

// PUT /files/N?key=WRITEKEY: the body is kept as "uploads/N" (the stand-in's HTTP server takes
// bodies of up to 4095 bytes).
void OnPut(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void*) {
  unsigned n = 0;
  char key[33] = {};
  if (request->method != SimpleHTTPServer_Method_PUT || sscanf(request->path, "/files/%u?key=%32[0-9a-f]", &n, key) != 2 ||
      n >= g_slots.size() || Hex(g_slots[n].writeKey, 16) != key) {
    EmitError(std::string("refused upload ") + request->path);
    SimpleHTTPServer_SendError(connection, 403, "Forbidden", "refused");
    return;
  }
  Folder_Create("uploads");
  std::string stored = "uploads/" + std::to_string(n);
  FILE* f = fopen(stored.c_str(), "wb");
  if (f) {
    fwrite(request->body, 1, (size_t)request->bodyLength, f);
    fclose(f);
  }
  Emit(json_pack("{s:s,s:i,s:s,s:i,s:s}", "event", "upload", "slot", (int)n, "path", g_slots[n].path.c_str(), "size",
                 (int)request->bodyLength, "stored", stored.c_str()));
  SimpleHTTPServer_SendResponse(connection, 200, "OK", "text/plain", "", 0);
}

// ---- Requests to the controller ---------------------------------------------------------------

void EmitDiscover(json_t* event, ComMessage* answer) {
  Buffer* in = &answer->body;
  uint8_t version = 0;
  uint8_t reserved[16];
  const char* name = nullptr;
  const char* area = nullptr;
  if (Buffer_ReadUInt8(in, &version) != 0 || Buffer_ReadBuffer(in, reserved, 16) != 16 ||
      Buffer_ReadString(in, &name) != 0 || Buffer_ReadString(in, &area) != 0) {
    json_object_set_new(event, "error", json_string("short Discover answer"));
    return;
  }
  json_object_set_new(event, "name", json_string(name));
  json_object_set_new(event, "area", json_string(area));
  json_t* sessions = json_array();
  while (in->available > 0) {
    uuid id;
    ComValue function, channel;
    if (Buffer_ReadBuffer(in, id.bytes, 16) != 16 || Buffer_ReadComValue(in, &function) != 0 ||
        Buffer_ReadComValue(in, &channel) != 0)
      break;
    json_t* s = json_object();
    json_object_set_new(s, "name", json_string(Hex(id.bytes, 16).c_str()));
    json_object_set_new(s, "function", json_string(ComValue_ToString(&function)));
    json_object_set_new(s, "channel", json_string(ComValue_ToString(&channel)));
    json_array_append_new(sessions, s);
  }
  json_object_set_new(event, "sessions", sessions);
}

void EmitJSONAnswer(json_t* event, ComMessage* answer) {
  const char* text = (const char*)Buffer_GetReadPtr(&answer->body);
  size_t n = text ? strnlen(text, answer->body.available) : 0;
  json_t* body = n ? json_loadb(text, n, 0, nullptr) : nullptr;
  if (!body) {
    json_object_set_new(event, "error", json_string("answer that is not JSON"));
    return;
  }
  json_t* code = json_object_get(body, "code");
  if (code) {
    json_object_set(event, "code", code);
    json_t* data = json_object_get(body, "data");
    if (data) json_object_set(event, "data", data);
  } else {
    json_object_set(event, "body", body);
  }
  json_decref(body);
}

int OnRequestEvent(void* user, ComMessage_Event event, ComMessage*, ComMessage* answer, uint64_t now) {
  auto* p = (Pending*)user;
  bool answered = event == ComMessage_Event_RESPONSE && answer;
  bool failed = event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR;
  if (p->purpose == Purpose::Bench) {
    if (!answered && !failed) return 0;
    g_bench.ended++;
    if (answered) {
      g_bench.answered++;
      g_bench.roundTripsMs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p->at).count());
    }
    BenchNext();
    return answered ? 1 : 0;
  }
  if (p->purpose == Purpose::Document) {
    if (!answered && !failed) return 0;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_document.started).count();
    json_t* e = json_pack("{s:s,s:I,s:b,s:f,s:f}", "event", "document", "bytes", (json_int_t)g_document.bytes,
                          "answered", answered, "seconds", seconds, "kBPerSecond",
                          seconds > 0 ? (double)g_document.bytes / 1000.0 / seconds : 0.0);
    if (answered) EmitJSONAnswer(e, answer);
    json_object_del(e, "data");
    Emit(e);
    return answered ? 1 : 0;
  }
  if (event == ComMessage_Event_RESPONSE && answer) {
    json_t* e = json_pack("{s:s,s:i,s:s,s:I}", "event", "answer", "id", (int)p->id, "method", p->method.c_str(), "ms",
                          (json_int_t)(now - p->sentAt));
    if (answer->cryptography.AES_Decrypted) json_object_set_new(e, "encrypted", json_true());
    if (p->discover)
      EmitDiscover(e, answer);
    else
      EmitJSONAnswer(e, answer);
    Emit(e);
    return 1;
  }
  if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_ERROR)
    Emit(json_pack("{s:s,s:i,s:s}", "event", event == ComMessage_Event_TIMEOUT ? "timeout" : "error", "id", (int)p->id,
                   "method", p->method.c_str()));
  return 0;
}

// A value from a command word: a value text as it stands, otherwise a STRING of the word.
bool WordValue(const std::string& word, ComValue* out) {
  ComValue_Clear(out);
  if (word == "-") return true;
  if (ComValue_Parse(word.c_str(), out) > 0) return true;
  return ComValue_SetString(out, word.c_str(), 0) == 0;
}

bool SendRequest(ComMessage_Type type, const char* method, const ComValue* function, const ComValue* channel,
                 json_t* body, bool discover, Purpose purpose = Purpose::Answer) {
  Connection* c = g_standIn.connection;
  if (!c) {
    json_decref(body);
    EmitError("no controller connected");
    return false;
  }
  if (g_standIn.controller.type == ComValue_Type_NONE) {
    json_decref(body);
    EmitError("no heartbeat from the controller yet");
    return false;
  }
  ComMessage* m = nullptr;
  if (wComDevice_CreateMessage(c->requester, type, -1, &m) != 0) {
    json_decref(body);
    EmitError("request not created");
    return false;
  }
  m->dst = g_standIn.controller;
  m->network = g_standIn.network;
  if (function) m->function = *function;
  if (channel) m->channel = *channel;
  ComMessage_SetMethodString(m, method);
  if (body) {
    JSONRef owned(body);
    JSONText text(body, JSON_COMPACT);
    m->content = ComMessage_Content_JSON;
    if (text) Buffer_AddBuffer(&m->body, text.get(), (uint32_t)strlen(text.get()) + 1);
  }
  // Answered requests are forgotten once their successors exist, so a long run stays small.
  while (c->pending.size() > g_pendingLimit) c->pending.pop_front();
  c->pending.push_back({(uint16_t)m->id.payload.UI16, method, discover, SystemMonotonicMS(nullptr), purpose});
  ComMessage_SetCallback(m, OnRequestEvent, &c->pending.back());
  uint64_t timeout = g_standIn.timeoutMs;
  // A large document travels for longer than a plain request may take.
  if (purpose == Purpose::Document && timeout < 60000) timeout = 60000;
  if (wComDevice_SendMessage(c->requester, m, timeout, 0) != 0) {
    wComDevice_DestroyMessage(c->requester, m);
    EmitError("request not sent");
    return false;
  }
  return true;
}

int OnSecureEvent(EventHooks*, int32_t event, EventHook*, void*) {
  if (event == wComSession_Event_Encrypted)
    Emit(json_pack("{s:s,s:b}", "event", "encrypted", "signed", g_standIn.connection &&
                                                               g_standIn.connection->requester->privateKey != nullptr));
  if (event == wComSession_Event_EncryptFailed) Emit(json_pack("{s:s}", "event", "encrypt_failed"));
  return 0;
}

void Encrypt(bool unsignedRequest) {
  Connection* c = g_standIn.connection;
  if (!c || g_standIn.controller.type != ComValue_Type_UUID) {
    EmitError("no controller to encrypt to");
    return;
  }
  if (c->secure) {
    wComDevice_DestroySession(c->requester, c->secure);
    c->secure = nullptr;
  }
  wComDevice_SetNetworkID(c->requester, &g_standIn.network);
  if (unsignedRequest || !g_haveKey) {
    wComDevice_SetKey(c->requester, nullptr, nullptr);
  } else {
    wComDevice_SetKey(c->requester, &g_key, &g_publicKey);
  }
  ComValue core = Value("STRING(Core)");
  if (wComDevice_CreateSession(c->requester, nullptr, &core, nullptr, &g_standIn.controller, &c->secure) != 0) {
    EmitError("session not created");
    return;
  }
  EventHooks_Hook(&c->secure->hooks, nullptr, OnSecureEvent);
  if (wComSession_Encrypt(c->secure) != 0) EmitError("encryption not started");
}

void SendSecure(const char* method, const ComValue* channel, json_t* body) {
  Connection* c = g_standIn.connection;
  if (!c || !c->secure || !c->secure->encryptedSession) {
    json_decref(body);
    EmitError("no encrypted session");
    return;
  }
  ComMessage* m = nullptr;
  if (wComSession_CreateJSONMessage(c->secure, &g_standIn.controller, ComMessage_Type_Request, method, body, &m) != 0) {
    EmitError("request not created");
    return;
  }
  m->channel = *channel;
  m->network = g_standIn.network;
  while (c->pending.size() > g_pendingLimit) c->pending.pop_front();
  c->pending.push_back({(uint16_t)m->id.payload.UI16, method, false, SystemMonotonicMS(nullptr)});
  if (wComSession_SendMessage(c->secure, m, g_standIn.timeoutMs, 0, OnRequestEvent, &c->pending.back()) != 0) {
    wComSession_DestroyMessage(c->secure, m);
    EmitError("request not sent");
  }
}

// Result: whether the request went out; one that did not has ended at once.
bool BenchSend() {
  g_bench.sent++;
  json_t* body = json_loads(g_bench.body.c_str(), JSON_DECODE_ANY, nullptr);
  if (SendRequest(ComMessage_Type_Request, g_bench.method.c_str(), &g_bench.function, &g_bench.channel,
                  body ? body : json_object(), false, Purpose::Bench))
    return true;
  g_bench.ended++;
  return false;
}

// Called when a bench request ended (and once at the start): keeps the run's requests in
// flight, and reports once every one of them has ended.
void BenchNext() {
  if (!g_bench.active) return;
  if (g_bench.ended >= g_bench.total) {
    g_bench.active = false;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_bench.started).count();
    std::vector<double>& rt = g_bench.roundTripsMs;
    double median = 0;
    if (!rt.empty()) {
      std::sort(rt.begin(), rt.end());
      median = rt.size() % 2 ? rt[rt.size() / 2] : (rt[rt.size() / 2 - 1] + rt[rt.size() / 2]) / 2;
    }
    Emit(json_pack("{s:s,s:i,s:i,s:f,s:f,s:f,s:i}", "event", "bench", "requests", g_bench.total, "answered",
                   g_bench.answered, "seconds", seconds, "perSecond", seconds > 0 ? g_bench.answered / seconds : 0.0,
                   "medianMs", median, "inFlight", g_bench.inFlight));
    return;
  }
  while (g_bench.sent < g_bench.total && g_bench.sent - g_bench.ended < g_bench.inFlight) {
    // A request that could not be sent has ended (its error is printed): no retry in a loop.
    if (!BenchSend()) {
      g_bench.total = g_bench.sent;
      BenchNext();
      return;
    }
  }
}

// Starts a run of `total` requests with `inFlight` outstanding at a time; the words from
// `methodWord` on are METHOD [JSON].
void StartBench(int total, int inFlight, const char* functionWord, const char* channelWord, const std::string& line,
                int methodWord) {
  char method[256] = {};
  ComValue function, channel;
  std::string methodAndBody = RestAfter(line, methodWord - 1);
  if (sscanf(methodAndBody.c_str(), "%255s", method) != 1 || total <= 0 || inFlight <= 0 ||
      !WordValue(functionWord, &function) || !WordValue(channelWord, &channel)) {
    EmitError("usage: bench N FUNCTION CHANNEL METHOD [JSON] / flight F N FUNCTION CHANNEL METHOD [JSON]");
    return;
  }
  std::string body = RestAfter(line, methodWord);
  g_bench = BenchRun{};
  g_bench.total = total;
  g_bench.inFlight = inFlight;
  g_bench.method = method;
  g_bench.function = function;
  g_bench.channel = channel;
  g_bench.body = body.find_first_not_of(" \t\r") == std::string::npos ? "{}" : body;
  g_bench.active = true;
  g_bench.started = std::chrono::steady_clock::now();
  g_pendingLimit = 64 + (size_t)inFlight;
  BenchNext();
}

void SendDocument(size_t bytes, const char* functionWord, const char* channelWord, const char* method) {
  ComValue function, channel;
  if (bytes < 16 || !WordValue(functionWord, &function) || !WordValue(channelWord, &channel)) {
    EmitError("usage: document BYTES FUNCTION CHANNEL METHOD");
    return;
  }
  // {"pad":"..."} and the terminating NUL the request carries make up BYTES.
  std::string pad(bytes - 11, 'x');
  g_document = DocumentRun{};
  g_document.bytes = bytes;
  g_document.started = std::chrono::steady_clock::now();
  SendRequest(ComMessage_Type_Request, method, &function, &channel, json_pack("{s:s}", "pad", pad.c_str()), false,
              Purpose::Document);
}

// The words after the first `skip` words of a line.
std::string RestAfter(const std::string& line, int skip) {
  size_t at = 0;
  for (int i = 0; i < skip; i++) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) return "";
    at = line.find_first_of(" \t", at);
    if (at == std::string::npos) return "";
  }
  return line.substr(at);
}

std::vector<std::string> g_heldCommands;

// The JSON body of a command: {} for none; "@PATH" reads it from that file (a body longer than
// a terminal passes whole); otherwise the text itself. None, with an error event, when it does
// not parse.
json_t* CommandBody(const std::string& rest) {
  size_t start = rest.find_first_not_of(" \t\r");
  if (start == std::string::npos) return json_object();
  json_error_t error;
  json_t* body = nullptr;
  if (rest[start] == '@') {
    std::string path = rest.substr(start + 1);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\r')) path.pop_back();
    body = json_load_file(path.c_str(), JSON_DECODE_ANY, &error);
  } else {
    body = json_loads(rest.c_str(), JSON_DECODE_ANY, &error);
  }
  if (!body) EmitError(std::string("bad JSON: ") + error.text);
  return body;
}

void Command(const std::string& line) {
  char word[4][256] = {};
  int n = sscanf(line.c_str(), "%255s %255s %255s %255s", word[0], word[1], word[2], word[3]);
  if (n <= 0) return;
  std::string verb = word[0];
  if (verb == "quit") exit(0);
  // Every other command is addressed to the controller, which its first heartbeat names.
  if (g_standIn.controller.type == ComValue_Type_NONE && g_standIn.connection) {
    g_heldCommands.push_back(line);
    return;
  }
  if (verb == "discover") {
    SendRequest(ComMessage_Type_ServiceRequest, "Discover", nullptr, nullptr, nullptr, true);
    return;
  }
  if (verb == "core" && n >= 2) {
    // The same request with the "Core" session's function and no channel.
    Command("request Core -" + RestAfter(line, 1));
    return;
  }
  if (verb == "request" && n >= 4) {
    ComValue function, channel;
    if (!WordValue(word[1], &function) || !WordValue(word[2], &channel)) {
      EmitError("bad function or channel");
      return;
    }
    json_t* body = CommandBody(RestAfter(line, 4));
    if (!body) return;
    SendRequest(ComMessage_Type_Request, word[3], &function, &channel, body, false);
    return;
  }
  if (verb == "bench" && n >= 4) {
    StartBench(atoi(word[1]), 1, word[2], word[3], line, 5);
    return;
  }
  if (verb == "flight" && n >= 4) {
    char functionWord[256] = {}, channelWord[256] = {};
    int total = 0;
    if (sscanf(line.c_str(), "%*s %*s %d %255s %255s", &total, functionWord, channelWord) != 3) {
      EmitError("usage: flight F N FUNCTION CHANNEL METHOD [JSON]");
      return;
    }
    StartBench(total, atoi(word[1]), functionWord, channelWord, line, 6);
    return;
  }
  if (verb == "document" && n >= 4) {
    char method[256] = {};
    if (sscanf(line.c_str(), "%*s %*s %*s %*s %255s", method) != 1) {
      EmitError("usage: document BYTES FUNCTION CHANNEL METHOD");
      return;
    }
    SendDocument(strtoul(word[1], nullptr, 10), word[2], word[3], method);
    return;
  }
  if (verb == "services" && n >= 2) {
    // The app registry's "Services" session; an ID alone becomes {"id": ID}.
    std::string rest = RestAfter(line, 1);
    if (n >= 3 && word[2][0] != '{') {
      JSONRef body(json_pack("{s:s}", "id", word[2]));
      JSONText text(body.get(), JSON_COMPACT);
      rest = std::string(" ") + word[1] + " " + (text ? text.get() : "{}");
    }
    Command("request Core Services" + rest);
    return;
  }
  if (verb == "displays" && n >= 2) {
    // The displays registry's "Displays" session.
    Command("request Core Displays" + RestAfter(line, 1));
    return;
  }
  if (verb == "noise" && n >= 3) {
    g_noise = NoiseRun{};
    g_noise.rate = strtod(word[1], nullptr);
    g_noise.started = std::chrono::steady_clock::now();
    g_noise.ends = g_noise.started + std::chrono::milliseconds((int64_t)(strtod(word[2], nullptr) * 1000));
    g_noise.active = g_noise.rate > 0;
    return;
  }
  if (verb == "flood" && n >= 3) {
    g_flood = FloodRun{};
    g_flood.rate = strtod(word[1], nullptr);
    g_flood.started = std::chrono::steady_clock::now();
    g_flood.ends = g_flood.started + std::chrono::milliseconds((int64_t)(strtod(word[2], nullptr) * 1000));
    g_flood.active = g_flood.rate > 0;
    g_flood.garbage = n >= 4 && std::string(word[3]) == "garbage";
    return;
  }
  if (verb == "encrypt") {
    Encrypt(n >= 2 && std::string(word[1]) == "unsigned");
    return;
  }
  if (verb == "secure" && n >= 3) {
    ComValue channel;
    if (!WordValue(word[1], &channel)) {
      EmitError("bad channel");
      return;
    }
    json_t* body = CommandBody(RestAfter(line, 3));
    if (!body) return;
    SendSecure(word[2], &channel, body);
    return;
  }
  if (verb == "app" && n >= 3) {
    // An app's own session: its UUID is the channel.
    Command(std::string("request Core UUID(") + word[1] + ")" + RestAfter(line, 2));
    return;
  }
  EmitError("unknown command: " + line);
}

void RunHeldCommands() {
  std::vector<std::string> held;
  held.swap(g_heldCommands);
  for (const std::string& line : held) Command(line);
}

// ---- Connections ------------------------------------------------------------------------------

void CloseConnection() {
  Connection* c = g_standIn.connection;
  if (!c) return;
  g_standIn.connection = nullptr;
  if (c->centralSession) wComSession_Dispose(c->centralSession);
  if (c->secure) wComSession_Dispose(c->secure);
  if (c->authSession) wComSession_Dispose(c->authSession);
  if (c->vorpSession) wComSession_Dispose(c->vorpSession);
  DataLink_Dispose(&c->link);
  wComTransport_Dispose(&c->transport);
  Socket_DisposePtr(&c->socket);
  TLSServer_Connection_DisposePtr(&c->tls);
  delete c;
  Emit(json_pack("{s:s}", "event", "disconnected"));
}

void SendUTC(Connection* c) {
  ComMessage* m = nullptr;
  if (wComTransport_CreateMessage(&c->transport, ComMessage_Type_Service, 9, &m) != 0) return;
  ComMessage_SetMethodString(m, "UTC");
  Buffer_AddUInt8(&m->body, 2);
  Buffer_AddUInt64(&m->body, SystemTimeMS(nullptr));
  if (wComTransport_SendMessage(&c->transport, m, 2000, 0) != 0) wComTransport_DestroyMessage(&c->transport, m);
}

// Builds the stack over a new connection, whose socket or TLS connection is set.
int SetUpConnection(Connection* c);

int OnConnection(Socket* socket, void*) {
  // A controller that connects again replaces its earlier connection.
  CloseConnection();
  auto* c = new Connection;
  c->socket = socket;
  return SetUpConnection(c);
}

int OnTlsConnection(TLSServer_Connection* connection, void*) {
  CloseConnection();
  auto* c = new Connection;
  c->tls = connection;
  return SetUpConnection(c);
}

int SetUpConnection(Connection* c) {
  DataLink_Initialize(&c->link);
  wComNetwork_Initialize(&c->net, 0);
  wComTransport_Initialize(&c->transport);
  ComMessage_FuncOut_Set(&c->link.funcOut, &c->net, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr);
  ComMessage_FuncIn_Set(&c->net.funcIn, &c->link, DataLink_GetMaxSize);
  ComMessage_FuncOut_Set(&c->net.funcOut, &c->transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                         nullptr);
  ComMessage_FuncIn_Set(&c->transport.funcIn, &c->net, wComNetwork_GetMaxSize);
  ComMessage_FuncOut_Set(&c->transport.funcOut, c, nullptr, OnOther, nullptr);
  ComCarrier carrier{};
  carrier.context = c;
  carrier.Connect = CarrierConnect;
  carrier.Read = CarrierRead;
  carrier.Write = CarrierWrite;
  carrier.Disconnect = CarrierDisconnect;
  DataLink_Setup(&c->link, &carrier);

  ComValue centralId = Value(kCentralService), centralNetwork = Value(kCentralNetwork);
  ComValue requesterId = Value(kRequester);
  ComValue function = Value("STRING(Central)"), channel = Value("UI8(0)");
  if (wComTransport_CreateDevice(&c->transport, &centralId, &centralNetwork, &c->central) != 0 ||
      wComDevice_CreateSession(c->central, nullptr, &function, &channel, nullptr, &c->centralSession) != 0 ||
      wComTransport_CreateDevice(&c->transport, &requesterId, nullptr, &c->requester) != 0) {
    EmitError("stack not created");
    g_standIn.connection = c;
    CloseConnection();
    return 0;
  }
  ComMessage_FuncOut_Set(&c->centralSession->funcOut, c, nullptr, OnCentral, nullptr);
  if (g_haveKey) {
    ComValue authId = Value(kAuthServer), authFunction = Value("STRING(Core)"), authChannel = Value("STRING(Auth)");
    if (wComTransport_CreateDevice(&c->transport, &authId, nullptr, &c->auth) == 0 &&
        wComDevice_CreateSession(c->auth, nullptr, &authFunction, &authChannel, nullptr, &c->authSession) == 0) {
      wComDevice_SetKey(c->auth, &g_key, &g_publicKey);
      ComMessage_FuncOut_Set(&c->authSession->funcOut, c, nullptr, OnAuth, nullptr);
    } else {
      EmitError("auth service not created");
    }
    ComValue vorpId = Value(kVorpService), vorpFunction = Value("STRING(Core)"), vorpChannel = Value("STRING(Vorp)");
    if (wComTransport_CreateDevice(&c->transport, &vorpId, nullptr, &c->vorp) == 0 &&
        wComDevice_CreateSession(c->vorp, nullptr, &vorpFunction, &vorpChannel, nullptr, &c->vorpSession) == 0) {
      wComDevice_SetKey(c->vorp, &g_vorpKey, &g_vorpPublic);
      ComMessage_FuncOut_Set(&c->vorpSession->funcOut, c, nullptr, OnVorp, nullptr);
      EventHooks_HookEvent(&c->vorpSession->hooks, wComSession_Event_NewEncryptSpawn, nullptr, OnVorpEncrypt);
    } else {
      EmitError("file service not created");
    }
  }
  g_standIn.connection = c;
  Emit(json_pack("{s:s}", "event", "connected"));
  if (g_standIn.sendUTC) SendUTC(c);
  return 0;
}

// Writes the random bytes the noise run owes by now, while no frame is half written (a frame
// cut by noise would be lost to this side's own fault).
void SendNoise(Connection* c) {
  if (!g_noise.active || !c || c->closed || c->link.tx.message.body.available > 0) return;
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(std::min(now, g_noise.ends) - g_noise.started).count();
  uint64_t owed = (uint64_t)(elapsed * g_noise.rate);
  uint8_t chunk[4096];
  while (g_noise.sent < owed) {
    uint32_t n = (uint32_t)std::min<uint64_t>(sizeof(chunk), owed - g_noise.sent);
    for (uint32_t i = 0; i < n; i++) {
      g_noise.state ^= g_noise.state << 13;
      g_noise.state ^= g_noise.state >> 7;
      g_noise.state ^= g_noise.state << 17;
      chunk[i] = (uint8_t)g_noise.state;
    }
    int written = CarrierWrite(c, chunk, n);
    if (written <= 0) break;
    g_noise.sent += (uint64_t)written;
  }
  if (now >= g_noise.ends) {
    g_noise.active = false;
    Emit(json_pack("{s:s,s:I,s:f}", "event", "noise", "bytes", (json_int_t)g_noise.sent, "seconds", elapsed));
  }
}

// Sends the "Encrypt" requests the flood owes by now; those the queue refuses are counted.
void SendFlood(Connection* c) {
  if (!g_flood.active || !c || c->closed || g_standIn.controller.type != ComValue_Type_UUID) return;
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(std::min(now, g_flood.ends) - g_flood.started).count();
  uint64_t owed = (uint64_t)(elapsed * g_flood.rate);
  ComPublicKey* peer = g_flood.garbage ? nullptr : KeyStore_GetPeer(g_standIn.controller.payload.UUID);
  ComKey* key = peer ? ComPublicKey_GetKey(peer) : nullptr;
  ComValue core = Value("STRING(Core)");
  while (g_flood.sent + g_flood.refused < owed) {
    uint8_t block[35] = {1, 1, 32};
    s_read_XKV_ChosenRandomFunc(block + 3, 32);
    uint8_t cipher[256];
    uint32_t length = 128;
    if (!key || ComKey_Encrypt(key, block, sizeof(block), cipher, &length) != 0) {
      length = 128;
      s_read_XKV_ChosenRandomFunc(cipher, length);
    }
    ComMessage* m = nullptr;
    if (wComDevice_CreateMessage(c->requester, ComMessage_Type_ServiceRequest, -1, &m) != 0) {
      g_flood.refused++;
      break;
    }
    m->dst = g_standIn.controller;
    m->network = g_standIn.network;
    m->function = core;
    ComMessage_SetMethodString(m, "Encrypt");
    m->cryptography.RSA_Encrypted = 1;
    Buffer_AddBuffer(&m->body, cipher, length);
    if (wComDevice_SendMessage(c->requester, m, 100, 0) != 0) {
      wComDevice_DestroyMessage(c->requester, m);
      g_flood.refused++;
      continue;
    }
    g_flood.sent++;
  }
  if (now >= g_flood.ends) {
    g_flood.active = false;
    Emit(json_pack("{s:s,s:I,s:I,s:f}", "event", "flood", "sent", (json_int_t)g_flood.sent, "refused",
                   (json_int_t)g_flood.refused, "seconds", elapsed));
  }
}

// Reads whole lines from standard input without blocking.
// Without commands (end of input) the stand-in still serves heartbeats and data.
bool g_inputClosed = false;

void ReadCommands(std::string* partial) {
  char chunk[512];
  while (!g_inputClosed) {
    ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n == 0) g_inputClosed = true;
    if (n <= 0) return;
    partial->append(chunk, (size_t)n);
    size_t nl;
    while ((nl = partial->find('\n')) != std::string::npos) {
      std::string line = partial->substr(0, nl);
      partial->erase(0, nl + 1);
      Command(line);
    }
  }
}

}  // namespace

// What --help prints: the options and the commands, one line each (the comment at the top of
// this file says more of each).
const char kHelp[] =
    "usage: vexa_cloud_standin [--port N] [--network UUID] [--no-utc] [--timeout MS] [--key] [--tls CERT KEY]\n"
    "Events go to standard output, one JSON line each; commands come on standard input, one a line:\n"
    "  discover                                  the device service's \"Discover\"\n"
    "  request FUNCTION CHANNEL METHOD [JSON]    a JSON request to a session (CHANNEL \"-\" for none; JSON or @FILE)\n"
    "  core METHOD [JSON]                        the \"Core\" session: Discover, Hardware, Read, Write\n"
    "  services METHOD [ID|JSON]                 the \"Services\" session: list, enable ID, disable ID\n"
    "  displays METHOD [JSON]                    the \"Displays\" session: Discover, GetList, GetDisplay, ...\n"
    "  app ID METHOD [JSON]                      an app's own session: read_config, write_config JSON\n"
    "  encrypt [unsigned]                        opens the encrypted session to \"Core\" (signed with --key)\n"
    "  secure CHANNEL METHOD [JSON]              a request through that session (\"-\", Services, OTA, UUID(app))\n"
    "  bench N FUNCTION CHANNEL METHOD [JSON]    N requests one after the other; one bench event\n"
    "  flight F N FUNCTION CHANNEL METHOD [JSON] the same with F requests in flight\n"
    "  document BYTES FUNCTION CHANNEL METHOD    one request of BYTES, sent as a segmented transfer\n"
    "  noise RATE SECONDS                        random bytes between the frames (hostile traffic)\n"
    "  flood RATE SECONDS                        unsigned \"Encrypt\" requests to \"Core\" (hostile traffic)\n"
    "  quit                                      ends the stand-in\n";

int main(int argc, char** argv) {
  uint16_t port = 0;
  const char* tlsCertificate = nullptr;
  const char* tlsKey = nullptr;
  g_standIn.network = Value(kDefaultNetwork);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help") {
      fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--port" && i + 1 < argc) {
      port = (uint16_t)strtoul(argv[++i], nullptr, 10);
    } else if (a == "--network" && i + 1 < argc) {
      if (ComValue_Parse(argv[++i], &g_standIn.network) <= 0) {
        fprintf(stderr, "bad --network value\n");
        return 2;
      }
    } else if (a == "--no-utc") {
      g_standIn.sendUTC = false;
    } else if (a == "--timeout" && i + 1 < argc) {
      g_standIn.timeoutMs = strtoull(argv[++i], nullptr, 10);
    } else if (a == "--key") {
      g_haveKey = true;
    } else if (a == "--tls" && i + 2 < argc) {
      tlsCertificate = argv[++i];
      tlsKey = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--port N] [--network UUID] [--no-utc] [--timeout MS] [--key] [--tls CERT KEY]\n",
              argv[0]);
      return 2;
    }
  }
  // Events keep standard output to themselves; the layers' log lines go to standard error.
  int eventsFd = dup(STDOUT_FILENO);
  g_events = fdopen(eventsFd, "w");
  if (!g_events || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

  if (g_haveKey) {
    ComPrivateKey_Initialize(&g_key, nullptr);
    ComPublicKey_Initialize(&g_publicKey, nullptr);
    Folder_Create("certs");
    if (ComPrivateKey_Generate(&g_key, ComKey_Size_1024, KEYSTORE_AUTH_SERVER_ID, nullptr) != 0 ||
        ComPrivateKey_ExportPublicKey(&g_key, &g_publicKey) != 0 || ComPublicKey_Save(&g_publicKey) != 0) {
      EmitError("key pair not made");
      return 1;
    }
    if (!MakeVorpKey()) {
      EmitError("file service key not made");
      return 1;
    }
    SimpleHTTPServer_Config http{};
    http.handler = OnPut;
    if (SimpleHTTPServer_InitializePtr(&http, &g_putServer) != 0 || SimpleHTTPServer_Listen(g_putServer, 0) != 0) {
      EmitError("cannot listen for uploads");
      return 1;
    }
    Emit(json_pack("{s:s,s:i}", "event", "uploads", "port", (int)SimpleHTTPServer_Port(g_putServer)));
  }
  if (tlsCertificate) {
    if (TLSServer_InitializePtr(1, nullptr, &g_standIn.tlsServer) != 0 ||
        TLSServer_SetCertificate(g_standIn.tlsServer, tlsCertificate, tlsKey) != 0 ||
        TLSServer_Listen(g_standIn.tlsServer, port, OnTlsConnection) != 0) {
      EmitError("cannot listen with TLS");
      return 1;
    }
  } else if (TCPServer_InitializePtr(1, nullptr, &g_standIn.server) != 0 ||
             TCPServer_Listen(g_standIn.server, port, OnConnection) != 0) {
    EmitError("cannot listen");
    return 1;
  }
  int listenFd = g_standIn.tlsServer ? g_standIn.tlsServer->fd : g_standIn.server->fd;
  int listenPort = g_standIn.tlsServer ? g_standIn.tlsServer->port : g_standIn.server->port;
  // The plain event stays as it was: scripts read the port up to its closing brace.
  if (g_standIn.tlsServer) {
    Emit(json_pack("{s:s,s:i,s:b}", "event", "listening", "port", listenPort, "tls", 1));
  } else {
    Emit(json_pack("{s:s,s:i}", "event", "listening", "port", listenPort));
  }

  std::string partial;
  constexpr uint64_t kTimerStepMs = 10;
  for (;;) {
    if (g_standIn.tlsServer) {
      TLSServer_Work(g_standIn.tlsServer);
    } else {
      TCPServer_Work(g_standIn.server);
    }
    if (g_putServer) SimpleHTTPServer_Work(g_putServer);
    ReadCommands(&partial);
    uint64_t now = SystemMonotonicMS(nullptr);
    if (Connection* c = g_standIn.connection) {
      SendNoise(c);
      SendFlood(c);
      DataLink_Work(&c->link, now);
      wComTransport_Work(&c->transport, now);
      if (c->closed) CloseConnection();
    }
    fflush(stdout);
    // Wait on the listener, the commands and the controller's socket, so that a frame is taken
    // up the moment it arrives, but not while the link or the transport has a step ready (a
    // frame half written, a message queued, a segment to send): a fixed poll step there would
    // add its length to every round trip. The upload server and the links' timers are served
    // at least every kTimerStepMs.
    const Connection* c = g_standIn.connection;
    uint64_t wait = kTimerStepMs;
    if (c && !c->closed) {
      now = SystemMonotonicMS(nullptr);
      uint64_t due = std::min(DataLink_NextDue(&c->link, now), wComTransport_NextDue(&c->transport, now, 1));
      wait = due <= now ? 0 : std::min<uint64_t>(due - now, kTimerStepMs);
      // Input the TLS session already took from the socket: poll would not show it.
      if (c->tls && TLSServer_Connection_Pending(c->tls)) wait = 0;
      if ((g_noise.active || g_flood.active) && wait > 1) wait = 1;  // the noise and the flood keep their pace
    }
    const Socket* connectionSocket = c ? (c->tls ? c->tls->socket : c->socket) : nullptr;
    int connectionFd = connectionSocket && !c->closed ? connectionSocket->fd : -1;
    struct pollfd fds[3] = {{listenFd, POLLIN, 0},
                            {g_inputClosed ? -1 : STDIN_FILENO, POLLIN, 0},
                            {connectionFd, POLLIN, 0}};
    poll(fds, 3, (int)wait);
  }
}
