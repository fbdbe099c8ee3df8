// DNS client. Resolve is called from other tasks' connect steps and the task takes in replies;
// both run on the one thread, so the table is never touched by two at once. The task reads at
// most one datagram per 100 ms and suspends itself while no entry waits for an answer or for
// its failure to expire; a successful query resumes it. In between it sleeps until the earliest
// time-out of an entry, and while a query is out its socket wakes it for the reply.
//
// Replies are trusted only as far as they must be: a datagram counts only when it comes from
// the resolver's address and port, carries a random query id of an entry, has the QR bit set
// and echoes that entry's question. Everything read from the wire is bounded by the datagram
// before it is used, and a name's compression pointers must point backwards, so decoding ends.
#include "core/Vexa_DNSClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Libs/Descriptor.h"
#include "Libs/Memory.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "Libs/yuarel.h"

Vexa_DNSClient* g_Vexa_DNSClient = nullptr;

namespace {

constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kMinQuestionSize = 5;  // root name, QTYPE, QCLASS
constexpr uint32_t kQueryBufferSize = 1024;
constexpr uint32_t kReceiveBufferSize = 2048;
constexpr uint32_t kMaxLabelLength = 63;
constexpr uint64_t kWorkIntervalMs = 100;
constexpr uint16_t kFlagsRecursionDesired = 0x0100;
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagTruncated = 0x0200;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIN = 1;

// Query ids are unpredictable, so that a forged reply has to guess one.
uint16_t RandomId() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof(id), GRND_NONBLOCK) != (ssize_t)sizeof(id)) {
    uint64_t t = SystemMonotonicMS(nullptr);
    id = (uint16_t)((t * 0x9E3779B97F4A7C15ull) >> 48);
  }
  return id;
}

bool InUse(const Vexa_DNSClient_Entry& e) { return e.host != nullptr; }

bool IsUsableA(const Vexa_DNSClient_Answer& a) { return a.TYPE == kTypeA && a.CLASS == kClassIN && a.RDLENGTH == 4; }

// Where the system's resolvers are read from, and their port (tests point both at their own).
char s_systemPath[VEXA_DNSCLIENT_PATH_CAPACITY] = VEXA_DNSCLIENT_RESOLV_CONF;
uint16_t s_systemPort = VEXA_DNSCLIENT_DEFAULT_PORT;

// A resolv.conf is a handful of lines; more than this is not read.
constexpr int kMaxResolvConfLines = 1000;

void SetResolvers(Vexa_DNSClient* client, const uint32_t* addresses, uint8_t count, uint16_t port) {
  client->resolverCount = count;
  for (uint8_t i = 0; i < count; i++) client->resolvers[i] = addresses[i];
  client->resolverAddress = count ? addresses[0] : 0;
  client->resolverPort = port;
  client->resolverSocketAddress.sin_family = AF_INET;
  client->resolverSocketAddress.sin_port = htons(port);
  client->resolverSocketAddress.sin_addr.s_addr = htonl(client->resolverAddress);
}

// "a.b.c.d:port" of a resolver.
const char* AddressText(uint32_t address, uint16_t port, char* out, size_t size) {
  snprintf(out, size, "%u.%u.%u.%u:%u", (unsigned)(address >> 24), (unsigned)((address >> 16) & 255),
           (unsigned)((address >> 8) & 255), (unsigned)(address & 255), (unsigned)port);
  return out;
}

