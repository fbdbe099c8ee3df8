// SNTP client: asks an SNTP server for the current time, one query at a time, and hands the
// answer to a callback as milliseconds since the Unix epoch. It does not set the clock; callers
// decide. Each query runs as its own round-robin task "NTPClient" over a connected UDP socket
// and never blocks; one deadline covers the whole query (name resolution, send and reply).
//
// A reply counts only when it answers our request: server mode, version 3 or 4, a leap
// indicator other than "clock not synchronised", stratum 1 to 15, our own transmit timestamp
// echoed as its originate timestamp, non-zero receive and transmit times, and times not before
// this build's date. The time is taken from all four stamps (our send and receive times, the
// server's receive and transmit times): offset ((T2-T1)+(T3-T4))/2 over a round trip of
// (T4-T1)-(T3-T2), which must not exceed NTPCLIENT_MAX_DELAY_MS. An answer that moves a clock
// that is set (not before this build's date) by more than NTPCLIENT_CONFIRM_STEP_MS counts only
// when a second query, asked at once, agrees with it. The last good answer is kept, so the core
// can tell network time from the time that other peers claim.
#pragma once
#include <cstdint>

#include "core/Socket.h"
#include "core/StateMachineWorker.h"

#define NTPCLIENT_DEFAULT_SERVER "pool.ntp.org"
#define NTPCLIENT_PORT 123
#define NTPCLIENT_PACKET_SIZE 48
#define NTPCLIENT_QUERY_TIMEOUT_MS 5000u
#define NTPCLIENT_UNIX_OFFSET 2208988800u  // seconds from 1900-01-01 to 1970-01-01
// The longest round trip an answer may have taken (less the server's own holding time): the time
// is off by up to half of it.
#define NTPCLIENT_MAX_DELAY_MS 1000u
// A server may not claim to have held the request longer than the round trip took; this much is
// the rounding of the two clocks' milliseconds.
#define NTPCLIENT_DELAY_SLACK_MS 10
// An answer further than this from the clock (network time when known, else the wall clock)
// asks a second query, whose answer must agree within NTPCLIENT_AGREE_MS.
#define NTPCLIENT_CONFIRM_STEP_MS 600000u
#define NTPCLIENT_AGREE_MS 1000u

#define NTPCLIENT_STATE_IDLE 0
#define NTPCLIENT_STATE_CONNECT 1
#define NTPCLIENT_STATE_SEND 2
#define NTPCLIENT_STATE_WAIT 3
#define NTPCLIENT_STATE_FINISH 4
#define NTPCLIENT_STATE_DISPOSE 5

struct NTPClient;
// status 0 with the server's time in epochMs; status 1 (the query failed) with epochMs 0.
typedef void (*NTPClient_Callback)(NTPClient* client, uint64_t nowMonotonicMs, int status, void* user,
                                   uint64_t epochMs);

struct NTPClient {
  Socket* udp;  // the socket of the running query, none when idle; owned
  int32_t state;
  StateMachineTask* task;  // the task of the running query, none when idle
  uint8_t packet[NTPCLIENT_PACKET_SIZE];
  void* user;
  NTPClient_Callback callback;
  uint8_t nonce[8];   // our transmit timestamp, which the server must echo
  uint64_t deadline;  // monotonic ms: the end of the running query
  uint8_t inCallback; // the callback runs: disposal must wait for the task's next turn
  uint64_t sentWallMs;  // T1: the wall clock when the request went out
  uint64_t sentAt;      // the monotonic clock then; T4 is T1 moved on by the monotonic clock
  uint8_t confirming;   // a first answer moved the clock far: the running query is the second
  uint64_t firstMs;     // that first answer's network time
  uint64_t firstAt;     // monotonic ms it was taken at
};

extern NTPClient* g_NTPClient;

// Results: 0; 1 it exists already; -1 it cannot be created.
int NTPClient_InitializeGlobal(void);
// An idle record. 0.
int NTPClient_Initialize(NTPClient* client);
// Results: 0; -1 no memory; -2 initialisation failed (logged).
int NTPClient_InitializePtr(NTPClient** client);
// Starts one query; none means g_NTPClient. Results: 0 started; 1 busy; -1 no client or the
// server name does not resolve; -3 the task was not created.
int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback);
// A caller that goes away while its query runs: the query goes on (its answer still counts as
// network time) but that user's callback is not called. None means g_NTPClient.
void NTPClient_Detach(NTPClient* client, void* user);
// Requests disposal (state 5); the running query's task frees the record.
void NTPClient_Dispose(NTPClient* client);
// Frees the client at once (its query's task is deleted), or, from inside its own callback,
// leaves that to the task's next turn; *client becomes none.
void NTPClient_DisposePtr(NTPClient** client);
void NTPClient_DisposeGlobal(void);
void NTPClient_Work(StateMachineTask* task, uint64_t now);

// The server every client asks (the built-in public service until set; tests use a local one).
void NTPClient_SetServer(const char* host, uint16_t port);

// Checks a reply against the request's transmit timestamp and decodes its transmit time (T3)
// and, when receiveMs is given, its receive time (T2).
// Results: 0 and *epochMs; -1 shorter than 48 bytes; -2 not our request's answer (originate
// timestamp differs); -3 not a usable server answer (mode, version, leap indicator, stratum 0
// "kiss of death" or above 15, zero transmit time, or zero receive time when asked for); -4 a
// time before this build's date.
int NTPClient_ParseReply(const uint8_t* reply, uint32_t length, const uint8_t nonce[8], uint64_t* epochMs,
                         uint64_t* receiveMs = nullptr);
// The network time at T4 from the four stamps (ms since the epoch). 0 and *epochMs; -1 the round
// trip (T4-T1)-(T3-T2) is longer than NTPCLIENT_MAX_DELAY_MS or shorter than
// -NTPCLIENT_DELAY_SLACK_MS; *delayMs gets it either way.
int NTPClient_FromStamps(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4, uint64_t* epochMs, int64_t* delayMs);
// The earliest time a reply may give: midnight UTC of the build date, in epoch ms.
uint64_t NTPClient_BuildTimeMS(void);
// Network time now, from the last good answer moved on by the monotonic clock.
// Results: 0 and *epochMs; -1 no answer yet.
int NTPClient_NetworkTimeMS(uint64_t nowMonotonicMs, uint64_t* epochMs);
// Keeps a network time read at the monotonic instant given (what a good reply does).
void NTPClient_RecordNetworkTime(uint64_t epochMs, uint64_t monotonicMs);
// Forgets the last answer (tests only).
void NTPClient_ForgetNetworkTime(void);
