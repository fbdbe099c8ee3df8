// A fake SNTP server on 127.0.0.1 for the network-time tests: it takes one request at a time and
// answers it with the reply the test describes (mode, stratum, time, whether the request's
// transmit timestamp is echoed, length).
#pragma once

#include <cstdint>
#include <string>

#include "core/NTPClient.h"
#include "core/StateMachineWorker.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Loopback.h"

struct SntpReply {
  uint8_t first = 0x24;  // leap 0, version 4, mode 4
  uint8_t stratum = 2;
  uint32_t seconds = 1893456000u + NTPCLIENT_UNIX_OFFSET;  // 2030-01-01 00:00:00 UTC
  uint32_t fraction = 0x80000000u;
  bool echo = true;
  size_t length = 48;
  // The receive timestamp; both 0: the transmit timestamp's (a server that answers at once).
  uint32_t receiveSeconds = 0;
  uint32_t receiveFraction = 0;
  // Sets the receive and transmit timestamps from epoch milliseconds (the fraction rounded up, so
  // that it reads back as the same millisecond).
  SntpReply& Stamps(uint64_t receiveMs, uint64_t transmitMs) {
    ToNtp(receiveMs, &receiveSeconds, &receiveFraction);
    ToNtp(transmitMs, &seconds, &fraction);
    return *this;
  }
  static void ToNtp(uint64_t ms, uint32_t* s, uint32_t* f) {
    *s = (uint32_t)(ms / 1000 + NTPCLIENT_UNIX_OFFSET);
    *f = (uint32_t)((((ms % 1000) << 32) + 999) / 1000);
  }
};

class FakeSntpServer {
 public:
  uint16_t Port() const { return udp_.Port(); }
  // Waits for a request; false when none comes.
  bool TakeRequest(int timeoutMs = 2000) {
    uint16_t from = 0;
    if (!udp_.Receive(&request_, &from, timeoutMs)) return false;
    client_ = from;
    return request_.size() == 48;
  }
  const std::string& Request() const { return request_; }
  void Answer(const SntpReply& r) {
    std::string b(r.length, '\0');
    if (r.length >= 48) {
      b[0] = (char)r.first;
      b[1] = (char)r.stratum;
      if (r.echo) b.replace(24, 8, request_.substr(40, 8));
      bool sameReceive = r.receiveSeconds == 0 && r.receiveFraction == 0;
      uint32_t rs = sameReceive ? r.seconds : r.receiveSeconds, rf = sameReceive ? r.fraction : r.receiveFraction;
      for (int i = 0; i < 4; ++i) {
        b[32 + i] = (char)(rs >> (24 - 8 * i));
        b[36 + i] = (char)(rf >> (24 - 8 * i));
        b[40 + i] = (char)(r.seconds >> (24 - 8 * i));
        b[44 + i] = (char)(r.fraction >> (24 - 8 * i));
      }
    }
    udp_.SendTo(client_, b);
  }
  // Answers the global client's query with network time epochMs (whole seconds) and runs the
  // worker at the driven clock's time until the query is over. A query that asks a second time
  // (a far answer against a set clock) gets the same answer again; `again` answers that one.
  void AnswerGlobalClient(uint64_t epochMs, const uint64_t* again = nullptr) {
    SntpReply reply;
    reply.seconds = (uint32_t)(epochMs / 1000 + NTPCLIENT_UNIX_OFFSET);
    reply.fraction = 0;
    Answer(reply);
    bool second = false;
    for (int i = 0; i < 400 && g_NTPClient && g_NTPClient->state != NTPCLIENT_STATE_IDLE; ++i) {
      uint64_t now = FakeClock::Monotonic();
      StateMachineWorker_Work(&now);
      if (!second && g_NTPClient && g_NTPClient->confirming && g_NTPClient->state == NTPCLIENT_STATE_WAIT) {
        second = true;
        if (!TakeRequest()) return;
        reply.seconds = (uint32_t)((again ? *again : epochMs) / 1000 + NTPCLIENT_UNIX_OFFSET);
        Answer(reply);
      }
      if (g_NTPClient && g_NTPClient->udp) loopback::WaitReadable(g_NTPClient->udp->fd, 5);
    }
  }

 private:
  loopback::Udp udp_;
  std::string request_;
  uint16_t client_ = 0;
};