// The identity of the file as last seen: it is read again when any of these changes. A file
// that does not exist has the key of zeros.
void ResolvConfKey(const char* path, uint64_t key[4]) {
  struct stat st;
  if (stat(path, &st) != 0) {
    memset(key, 0, 4 * sizeof(uint64_t));
    return;
  }
  key[0] = (uint64_t)st.st_dev;
  key[1] = (uint64_t)st.st_ino;
  key[2] = (uint64_t)st.st_size;
  key[3] = (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
}

// The IPv4 "nameserver" lines of the file, in order, at most three; other lines (IPv6
// resolvers, search, options, comments) are not for this client.
uint8_t ReadNameservers(const char* path, uint32_t out[VEXA_DNSCLIENT_MAX_RESOLVERS]) {
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  uint8_t count = 0;
  char line[512];
  for (int n = 0; n < kMaxResolvConfLines && count < VEXA_DNSCLIENT_MAX_RESOLVERS && fgets(line, sizeof(line), f); n++) {
    char keyword[16], address[64];
    if (sscanf(line, " %15s %63s", keyword, address) != 2 || strcmp(keyword, "nameserver") != 0) continue;
    struct in_addr parsed;
    if (inet_pton(AF_INET, address, &parsed) == 1) out[count++] = ntohl(parsed.s_addr);
  }
  fclose(f);
  return count;
}

void ReadResolvConf(Vexa_DNSClient* client) {
  ResolvConfKey(client->resolvConf, client->resolvConfKey);
  uint32_t addresses[VEXA_DNSCLIENT_MAX_RESOLVERS];
  uint8_t count = ReadNameservers(client->resolvConf, addresses);
  SetResolvers(client, addresses, count, client->resolverPort);
  if (count == 0) {
    wrintf("Vexa_DNSClient: no IPv4 nameserver line in %s: host names are not resolved until it has one\r\n",
           client->resolvConf);
    return;
  }
  char list[VEXA_DNSCLIENT_MAX_RESOLVERS * 24] = "";
  for (uint8_t i = 0; i < count; i++) {
    char one[24];
    AddressText(addresses[i], client->resolverPort, one, sizeof(one));
    snprintf(list + strlen(list), sizeof(list) - strlen(list), "%s%s", i ? ", " : "", one);
  }
  wrintf("Vexa_DNSClient: resolvers from %s: %s\r\n", client->resolvConf, list);
}

// Before a query: the system's file is read again when it changed since it was last read.
void RefreshResolvConf(Vexa_DNSClient* client) {
  if (!client->fromSystem) return;
  uint64_t key[4];
  ResolvConfKey(client->resolvConf, key);
  if (memcmp(key, client->resolvConfKey, sizeof(key)) != 0) ReadResolvConf(client);
}

// The cause of a failure in words, with the resolver it concerns.
const char* CauseText(const Vexa_DNSClient* client, const Vexa_DNSClient_Failure& f, char* out, size_t size) {
  char resolver[24];
  AddressText(f.resolver, f.port, resolver, sizeof(resolver));
  switch (f.cause) {
    case VEXA_DNS_CAUSE_TIMEOUT:
      snprintf(out, size, "time-out: no answer from %s within %u s", resolver,
               (unsigned)(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS / 1000u));
      break;
    case VEXA_DNS_CAUSE_NXDOMAIN: snprintf(out, size, "NXDOMAIN (no such name) from %s", resolver); break;
    case VEXA_DNS_CAUSE_SERVFAIL: snprintf(out, size, "SERVFAIL (the resolver could not answer) from %s", resolver); break;
    case VEXA_DNS_CAUSE_REFUSED: snprintf(out, size, "REFUSED by %s", resolver); break;
    case VEXA_DNS_CAUSE_NO_ADDRESS: snprintf(out, size, "no IPv4 address for the name, answered by %s", resolver); break;
    case VEXA_DNS_CAUSE_NO_RESOLVER:
      if (client && client->fromSystem) snprintf(out, size, "no resolver: no IPv4 nameserver line in %s", client->resolvConf);
      else snprintf(out, size, "no resolver");
      break;
    default: snprintf(out, size, "the query could not be sent to %s", resolver); break;
  }
  return out;
}

Vexa_DNSClient_Failure* FindFailure(Vexa_DNSClient* client, const char* host) {
  for (Vexa_DNSClient_Failure& f : client->failures)
    if (f.host[0] && strcmp(f.host, host) == 0) return &f;
  return nullptr;
}

// Logs the failure of host unless the same cause from the same resolver was the last one logged
// for it, and keeps it for Vexa_DNSClient_FailureText.
void NoteFailure(Vexa_DNSClient* client, const char* host, uint8_t cause, uint8_t resolverIndex) {
  Vexa_DNSClient_Failure now = {};
  snprintf(now.host, sizeof(now.host), "%s", host);
  now.cause = cause;
  if (resolverIndex < client->resolverCount) {
    now.resolver = client->resolvers[resolverIndex];
    now.port = client->resolverPort;
  }
  Vexa_DNSClient_Failure* slot = FindFailure(client, host);
  if (slot && slot->cause == now.cause && slot->resolver == now.resolver && slot->port == now.port) return;
  if (!slot) {
    for (Vexa_DNSClient_Failure& f : client->failures)
      if (!f.host[0]) {
        slot = &f;
        break;
      }
  }
  if (!slot) {
    slot = &client->failures[client->nextFailure];
    client->nextFailure = (uint8_t)((client->nextFailure + 1) % VEXA_DNSCLIENT_FAILURES);
  }
  *slot = now;
  char text[320];
  wrintf("Vexa_DNSClient: lookup of \"%s\" failed: %s\r\n", wrintf_Quote(host), CauseText(client, now, text, sizeof(text)));
}

// A name that resolves again is logged anew when it fails the next time.
void ForgetFailure(Vexa_DNSClient* client, const char* host) {
  if (Vexa_DNSClient_Failure* f = FindFailure(client, host)) memset(f, 0, sizeof(*f));
}

}  // namespace

// ---- messages ------------------------------------------------------------------------------

int Vexa_DNSClient_WriteHeader(uint8_t* buffer, uint32_t capacity, uint32_t* pos, const Vexa_DNSClient_Header* h) {
  if (*pos > capacity || capacity - *pos < kHeaderSize) return -1;
  uint8_t* p = buffer + *pos;
  for (uint16_t field : {h->ID, h->flags, h->QDCOUNT, h->ANCOUNT, h->NSCOUNT, h->ARCOUNT}) p += Memory_WriteUInt16(p, field);
  *pos += kHeaderSize;
  return 0;
}

// The length of a host's text without the one trailing dot that fully qualifies it.
static size_t Vexa_DNSClient_NameLength(const char* name) {
  size_t len = strlen(name);
  return len && name[len - 1] == '.' ? len - 1 : len;
}

