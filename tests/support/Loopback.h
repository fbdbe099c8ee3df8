// Loopback peers for socket tests: a TCP listener and a UDP endpoint on 127.0.0.1 with a port
// the kernel chooses. The test's side uses plain BSD sockets, so the code under test meets a
// real peer; every wait is for an event with a deadline, never a sleep.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace loopback {

constexpr uint32_t kLocalhost = 0x7F000001u;  // 127.0.0.1 in host byte order

inline sockaddr_in Address(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kLocalhost);
  return a;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof(a);
  if (getsockname(fd, (sockaddr*)&a, &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Waits until fd reports one of `events` (or an error) within timeoutMs.
inline bool WaitFor(int fd, short events, int timeoutMs = 2000) {
  pollfd p = {fd, events, 0};
  return poll(&p, 1, timeoutMs) == 1;
}
inline bool WaitReadable(int fd, int timeoutMs = 2000) { return WaitFor(fd, POLLIN, timeoutMs); }

// A port on 127.0.0.1 where nothing listens (taken from the kernel, then released).
inline uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(0);
  bind(fd, (sockaddr*)&a, sizeof(a));
  uint16_t port = PortOf(fd);
  close(fd);
  return port;
}

// A blocking client connection to 127.0.0.1:port; -1 on failure.
inline int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(port);
  if (fd >= 0 && connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Reads until `want` bytes arrived, the peer closed, or nothing came within the deadline.
inline std::string ReadSome(int fd, size_t want, int timeoutMs = 2000) {
  std::string out;
  char buf[512];
  while (out.size() < want && WaitReadable(fd, timeoutMs)) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

// Closes a TCP connection with a reset instead of an orderly close.
inline void Reset(int fd) {
  linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

// A TCP listener on 127.0.0.1; accepted connections are closed with it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(0);
    if (bind(fd_, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    for (int fd : accepted_)
      if (fd >= 0) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t Port() const { return PortOf(fd_); }
  // The next connection, or -1 when none arrives within the deadline.
  int Accept(int timeoutMs = 2000) {
    if (!WaitReadable(fd_, timeoutMs)) return -1;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }
  // Closes an accepted connection now, orderly or with a reset.
  void Close(int fd, bool reset = false) {
    for (int& a : accepted_)
      if (a == fd) a = -1;
    if (reset) Reset(fd);
    else close(fd);
  }

 private:
  int fd_ = -1;
  std::vector<int> accepted_;
};

// A UDP endpoint on 127.0.0.1.
class Udp {
 public:
  Udp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(0);
    bind(fd_, (sockaddr*)&a, sizeof(a));
  }
  ~Udp() { close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int Fd() const { return fd_; }
  uint16_t Port() const { return PortOf(fd_); }
  bool SendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in a = Address(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, (sockaddr*)&a, sizeof(a)) == (ssize_t)bytes.size();
  }
  // One datagram and the sender's port; false when none arrives within the deadline.
  bool Receive(std::string* bytes, uint16_t* fromPort = nullptr, int timeoutMs = 2000) {
    if (!WaitReadable(fd_, timeoutMs)) return false;
    char buf[2048];
    sockaddr_in from = {};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, (sockaddr*)&from, &len);
    if (n < 0) return false;
    bytes->assign(buf, (size_t)n);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  int fd_ = -1;
};

}  // namespace loopback
