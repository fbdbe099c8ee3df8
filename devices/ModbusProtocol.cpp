// Socket names and frame codecs of the Modbus daemon interface. A socket path is only ever
// built whole: a path that would not fit is refused instead of cut, because two cut paths can
// coincide and two daemons would then fight over one socket.
#include "devices/ModbusProtocol.h"

#include <cstdio>
#include <cstring>

#include "Libs/Memory.h"

namespace {

// The text of a serial port after its last '/', or all of it.
const char* PortName(const char* port) {
  const char* slash = strrchr(port, '/');
  return slash ? slash + 1 : port;
}

int Finish(int written, char* out, size_t size) {
  if (written < 0 || (size_t)written >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int SerialPath(const char* prefix, const char* port, char* out, size_t size) {
  if (!out || size < 16) return -1;
  out[0] = '\0';
  if (!port || !*port || !*PortName(port)) return -1;
  return Finish(snprintf(out, size, MODBUS_SOCKET_FOLDER "/modbus_%s_%s.sock", prefix, PortName(port)), out, size);
}

int TcpPath(const char* prefix, const char* host, int tcpPort, char* out, size_t size) {
  if (!out || size < 16) return -1;
  out[0] = '\0';
  if (!ModbusProtocol_IsHostName(host)) return -1;
  return Finish(snprintf(out, size, MODBUS_SOCKET_FOLDER "/modbus_%s_%s_%d.sock", prefix, host, tcpPort), out, size);
}

}  // namespace

int ModbusProtocol_SocketPath(const char* port, char* out, size_t size) {
  return SerialPath("master", port, out, size);
}

int ModbusProtocol_SocketPath_TCP(const char* host, int tcpPort, char* out, size_t size) {
  return TcpPath("master", host, tcpPort, out, size);
}

int ModbusProtocol_SlaveSocketPath(const char* port, char* out, size_t size) {
  return SerialPath("slave", port, out, size);
}

int ModbusProtocol_SlaveSocketPath_TCP(const char* bindAddress, int tcpPort, char* out, size_t size) {
  return TcpPath("slave", bindAddress, tcpPort, out, size);
}

bool ModbusProtocol_IsHostName(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void ModbusProtocol_Header(uint8_t header[MODBUS_FRAME_HEADER], uint8_t type, uint16_t length) {
  header[0] = type;
  ModbusProtocol_PutU16(header + 1, length);
}

size_t ModbusProtocol_FrameSize(const uint8_t* data, size_t held) {
  if (!data || held < MODBUS_FRAME_HEADER) return 0;
  return MODBUS_FRAME_HEADER + (size_t)ModbusProtocol_GetU16(data + 1);
}

int ModbusProtocol_PutU16(uint8_t* dst, uint16_t value) {
  dst[0] = (uint8_t)(value & 0xff);
  dst[1] = (uint8_t)(value >> 8);
  return 2;
}

int ModbusProtocol_PutI32(uint8_t* dst, int32_t value) {
  uint32_t u = (uint32_t)value;
  for (int i = 0; i < 4; i++) dst[i] = (uint8_t)(u >> (8 * i));
  return 4;
}

uint16_t ModbusProtocol_GetU16(const uint8_t* src) {
  uint16_t v = 0;
  Memory_ParseUInt16LE(src, &v);
  return v;
}

int32_t ModbusProtocol_GetI32(const uint8_t* src) {
  int32_t v = 0;
  Memory_ParseInt32LE(src, &v);
  return v;
}