int Vexa_DNSClient_WriteName(uint8_t* buffer, uint32_t capacity, uint32_t* pos, const char* name) {
  uint32_t at = *pos;
  // A trailing dot stands for the root, whose zero byte ends every name anyway; written as a
  // label it would be a second zero byte that the server reads as the question's type.
  const char* end = name + Vexa_DNSClient_NameLength(name);
  const char* label = name;
  for (;;) {
    const char* dot = (const char*)memchr(label, '.', (size_t)(end - label));
    size_t len = dot ? (size_t)(dot - label) : (size_t)(end - label);
    if (len == 0) return -4;  // a zero length byte would end the name early
    if (len > kMaxLabelLength) return dot ? -1 : -2;
    if (at > capacity || capacity - at < len + 1) return -3;
    buffer[at++] = (uint8_t)len;
    memcpy(buffer + at, label, len);
    at += (uint32_t)len;
    if (!dot) break;
    label = dot + 1;
  }
  if (at >= capacity) return -3;
  buffer[at++] = 0;
  *pos = at;
  return 0;
}

int Vexa_DNSClient_WriteQuestion(uint8_t* buffer, uint32_t capacity, uint32_t* pos, const char* name,
                                 uint16_t qtype, uint16_t qclass) {
  uint32_t at = *pos;
  int rc = Vexa_DNSClient_WriteName(buffer, capacity, &at, name);
  if (rc != 0) return rc;
  if (capacity - at < 4) return -3;
  at += Memory_WriteUInt16(buffer + at, qtype);
  at += Memory_WriteUInt16(buffer + at, qclass);
  *pos = at;
  return 0;
}

int Vexa_DNSClient_ParseName(const uint8_t* data, uint32_t length, uint32_t* pos,
                             char name[VEXA_DNSCLIENT_NAME_CAPACITY]) {
  uint32_t p = *pos;
  uint32_t resume = 0;  // where the datagram continues after the first pointer
  bool jumped = false;
  uint32_t out = 0;
  for (;;) {
    if (p >= length) break;
    uint8_t b = data[p];
    if ((b & 0xC0) == 0xC0) {
      if (length - p < 2) break;
      uint32_t target = ((uint32_t)(b & 0x3F) << 8) | data[p + 1];
      // Only backward pointers: a chain of them cannot cycle, and every label it reaches
      // lengthens the name, which is bounded.
      if (target >= p) break;
      if (!jumped) resume = p + 2;
      jumped = true;
      p = target;
      continue;
    }
    if (b & 0xC0) break;  // reserved length forms
    if (b == 0) {
      name[out] = 0;
      *pos = jumped ? resume : p + 1;
      return 0;
    }
    uint32_t n = b;
    if (length - p - 1 < n) break;
    uint32_t needed = n + (out ? 1u : 0u);
    if (out + needed > VEXA_DNSCLIENT_NAME_CAPACITY - 1) break;
    if (out) name[out++] = '.';
    memcpy(name + out, data + p + 1, n);
    out += n;
    p += 1 + n;
  }
  name[0] = 0;
  wrintf("Vexa_DNSClient_ParseName: %i\r\n", -1);
  return -1;
}

static int Vexa_DNSClient_ParseHeader(const uint8_t* data, uint32_t length, uint32_t* pos, Vexa_DNSClient_Header* h) {
  if (length < kHeaderSize) return -1;
  const uint8_t* p = data;
  for (uint16_t* field : {&h->ID, &h->flags, &h->QDCOUNT, &h->ANCOUNT, &h->NSCOUNT, &h->ARCOUNT})
    p += Memory_ParseUInt16(p, field);
  *pos = kHeaderSize;
  return 0;
}

static int Vexa_DNSClient_ParseQuestion(const uint8_t* data, uint32_t length, uint32_t* pos,
                                        Vexa_DNSClient_Question* q) {
  uint32_t at = *pos;
  if (Vexa_DNSClient_ParseName(data, length, &at, q->name) != 0) return -1;
  if (length - at < 4) return -2;
  at += Memory_ParseUInt16(data + at, &q->QTYPE);
  at += Memory_ParseUInt16(data + at, &q->QCLASS);
  *pos = at;
  return 0;
}

static int Vexa_DNSClient_ParseAnswer(const uint8_t* data, uint32_t length, uint32_t* pos, Vexa_DNSClient_Answer* a) {
  uint32_t at = *pos;
  if (Vexa_DNSClient_ParseName(data, length, &at, a->name) != 0) return -1;
  if (length - at < 10) return -2;
  at += Memory_ParseUInt16(data + at, &a->TYPE);
  at += Memory_ParseUInt16(data + at, &a->CLASS);
  at += Memory_ParseInt32(data + at, &a->TTL);
  at += Memory_ParseUInt16(data + at, &a->RDLENGTH);
  if (length - at < a->RDLENGTH) return -3;
  uint32_t kept = a->RDLENGTH < VEXA_DNSCLIENT_RDATA_CAPACITY ? a->RDLENGTH : VEXA_DNSCLIENT_RDATA_CAPACITY;
  memcpy(a->RDATA, data + at, kept);
  at += a->RDLENGTH;
  *pos = at;
  return 0;
}

