// A scripted HTTP server on 127.0.0.1 for client tests: it takes one request per connection
// (the header block and a Content-Length body), then plays byte-exact response segments, one
// segment per Pump, and optionally closes. Plain TCP, or TLS through the system's own TLS
// server with a certificate of the test CA. It never blocks: the test calls Pump between rounds
// of the task worker, so client and server run in one thread on real sockets.
//
// It can also be hostile: a script may pace its segments on the clock layer's monotonic time,
// which a test drives (one segment per paceMs: a trickle that only the test moves on), and may
// follow its segments with an endless body (one piece after the other until endlessLimit bytes
// went, a bound that keeps the test finite).
#pragma once
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "com/TLSServer.h"
#include "Libs/SystemTime.h"

struct HttpScript {
  HttpScript() = default;
  HttpScript(std::vector<std::string> s, bool close = true, bool quiet = false)
      : segments(std::move(s)), closeAfter(close), silent(quiet) {}
  std::vector<std::string> segments;  // sent in order, one per Pump
  bool closeAfter = true;             // close the connection once everything went out
  bool silent = false;                // accept and read, never answer
  uint64_t paceMs = 0;                // a segment only once this much driven time passed since the last
  std::string endless;                // after the segments: this piece again and again
  uint64_t endlessLimit = 256u * 1024u * 1024u;  // the most bytes of endless pieces sent
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer() = default;
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;
  ~ScriptedHttpServer() {
    CloseConnection();
    for (int fd : parked_) close(fd);
    for (TLSServer_Connection* c : parkedTls_) TLSServer_Connection_DisposePtr(&c);
    if (fd_ >= 0) close(fd_);
    if (tls_) TLSServer_DisposePtr(&tls_);
  }

  bool StartPlain() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd_, 64) != 0) return false;
    socklen_t len = sizeof(a);
    getsockname(fd_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    return true;
  }

  bool StartTls(const std::string& certificate, const std::string& key) {
    if (TLSServer_InitializePtr(1, this, &tls_) != 0) return false;
    if (TLSServer_SetCertificate(tls_, certificate.c_str(), key.c_str()) != 0) return false;
    if (TLSServer_Listen(tls_, 0, OnTls) != 0) return false;
    port_ = tls_->port;
    return true;
  }

  uint16_t Port() const { return port_; }
  void Play(const HttpScript& script) {
    script_ = script;
    sequence_.clear();
  }
  // One script per connection, in order; the last one stays for every later connection.
  void PlayEach(const std::vector<HttpScript>& scripts) {
    sequence_ = scripts;
    if (!sequence_.empty()) script_ = sequence_.front();
  }
  // Every request received so far, in order.
  const std::vector<std::string>& Requests() const { return requests_; }
  int Connections() const { return connections_; }
  // Bytes of endless pieces sent so far.
  uint64_t EndlessSent() const { return endlessSent_; }

  void Pump() {
    if (!HasConnection()) Accept();
    if (!HasConnection()) return;
    if (!answering_) {
      char buf[4096];
      int n = Read(buf, sizeof(buf));
      if (n > 0) current_.append(buf, (size_t)n);
      if (n < 0) return CloseConnection();
      if (RequestComplete()) {
        requests_.push_back(current_);
        answering_ = !script_.silent;
        next_ = 0;
        offset_ = 0;
        lastSegmentAt_ = SystemMonotonicMS(nullptr);
      }
      return;
    }
    if (next_ < script_.segments.size()) {
      if (script_.paceMs && offset_ == 0 && SystemMonotonicMS(nullptr) < lastSegmentAt_ + script_.paceMs) return;
      const std::string& s = script_.segments[next_];
      int n = s.empty() ? 0 : Write(s.data() + offset_, s.size() - offset_);
      if (n < 0) return CloseConnection();
      offset_ += (size_t)n;
      if (offset_ >= s.size()) {
        ++next_;
        offset_ = 0;
        lastSegmentAt_ = SystemMonotonicMS(nullptr);
      }
      return;
    }
    if (!script_.endless.empty() && endlessSent_ < script_.endlessLimit) {
      // Several pieces per Pump, so that a body of megabytes does not take a round each.
      for (int i = 0; i < 16 && endlessSent_ < script_.endlessLimit; ++i) {
        const std::string& s = script_.endless;
        int n = Write(s.data() + offset_, s.size() - offset_);
        if (n < 0) return CloseConnection();
        if (n == 0) return;
        offset_ += (size_t)n;
        endlessSent_ += (uint64_t)n;
        if (offset_ >= s.size()) offset_ = 0;
      }
      return;
    }
    if (script_.closeAfter) return CloseConnection();
    // Kept open but finished: parked until the server ends, so the next client is served.
    if (tlsConnection_) parkedTls_.push_back(tlsConnection_);
    if (conn_ >= 0) parked_.push_back(conn_);
    tlsConnection_ = nullptr;
    conn_ = -1;
    answering_ = false;
  }

 private:
  static int OnTls(TLSServer_Connection* connection, void* user) {
    auto* self = (ScriptedHttpServer*)user;
    if (self->HasConnection()) return 1;
    self->tlsConnection_ = connection;
    self->Began();
    return 0;
  }

  bool HasConnection() const { return conn_ >= 0 || tlsConnection_; }

  void Accept() {
    if (tls_) {
      TLSServer_Work(tls_);
      return;
    }
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    conn_ = fd;
    Began();
  }

  void Began() {
    if (!sequence_.empty()) script_ = sequence_[std::min((size_t)connections_, sequence_.size() - 1)];
    ++connections_;
    current_.clear();
    answering_ = false;
    endlessSent_ = 0;
  }

  int Read(char* buf, size_t size) {
    if (tlsConnection_) {
      int n = TLSServer_Connection_Read(tlsConnection_, (uint8_t*)buf, (uint32_t)size);
      return n < 0 ? -1 : n;
    }
    ssize_t n = recv(conn_, buf, size, 0);
    if (n == 0) return -1;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return (int)n;
  }

  int Write(const char* data, size_t length) {
    if (tlsConnection_) {
      int n = TLSServer_Connection_Write(tlsConnection_, (const uint8_t*)data, (uint32_t)length);
      return n < 0 ? -1 : n;
    }
    ssize_t n = send(conn_, data, length, MSG_NOSIGNAL);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return (int)n;
  }

  bool RequestComplete() const {
    size_t end = current_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t at = current_.find("Content-Length: ");
    size_t body = 0;
    if (at != std::string::npos && at < end) body = strtoul(current_.c_str() + at + 16, nullptr, 10);
    return current_.size() >= end + 4 + body;
  }

  void CloseConnection() {
    if (tlsConnection_) TLSServer_Connection_DisposePtr(&tlsConnection_);
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    answering_ = false;
  }

  int fd_ = -1;
  int conn_ = -1;
  TLSServer* tls_ = nullptr;
  TLSServer_Connection* tlsConnection_ = nullptr;
  uint16_t port_ = 0;
  HttpScript script_;
  std::vector<HttpScript> sequence_;
  std::string current_;
  std::vector<std::string> requests_;
  bool answering_ = false;
  size_t next_ = 0, offset_ = 0;
  uint64_t lastSegmentAt_ = 0;
  uint64_t endlessSent_ = 0;
  int connections_ = 0;
  std::vector<int> parked_;
  std::vector<TLSServer_Connection*> parkedTls_;
};
