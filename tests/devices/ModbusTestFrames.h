// Small helpers of the Modbus tests: daemon frames as values, little-endian payload words and a
// free TCP port on 127.0.0.1 for a daemon or peer to listen on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct Frame {
  uint8_t type;
  std::vector<uint8_t> payload;
  bool operator==(const Frame& o) const { return type == o.type && payload == o.payload; }
};

inline std::vector<uint8_t> Le(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    out.push_back((uint8_t)(w & 0xff));
    out.push_back((uint8_t)(w >> 8));
  }
  return out;
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A port nobody listens on right now (the kernel's pick for a socket that is closed again).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}