static void Vexa_DNSClient_ClearHeader(Vexa_DNSClient_Header* h) { memset(h, 0, sizeof(*h)); }
static void Vexa_DNSClient_ClearAnswer(Vexa_DNSClient_Answer* a) { memset(a, 0, sizeof(*a)); }

static void Vexa_DNSClient_ClearResponse(Vexa_DNSClient_Response* r) {
  WAllocator_Free(r->questions);
  r->questions = nullptr;
  r->hasAnswer = 0;
  Vexa_DNSClient_ClearHeader(&r->header);
  Vexa_DNSClient_ClearAnswer(&r->answer);
}

void Vexa_DNSClient_DisposeResponse(Vexa_DNSClient_Response** response) {
  if (!response || !*response) return;
  Vexa_DNSClient_ClearResponse(*response);
  WAllocator_Free(*response);
  *response = nullptr;
}

int Vexa_DNSClient_ParseResponse(const uint8_t* data, uint32_t length, Vexa_DNSClient_Response** response) {
  *response = nullptr;
  Vexa_DNSClient_Header header;
  uint32_t pos = 0;
  if (!data || Vexa_DNSClient_ParseHeader(data, length, &pos, &header) != 0) {
    wrintf("Vexa_DNSClient_ParseHeader: %i\r\n", -1);
    return -1;
  }
  // The question count sizes an allocation: it must fit the datagram first.
  if (header.QDCOUNT > (length - kHeaderSize) / kMinQuestionSize) {
    wrintf("Vexa_DNSClient_ParseQuestion: %i\r\n", -3);
    return -3;
  }
  auto* r = (Vexa_DNSClient_Response*)WAllocator_Calloc(sizeof(Vexa_DNSClient_Response));
  if (r && header.QDCOUNT)
    r->questions = (Vexa_DNSClient_Question*)WAllocator_Calloc(header.QDCOUNT * (uint32_t)sizeof(Vexa_DNSClient_Question));
  if (!r || (header.QDCOUNT && !r->questions)) {
    Vexa_DNSClient_DisposeResponse(&r);
    return -2;
  }
  r->header = header;

  for (uint32_t i = 0; i < header.QDCOUNT; i++) {
    int rc = Vexa_DNSClient_ParseQuestion(data, length, &pos, &r->questions[i]);
    if (rc != 0) {
      wrintf("Vexa_DNSClient_ParseQuestion: %i\r\n", rc);
      Vexa_DNSClient_DisposeResponse(&r);
      return -3;
    }
  }

  // Aliased hosts answer with CNAME records before the address: walk the records up to the
  // first usable A record.
  Vexa_DNSClient_Answer record;
  for (uint32_t i = 0; i < header.ANCOUNT; i++) {
    int rc = Vexa_DNSClient_ParseAnswer(data, length, &pos, &record);
    if (rc != 0) {
      wrintf("Vexa_DNSClient_ParseAnswer: %i\r\n", rc);
      Vexa_DNSClient_DisposeResponse(&r);
      return -4;
    }
    if (i == 0 || IsUsableA(record)) {
      r->answer = record;
      r->hasAnswer = 1;
    }
    if (IsUsableA(record)) break;
  }
  *response = r;
  return 0;
}

// ---- table ---------------------------------------------------------------------------------

static Vexa_DNSClient_Entry* Vexa_DNSClient_FindItemByHost(Vexa_DNSClient* client, const char* host) {
  for (Vexa_DNSClient_Entry& e : client->entries)
    if (InUse(e) && strcmp(e.host, host) == 0) return &e;
  return nullptr;
}

// The entry a reply belongs to: the id of its last query and its own name as the question.
static Vexa_DNSClient_Entry* Vexa_DNSClient_FindItemByID(Vexa_DNSClient* client, const Vexa_DNSClient_Response* r) {
  if (r->header.QDCOUNT < 1) return nullptr;
  const Vexa_DNSClient_Question& q = r->questions[0];
  if (q.QTYPE != kTypeA || q.QCLASS != kClassIN) return nullptr;
  for (Vexa_DNSClient_Entry& e : client->entries)
    if (InUse(e) && e.queryId == r->header.ID && strcasecmp(e.host, q.name) == 0) return &e;
  return nullptr;
}

static void Vexa_DNSClient_DisposeItem(Vexa_DNSClient_Entry* e) {
  if (!InUse(*e)) return;
  wrintf("Vexa_DNSClient dispose entry \"%s\"\r\n", e->host);
  WAllocator_Free(e->host);
  memset(e, 0, sizeof(*e));
}

