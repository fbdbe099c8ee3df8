// SNTP client. The request carries a random transmit timestamp instead of zeros: a server copies
// it into its reply, so a datagram that does not echo it was not sent in answer to us and is
// ignored, which keeps a spoofed or stale reply from being taken for network time.
#include "core/NTPClient.h"

#include <cinttypes>
#include <cstring>
#include <sys/socket.h>

#include "Libs/Random.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/Vexa_DNSClient.h"

NTPClient* g_NTPClient = nullptr;

namespace {

char g_Server[256] = NTPCLIENT_DEFAULT_SERVER;
uint16_t g_Port = NTPCLIENT_PORT;

struct NetworkTime {
  bool valid;
  uint64_t epochMs;
  uint64_t monotonicMs;
} g_NetworkTime;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

// __DATE__ is "Mmm dd yyyy".
constexpr uint64_t BuildDayMs() {
  constexpr const char* date = __DATE__;
  constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  unsigned month = 1;
  for (unsigned i = 0; i < 12; ++i)
    if (months[i * 3] == date[0] && months[i * 3 + 1] == date[1] && months[i * 3 + 2] == date[2]) month = i + 1;
  unsigned day = (unsigned)((date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0'));
  int64_t year = (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
  return (uint64_t)DaysFromCivil(year, month, day) * 86400000ull;
}

uint32_t ReadBE32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

void Report(NTPClient* c, uint64_t now, int status, uint64_t epochMs) {
  c->state = NTPCLIENT_STATE_FINISH;
  if (!c->callback) return;
  c->inCallback = 1;
  c->callback(c, now, status, c->user, epochMs);  // may request disposal (state 5)
  c->inCallback = 0;
}

void InternalDispose(NTPClient* c) {
  wrintf("NTPClient_Internal_Dispose\r\n");
  if (c->task) StateMachineWorker_DeleteTask(c->task);
  Socket_DisposePtr(&c->udp);
  if (g_NTPClient == c) g_NTPClient = nullptr;
  WAllocator_Free(c);
}

void Connect(NTPClient* c, uint64_t now) {
  uint32_t ipv4 = 0;
  int resolved = Vexa_DNSClient_Resolve(g_Server, &ipv4);
  if (resolved == VEXA_DNS_PENDING) return;
  if (resolved != VEXA_DNS_RESOLVED && resolved != VEXA_DNS_STALE) {
    wrintf("NTPClient: cannot resolve %s\r\n", g_Server);
    return Report(c, now, 1, 0);
  }
  if (Socket_InitializePtr(SOCK_DGRAM, IPPROTO_UDP, ipv4, g_Port, nullptr, &c->udp) != 0) return Report(c, now, 1, 0);
  c->state = NTPCLIENT_STATE_SEND;
}

void Send(NTPClient* c) {
  memset(c->packet, 0, sizeof(c->packet));
  c->packet[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
  memcpy(c->packet + 40, c->nonce, sizeof(c->nonce));
  if (Socket_Write(c->udp, c->packet, NTPCLIENT_PACKET_SIZE) != NTPCLIENT_PACKET_SIZE) return;
  // T1 stays on our side: the request carries the random nonce in its place.
  c->sentAt = SystemMonotonicMS(nullptr);
  c->sentWallMs = SystemTimeMS(nullptr);
  c->state = NTPCLIENT_STATE_WAIT;
}

// A new request of the same query, with a nonce and a socket of its own.
void AskAgain(NTPClient* c, uint64_t now) {
  Socket_DisposePtr(&c->udp);
  generateRandom(c->nonce, sizeof(c->nonce));
  c->deadline = now + NTPCLIENT_QUERY_TIMEOUT_MS;
  c->state = NTPCLIENT_STATE_CONNECT;
  StateMachineWorker_MoreWork(c->task);
}

// A good answer: taken at once, or, when it would move a set clock far, only once a second
// query agrees with it.
void Answered(NTPClient* c, uint64_t now, uint64_t epochMs) {
  uint64_t reference = 0;
  if (NTPClient_NetworkTimeMS(now, &reference) != 0) reference = SystemTimeMS(nullptr);
  bool clockSet = SystemTimeMS(nullptr) >= NTPClient_BuildTimeMS();
  uint64_t move = epochMs > reference ? epochMs - reference : reference - epochMs;
  if (c->confirming) {
    uint64_t first = c->firstMs + (now > c->firstAt ? now - c->firstAt : 0);
    uint64_t apart = epochMs > first ? epochMs - first : first - epochMs;
    c->confirming = 0;
    if (apart > NTPCLIENT_AGREE_MS) {
      wrintf("NTPClient: a second answer differs from the first by %" PRIu64 " ms, neither is taken\r\n", apart);
      return Report(c, now, 1, 0);
    }
  } else if (clockSet && move > NTPCLIENT_CONFIRM_STEP_MS) {
    wrintf("NTPClient: the answer moves the clock by %" PRIu64 " ms, asking a second time\r\n", move);
    c->confirming = 1;
    c->firstMs = epochMs;
    c->firstAt = now;
    return AskAgain(c, now);
  }
  NTPClient_RecordNetworkTime(epochMs, now);
  Report(c, now, 0, epochMs);
}

void Wait(NTPClient* c, uint64_t) {
  uint8_t reply[128];
  // Take every datagram that is waiting: a stray one must not hide our answer behind it.
  for (int i = 0; i < 8; ++i) {
    int n = Socket_Read(c->udp, reply, sizeof(reply));
    if (n <= 0) return;
    // T4, read afresh: the round's time may be older than the datagram.
    uint64_t now = SystemMonotonicMS(nullptr);
    uint64_t t2 = 0, t3 = 0;
    int rc = NTPClient_ParseReply(reply, (uint32_t)n, c->nonce, &t3, &t2);
    if (rc == -1 || rc == -2) continue;  // short, or not an answer to us: keep waiting
    if (rc != 0) {
      wrintf("NTPClient: reply refused (%i)\r\n", rc);
      return Report(c, now, 1, 0);
    }
    memcpy(c->packet, reply, NTPCLIENT_PACKET_SIZE);
    uint64_t t4 = c->sentWallMs + (now > c->sentAt ? now - c->sentAt : 0), epochMs = 0;
    int64_t delay = 0;
    if (NTPClient_FromStamps(c->sentWallMs, t2, t3, t4, &epochMs, &delay) != 0) {
      wrintf("NTPClient: reply refused, its round trip took %" PRIi64 " ms\r\n", delay);
      return Report(c, now, 1, 0);
    }
    return Answered(c, now, epochMs);
  }
}

void Finish(NTPClient* c) {
  Socket_DisposePtr(&c->udp);
  if (c->task) StateMachineWorker_DeleteTask(c->task);
  c->task = nullptr;
  c->user = nullptr;
  c->callback = nullptr;
  c->state = NTPCLIENT_STATE_IDLE;
}

}  // namespace

uint64_t NTPClient_BuildTimeMS(void) {
  static constexpr uint64_t kBuildDay = BuildDayMs();
  return kBuildDay;
}

// One 64-bit NTP timestamp in epoch ms; false when it is zero (not filled in).
static bool _Stamp(const uint8_t* p, uint64_t* ms) {
  uint32_t seconds = ReadBE32(p), fraction = ReadBE32(p + 4);
  if (seconds == 0 && fraction == 0) return false;
  // Unsigned 32-bit arithmetic carries the count across the NTP era change of 2036.
  uint32_t unixSeconds = seconds - NTPCLIENT_UNIX_OFFSET;
  // The fraction is 2^-32 s units: dropping it would leave the time up to a second behind.
  *ms = (uint64_t)unixSeconds * 1000u + (((uint64_t)fraction * 1000u) >> 32);
  return true;
}

int NTPClient_ParseReply(const uint8_t* reply, uint32_t length, const uint8_t nonce[8], uint64_t* epochMs,
                         uint64_t* receiveMs) {
  if (!reply || length < NTPCLIENT_PACKET_SIZE) return -1;
  if (memcmp(reply + 24, nonce, 8) != 0) return -2;
  uint8_t leap = reply[0] >> 6, version = (reply[0] >> 3) & 7, mode = reply[0] & 7, stratum = reply[1];
  if (mode != 4 || (version != 3 && version != 4) || leap == 3 || stratum < 1 || stratum > 15) return -3;
  uint64_t ms = 0, received = 0;
  if (!_Stamp(reply + 40, &ms)) return -3;
  if (receiveMs && !_Stamp(reply + 32, &received)) return -3;
  if (ms < NTPClient_BuildTimeMS() || (receiveMs && received < NTPClient_BuildTimeMS())) return -4;
  *epochMs = ms;
  if (receiveMs) *receiveMs = received;
  return 0;
}

int NTPClient_FromStamps(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4, uint64_t* epochMs, int64_t* delayMs) {
  // Differences of epoch milliseconds fit a signed 64-bit value by far.
  int64_t a = (int64_t)t1, b = (int64_t)t2, c = (int64_t)t3, d = (int64_t)t4;
  int64_t delay = (d - a) - (c - b);
  if (delayMs) *delayMs = delay;
  if (delay > (int64_t)NTPCLIENT_MAX_DELAY_MS || delay < -(int64_t)NTPCLIENT_DELAY_SLACK_MS) return -1;
  int64_t offset = ((b - a) + (c - d)) / 2;
  int64_t at = d + offset;
  *epochMs = at > 0 ? (uint64_t)at : 0;
  return 0;
}

int NTPClient_NetworkTimeMS(uint64_t nowMonotonicMs, uint64_t* epochMs) {
  if (!g_NetworkTime.valid || !epochMs) return -1;
  uint64_t elapsed = nowMonotonicMs >= g_NetworkTime.monotonicMs ? nowMonotonicMs - g_NetworkTime.monotonicMs : 0;
  *epochMs = g_NetworkTime.epochMs + elapsed;
  return 0;
}

void NTPClient_ForgetNetworkTime(void) { g_NetworkTime = {}; }

void NTPClient_RecordNetworkTime(uint64_t epochMs, uint64_t monotonicMs) { g_NetworkTime = {true, epochMs, monotonicMs}; }

void NTPClient_SetServer(const char* host, uint16_t port) {
  if (!host || !*host) host = NTPCLIENT_DEFAULT_SERVER;
  size_t n = strnlen(host, sizeof(g_Server) - 1);
  memcpy(g_Server, host, n);
  g_Server[n] = '\0';
  g_Port = port ? port : NTPCLIENT_PORT;
}

int NTPClient_Initialize(NTPClient* client) {
  if (!client) return -1;
  memset(client, 0, sizeof(*client));
  return 0;
}

int NTPClient_InitializePtr(NTPClient** client) {
  int rc = WAllocator_InitializePtr(client, [](NTPClient* c) { return NTPClient_Initialize(c); });
  if (rc == WAllocator_INIT_FAILED) wrintf("NTPClient_InitializePtr: %i\r\n", rc);
  return rc;
}

int NTPClient_InitializeGlobal(void) {
  if (g_NTPClient) return 1;
  return NTPClient_InitializePtr(&g_NTPClient) == 0 ? 0 : -1;
}

int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback) {
  if (!client) client = g_NTPClient;
  if (!client) return -1;
  if (client->state != NTPCLIENT_STATE_IDLE) return 1;
  generateRandom(client->nonce, sizeof(client->nonce));
  client->confirming = 0;
  client->user = user;
  client->callback = callback;
  client->deadline = SystemMonotonicMS(nullptr) + NTPCLIENT_QUERY_TIMEOUT_MS;
  client->task = StateMachineWorker_CreateTask(client, NTPClient_Work, "NTPClient", nullptr);
  if (!client->task) {
    client->user = nullptr;
    client->callback = nullptr;
    return -3;
  }
  client->state = NTPCLIENT_STATE_CONNECT;
  return 0;
}

void NTPClient_Detach(NTPClient* client, void* user) {
  if (!client) client = g_NTPClient;
  if (!client || client->user != user) return;
  client->user = nullptr;
  client->callback = nullptr;
}

void NTPClient_Work(StateMachineTask* task, uint64_t now) {
  auto* c = (NTPClient*)task->context;
  if ((c->state == NTPCLIENT_STATE_CONNECT || c->state == NTPCLIENT_STATE_SEND || c->state == NTPCLIENT_STATE_WAIT) &&
      now >= c->deadline) {
    wrintf("NTPClient: no answer from %s\r\n", g_Server);
    Report(c, now, 1, 0);
  }
  switch (c->state) {
    case NTPCLIENT_STATE_CONNECT: Connect(c, now); break;
    case NTPCLIENT_STATE_SEND: Send(c); break;
    case NTPCLIENT_STATE_WAIT:
      Wait(c, now);
      // The socket wakes the loop for the answer; the only time left is the query's limit.
      if (c->state == NTPCLIENT_STATE_WAIT) StateMachineWorker_RunBy(task, c->deadline);
      break;
    case NTPCLIENT_STATE_FINISH: Finish(c); break;
    case NTPCLIENT_STATE_DISPOSE: InternalDispose(c); break;
    default: break;
  }
}

void NTPClient_Dispose(NTPClient* client) {
  if (client) client->state = NTPCLIENT_STATE_DISPOSE;
}

void NTPClient_DisposePtr(NTPClient** client) {
  if (!client || !*client) return;
  NTPClient* c = *client;
  *client = nullptr;
  if (g_NTPClient == c) g_NTPClient = nullptr;
  if (c->inCallback) {
    c->state = NTPCLIENT_STATE_DISPOSE;  // the running query's task frees it on its next turn
    return;
  }
  InternalDispose(c);  // a deleted task is never called again
}

void NTPClient_DisposeGlobal(void) { NTPClient_DisposePtr(&g_NTPClient); }
