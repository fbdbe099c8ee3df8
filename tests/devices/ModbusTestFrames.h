// Small helpers of the Modbus tests: daemon frames as values, little-endian payload words, a
// free TCP port on 127.0.0.1 for a daemon or peer to listen on and a check of the log's lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <netinet/in.h>
#include <string>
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

// The Modbus lines of a log that end with a second line end (a blank line after them).
inline std::string ModbusLinesEndingTwice(const std::string& log) {
  std::string out;
  for (size_t at = log.find("\n\r\n"); at != std::string::npos; at = log.find("\n\r\n", at + 1)) {
    size_t start = log.rfind('\n', at == 0 ? 0 : at - 1);
    std::string line =
        log.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
    if (line.find("Modbus") != std::string::npos) out += line + "\n";
  }
  return out;
}