// A free entry for host; when all are taken, a failed entry makes room, the one that failed
// first, else the least recently used resolved entry without a query in flight. NULL when
// there is none, or no memory for the copy.
static Vexa_DNSClient_Entry* Vexa_DNSClient_NewItem(Vexa_DNSClient* client, const char* host, uint64_t now) {
  Vexa_DNSClient_Entry* slot = nullptr;
  for (Vexa_DNSClient_Entry& e : client->entries) {
    if (!InUse(e)) {
      slot = &e;
      break;
    }
  }
  if (!slot) {
    for (Vexa_DNSClient_Entry& e : client->entries)
      if (e.state == VEXA_DNS_ENTRY_FAILED && (!slot || e.time < slot->time)) slot = &e;
  }
  if (!slot) {
    for (Vexa_DNSClient_Entry& e : client->entries)
      if (e.state == VEXA_DNS_ENTRY_RESOLVED && (!slot || e.lastUsed < slot->lastUsed)) slot = &e;
    if (!slot) return nullptr;
  }
  size_t len = strlen(host);
  auto* copy = (char*)WAllocator_Alloc((uint32_t)len + 1);
  if (!copy) return nullptr;
  memcpy(copy, host, len + 1);
  Vexa_DNSClient_DisposeItem(slot);
  slot->host = copy;
  slot->time = now;
  slot->lastUsed = now;
  slot->address = 0;
  slot->state = VEXA_DNS_ENTRY_NEW;
  wrintf("\r\nVexa_DNSClient allocated new entry \"%s\"\r\n", copy);
  return slot;
}

// ---- queries -------------------------------------------------------------------------------

// The query datagram for host: its length, or Send's negative codes (logged as Send logs them).
static int Vexa_DNSClient_BuildQuery(uint8_t* buffer, uint16_t id, const char* host) {
  Vexa_DNSClient_Header h = {id, kFlagsRecursionDesired, 1, 0, 0, 0};
  uint32_t pos = 0;
  int rc = Vexa_DNSClient_WriteHeader(buffer, kQueryBufferSize, &pos, &h);
  if (rc != 0) {
    wrintf("Vexa_DNSClient_WriteHeader: %i\r\n", rc);
    return -1;
  }
  if (Vexa_DNSClient_NameLength(host) > VEXA_DNSCLIENT_MAX_HOST) return -2;
  rc = Vexa_DNSClient_WriteQuestion(buffer, kQueryBufferSize, &pos, host, kTypeA, kClassIN);
  if (rc != 0) {
    wrintf("Vexa_DNSClient_WriteName: %i\r\n", rc);
    return -3;
  }
  return (int)pos;
}

// One query for the entry, to its resolver. Results: 0; -1 header; -2 host longer than 253
// characters; -3 the name does not encode; -4 the datagram was not sent whole; -5 no such
// resolver (none configured, or the file lost its lines).
static int Vexa_DNSClient_Send(Vexa_DNSClient* client, Vexa_DNSClient_Entry* e, uint64_t now) {
  RefreshResolvConf(client);
  if (e->resolver >= client->resolverCount) return -5;
  uint8_t buffer[kQueryBufferSize];
  uint16_t id = client->nextQueryId;
  int length = Vexa_DNSClient_BuildQuery(buffer, id, e->host);
  if (length < 0) return length;
  client->nextQueryId = RandomId();
  e->queryId = id;
  struct sockaddr_in to = client->resolverSocketAddress;
  to.sin_addr.s_addr = htonl(client->resolvers[e->resolver]);
  ssize_t sent = sendto(client->fd, buffer, (size_t)length, 0, (const struct sockaddr*)&to, sizeof(to));
  if (sent != length) {
    wrintf("sendto: %i != %i\r\n", (int)sent, length);
    return -4;
  }
  e->sent = now;
  e->state = VEXA_DNS_ENTRY_QUERYING;
  return 0;
}

int Vexa_DNSClient_Resolve(const char* name, uint32_t* ipv4) {
  if (!name) return VEXA_DNS_FAILED;
  // "a.test." and "a.test" are one host: one entry, and the text the reply's question echoes.
  size_t length = Vexa_DNSClient_NameLength(name);
  if (length == 0 || length > VEXA_DNSCLIENT_MAX_HOST) return VEXA_DNS_FAILED;
  char host[VEXA_DNSCLIENT_MAX_HOST + 1];
  memcpy(host, name, length);
  host[length] = 0;
  if (strcmp(host, "localhost") == 0) {
    if (ipv4) *ipv4 = INADDR_LOOPBACK;
    return VEXA_DNS_RESOLVED;
  }
  struct in_addr literal;
  if (inet_pton(AF_INET, host, &literal) == 1) {
    if (ipv4) *ipv4 = ntohl(literal.s_addr);
    return VEXA_DNS_RESOLVED;
  }
  Vexa_DNSClient* client = g_Vexa_DNSClient;
  if (!client) return VEXA_DNS_FAILED;

  uint64_t now = SystemMonotonicMS(nullptr);
  Vexa_DNSClient_Entry* e = Vexa_DNSClient_FindItemByHost(client, host);
  if (e) {
    e->lastUsed = now;
    switch (e->state) {
      case VEXA_DNS_ENTRY_RESOLVED:
        if (now < e->time + (uint64_t)e->ttl * 1000u) {
          if (ipv4) *ipv4 = e->address;
          return VEXA_DNS_RESOLVED;
        }
        if (e->stale && ipv4) *ipv4 = e->address;
        break;
      case VEXA_DNS_ENTRY_QUERYING:
        // A refresh of a stale address serves the old one until the new one arrives.
        if (!e->stale) return VEXA_DNS_PENDING;
        if (ipv4) *ipv4 = e->address;
        return VEXA_DNS_STALE;
      case VEXA_DNS_ENTRY_FAILED:
        // The resolver said the name does not resolve: that holds until the entry expires.
        if (e->negative) return VEXA_DNS_FAILED;
        // A resolver that stays silent fails the lookup once, so that a caller that asks on
        // every attempt learns of it instead of seeing one pending query after the other; the
        // Resolve after that asks again.
        if (!e->told) {
          e->told = 1;
          return VEXA_DNS_FAILED;
        }
        break;
      default:
        break;
    }
  } else {
    // A name that cannot be queried takes no entry.
    uint8_t scratch[kQueryBufferSize];
    // Checked as the caller wrote it: the entry's text has one trailing dot less.
    if (Vexa_DNSClient_BuildQuery(scratch, 0, name) < 0) return VEXA_DNS_FAILED;
    e = Vexa_DNSClient_NewItem(client, host, now);
    if (!e) return VEXA_DNS_FAILED;
  }

  // A new lookup asks the resolvers in their order.
  e->resolver = 0;
  int sent = Vexa_DNSClient_Send(client, e, now);
  if (sent != 0) {
    NoteFailure(client, host, sent == -5 ? VEXA_DNS_CAUSE_NO_RESOLVER : VEXA_DNS_CAUSE_NOT_SENT, e->resolver);
    if (e->stale) return VEXA_DNS_STALE;
    if (e->state == VEXA_DNS_ENTRY_NEW) Vexa_DNSClient_DisposeItem(e);
    return VEXA_DNS_FAILED;
  }
  StateMachineWorker_ResumeTask(client->task);
  return e->stale ? VEXA_DNS_STALE : VEXA_DNS_PENDING;
}

// ---- replies -------------------------------------------------------------------------------

// One datagram from a resolver (its index in *fromIndex). Results: 1 decoded into *response; 0
// nothing (or a datagram from anyone else, dropped); -1 it did not decode; -2 the receive failed.
static int Vexa_DNSClient_Recv(Vexa_DNSClient* client, Vexa_DNSClient_Response** response, uint8_t* fromIndex) {
  uint8_t buffer[kReceiveBufferSize];
  struct sockaddr_in from;
  socklen_t fromLength = sizeof(from);
  ssize_t n = recvfrom(client->fd, buffer, sizeof(buffer), 0, (struct sockaddr*)&from, &fromLength);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -2;
  StateMachineWorker_Serviced(client->fd);
  if (fromLength < sizeof(from) || from.sin_family != AF_INET || from.sin_port != client->resolverSocketAddress.sin_port)
    return 0;
  *fromIndex = VEXA_DNSCLIENT_MAX_RESOLVERS;
  for (uint8_t i = 0; i < client->resolverCount; i++)
    if (from.sin_addr.s_addr == htonl(client->resolvers[i])) *fromIndex = i;
  if (*fromIndex == VEXA_DNSCLIENT_MAX_RESOLVERS) return 0;
  int rc = Vexa_DNSClient_ParseResponse(buffer, (uint32_t)n, response);
  if (rc != 0) {
    wrintf("Vexa_DNSClient_ParseResponse: %i\r\n", rc);
    return -1;
  }
  return 1;
}

// Hands the entry's query to the next resolver, the failure of this one logged. True when the
// query went out; false when there is no next resolver or it could not be sent.
static bool Vexa_DNSClient_AskNext(Vexa_DNSClient* client, Vexa_DNSClient_Entry* e, uint64_t now, uint8_t cause) {
  if (e->resolver + 1 >= client->resolverCount) return false;
  NoteFailure(client, e->host, cause, e->resolver);
  e->resolver++;
  return Vexa_DNSClient_Send(client, e, now) == 0;
}

// Fails the entry: after a time-out (negative 0) the next Resolve asks again at once; after an
// answer that the name has no address (negative 1) Resolve fails until the entry expires, and
// an address the entry held is dropped.
static void Vexa_DNSClient_Fail(Vexa_DNSClient* client, Vexa_DNSClient_Entry* e, uint64_t now, bool negative,
                                uint8_t rcode, uint8_t cause) {
  NoteFailure(client, e->host, cause, e->resolver);
  e->cause = cause;
  e->state = VEXA_DNS_ENTRY_FAILED;
  e->time = now;
  e->rcode = rcode;
  e->negative = negative ? 1 : 0;
  e->told = 0;
  if (negative) {
    e->address = 0;
    e->stale = 0;
  }
}

// Applies a decoded reply. Results: 0 an entry resolved; 1 the reply holds no usable address
// (a complete one fails the entry: the name has no A record; a truncated one leaves it waiting);
// -1 no entry has this query id and question; -2 not a reply (QR clear); -3 the resolver
// answered with an error (NXDOMAIN, SERVFAIL and REFUSED fail the entry).
static int Vexa_DNSClient_HandleResponse(Vexa_DNSClient* client, const Vexa_DNSClient_Response* r, uint64_t now,
                                         uint8_t fromIndex) {
  Vexa_DNSClient_Entry* e = Vexa_DNSClient_FindItemByID(client, r);
  // Only the resolver that was asked answers for the entry.
  if (!e || e->resolver != fromIndex) return -1;
  if (!(r->header.flags & kFlagResponse)) return -2;
  uint8_t rcode = (uint8_t)(r->header.flags & 0x000F);
  if (rcode != 0) {
    // A resolver that cannot or will not answer hands the question to the next one; a name that
    // does not exist does not exist for the next one either.
    if (rcode == VEXA_DNS_RCODE_SERVFAIL || rcode == VEXA_DNS_RCODE_REFUSED) {
      uint8_t cause = rcode == VEXA_DNS_RCODE_SERVFAIL ? VEXA_DNS_CAUSE_SERVFAIL : VEXA_DNS_CAUSE_REFUSED;
      if (Vexa_DNSClient_AskNext(client, e, now, cause)) return -3;
      Vexa_DNSClient_Fail(client, e, now, true, rcode, cause);
    } else if (rcode == VEXA_DNS_RCODE_NXDOMAIN) {
      Vexa_DNSClient_Fail(client, e, now, true, rcode, VEXA_DNS_CAUSE_NXDOMAIN);
    }
    return -3;
  }
  const Vexa_DNSClient_Answer& a = r->answer;
  if (!r->hasAnswer || !IsUsableA(a)) {
    if (r->hasAnswer && a.TYPE == kTypeA) wrintf("Warning! Wrong A type answer data length! > %u\r\n", (unsigned)a.RDLENGTH);
    else if (r->hasAnswer) wrintf("Ignore answer type %u\r\n", (unsigned)a.TYPE);
    // A truncated reply may have lost the address on the way; a whole one says there is none.
    if (!(r->header.flags & kFlagTruncated)) Vexa_DNSClient_Fail(client, e, now, true, 0, VEXA_DNS_CAUSE_NO_ADDRESS);
    return 1;
  }
  uint32_t address = 0;
  Memory_ParseUInt32(a.RDATA, &address);
  e->time = now;
  if (a.TTL < (int32_t)VEXA_DNSCLIENT_MIN_TTL) e->ttl = VEXA_DNSCLIENT_MIN_TTL;
  else e->ttl = (uint32_t)a.TTL > VEXA_DNSCLIENT_MAX_TTL ? VEXA_DNSCLIENT_MAX_TTL : (uint32_t)a.TTL;
  e->address = address;
  e->stale = 0;
  e->rcode = 0;
  e->negative = 0;
  e->cause = 0;
  e->state = VEXA_DNS_ENTRY_RESOLVED;
  ForgetFailure(client, e->host);
  return 0;
}

static void Vexa_DNSClient_Work(StateMachineTask* task, uint64_t now) {
  auto* client = (Vexa_DNSClient*)task->context;
  if (now < client->nextWork) {
    // Called early (a reply woke the loop, or someone reported work): the read waits for its
    // turn, and the socket leaves the wait until then, or it would end every wait at once.
    StateMachineWorker_Unwatch(client->fd);
    StateMachineWorker_RunBy(task, client->nextWork);
    return;
  }
  client->nextWork = now + kWorkIntervalMs;

  Vexa_DNSClient_Response* response = nullptr;
  uint8_t from = 0;
  int rc = Vexa_DNSClient_Recv(client, &response, &from);
  if (rc < 0) wrintf("Vexa_DNSClient_Recv: %i\r\n", rc);
  if (rc == 1) {
    int handled = Vexa_DNSClient_HandleResponse(client, response, now, from);
    // An error answer has its own line, once per name and cause.
    if (handled != 0 && handled != -3) wrintf("Vexa_DNSClient_HandleResponse: %i\r\n", handled);
    Vexa_DNSClient_DisposeResponse(&response);
  }

  bool active = false;
  bool querying = false;
  uint64_t due = STATEMACHINE_RUN_NEVER;  // the earliest time-out of an entry
  auto dueBy = [&due](uint64_t t) { due = t < due ? t : due; };
  for (Vexa_DNSClient_Entry& e : client->entries) {
    if (!InUse(e)) continue;
    switch (e.state) {
      case VEXA_DNS_ENTRY_NEW:
        Vexa_DNSClient_DisposeItem(&e);
        break;
      case VEXA_DNS_ENTRY_QUERYING:
        // A query has its full time from when it left, also a refresh of a stale address.
        if (now < e.sent + VEXA_DNSCLIENT_QUERY_TIMEOUT_MS) {
          active = querying = true;
          dueBy(e.sent + VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
        } else if (Vexa_DNSClient_AskNext(client, &e, now, VEXA_DNS_CAUSE_TIMEOUT)) {
          // The next resolver has its full time.
          active = querying = true;
          dueBy(e.sent + VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
        } else if (e.address) {
          e.stale = 1;  // unanswered: the previous address stays available
          e.state = VEXA_DNS_ENTRY_RESOLVED;
        } else {
          Vexa_DNSClient_Fail(client, &e, now, false, 0, VEXA_DNS_CAUSE_TIMEOUT);
          active = true;
          dueBy(e.time + VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
        }
        break;
      case VEXA_DNS_ENTRY_FAILED:
        if (now < e.time + VEXA_DNSCLIENT_QUERY_TIMEOUT_MS) {
          active = true;
          dueBy(e.time + VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
        } else {
          Vexa_DNSClient_DisposeItem(&e);
        }
        break;
      default:
        break;
    }
  }
  if (!active) {
    StateMachineWorker_Unwatch(client->fd);
    StateMachineWorker_SuspendTask(task, 0);
    return;
  }
  // An outstanding query is read when its reply arrives (the socket ends the wait), not before
  // the next read's turn; otherwise only the entries' time-outs are due.
  if (querying) StateMachineWorker_Watch(client->fd, STATEMACHINE_WATCH_READ);
  else StateMachineWorker_Unwatch(client->fd);
  StateMachineWorker_RunBy(task, due > client->nextWork ? due : client->nextWork);
}

// ---- life cycle ----------------------------------------------------------------------------

int Vexa_DNSClient_ParseResolver(const char* text, uint32_t* resolverIPv4, uint16_t* resolverPort) {
  if (!text || !*text) return 1;
  // "255.255.255.255:65535" is the longest text that can be right.
  char address[INET_ADDRSTRLEN];
  const char* colon = strchr(text, ':');
  size_t length = colon ? (size_t)(colon - text) : strlen(text);
  if (length >= sizeof(address)) return VEXA_DNS_RESOLVER_BAD_ADDRESS;
  memcpy(address, text, length);
  address[length] = '\0';
  struct in_addr parsed;
  if (inet_pton(AF_INET, address, &parsed) != 1) return VEXA_DNS_RESOLVER_BAD_ADDRESS;
  int32_t port = colon ? yuarel_parse_port(colon + 1) : (int32_t)VEXA_DNSCLIENT_DEFAULT_PORT;
  if (port < 0) return VEXA_DNS_RESOLVER_BAD_PORT;
  *resolverIPv4 = ntohl(parsed.s_addr);
  *resolverPort = (uint16_t)port;
  return 0;
}

// The client with its socket and task, without resolvers. Results as Vexa_DNSClient_Initialize.
static int Vexa_DNSClient_Create(Vexa_DNSClient** out) {
  Vexa_DNSClient_Dispose();
  // Socket and record are released on every failure path by their owners.
  Descriptor fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  std::unique_ptr<Vexa_DNSClient, void (*)(Vexa_DNSClient*)> client(
      (Vexa_DNSClient*)WAllocator_Calloc(sizeof(Vexa_DNSClient)), [](Vexa_DNSClient* c) { WAllocator_Free(c); });
  if (!client) return -1;
  if (!fd.valid()) return -2;
  client->nextQueryId = RandomId();
  client->task = StateMachineWorker_CreateTask(client.get(), Vexa_DNSClient_Work, "Vexa_DNSClient", nullptr);
  if (!client->task) return -1;
  client->fd = fd.release();
  g_Vexa_DNSClient = client.release();
  *out = g_Vexa_DNSClient;
  return 0;
}

int Vexa_DNSClient_Initialize(uint32_t resolverIPv4, uint16_t resolverPort) {
  Vexa_DNSClient* client = nullptr;
  int rc = Vexa_DNSClient_Create(&client);
  if (rc == 0) SetResolvers(client, &resolverIPv4, 1, resolverPort);
  return rc;
}

int Vexa_DNSClient_InitializeSystem(void) {
  Vexa_DNSClient* client = nullptr;
  int rc = Vexa_DNSClient_Create(&client);
  if (rc != 0) return rc;
  client->fromSystem = 1;
  client->resolverPort = s_systemPort;
  snprintf(client->resolvConf, sizeof(client->resolvConf), "%s", s_systemPath);
  ReadResolvConf(client);
  return 0;
}

void Vexa_DNSClient_SetSystemResolvers(const char* path, uint16_t port) {
  snprintf(s_systemPath, sizeof(s_systemPath), "%s", path && *path ? path : VEXA_DNSCLIENT_RESOLV_CONF);
  s_systemPort = port ? port : (uint16_t)VEXA_DNSCLIENT_DEFAULT_PORT;
}

const char* Vexa_DNSClient_FailureText(const char* host) {
  static char text[640];
  text[0] = '\0';
  Vexa_DNSClient* client = g_Vexa_DNSClient;
  if (!client || !host) return text;
  char name[VEXA_DNSCLIENT_MAX_HOST + 1];
  size_t length = Vexa_DNSClient_NameLength(host);
  if (length > VEXA_DNSCLIENT_MAX_HOST) return text;
  memcpy(name, host, length);
  name[length] = '\0';
  const Vexa_DNSClient_Failure* f = FindFailure(client, name);
  if (!f) return text;
  char cause[320];
  snprintf(text, sizeof(text), "the name \"%s\" does not resolve: %s", wrintf_Quote(name),
           CauseText(client, *f, cause, sizeof(cause)));
  return text;
}

void Vexa_DNSClient_Dispose(void) {
  Vexa_DNSClient* client = g_Vexa_DNSClient;
  if (!client) return;
  wrintf("Vexa_DNSClient_Dispose: %p\r\n", (void*)client);
  StateMachineWorker_DeleteTask(client->task);
  for (Vexa_DNSClient_Entry& e : client->entries) Vexa_DNSClient_DisposeItem(&e);
  if (client->fd >= 0) {
    StateMachineWorker_Unwatch(client->fd);
    close(client->fd);
  }
  WAllocator_Free(client);
  g_Vexa_DNSClient = nullptr;
}
