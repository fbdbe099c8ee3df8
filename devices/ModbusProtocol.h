// The Modbus daemon interface: how the controller names the Unix socket of each daemon and how
// the two sides frame their messages on it. A frame is one type byte, a 16-bit payload length
// and the payload; every multi-byte field, the length included, is little-endian (unlike the
// rest of the controller's formats). The controller and the daemon stand-in in tools/ both build
// and cut frames with these helpers, so the two sides cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

// Message types. To a master daemon: Subscribe, Unsubscribe, Write; to a slave daemon: Set
// register. From a master daemon: Value, Error, Written; from either: Status; from a slave
// daemon: the write of an external master.
//
// A master daemon answers every Write frame once, after the slave answered or failed to: with a
// Written frame {slave id, function code, address, count} when the slave confirmed the write,
// else with an Error frame {slave id, function code, address, error code}, both with the
// Write's own function code and address. No write counts as done before its confirmation: the
// writes to a daemon that sends no Written frames go out once (again after an Error or a loss of
// the daemon or the slave), and their points are never live.
#define MODBUS_MSG_SUBSCRIBE 1
#define MODBUS_MSG_UNSUBSCRIBE 2
#define MODBUS_MSG_WRITE 3
#define MODBUS_MSG_VALUE 4
#define MODBUS_MSG_ERROR 5
#define MODBUS_MSG_STATUS 6
#define MODBUS_MSG_SET_REGISTER 7
#define MODBUS_MSG_EXTERNAL_WRITE 8
#define MODBUS_MSG_WRITTEN 9

#define MODBUS_FRAME_HEADER 3
// A frame, header included, never exceeds the receive buffer of either side.
#define MODBUS_FRAME_MAX 4096
// The socket path, its terminator included, fits this many bytes.
#define MODBUS_SOCKET_PATH_SIZE 64

// The error code with which a master daemon reports a poll that the slave did not answer.
#define MODBUS_ERROR_TIMEOUT 110

// Socket paths, below the controller's own working directory (the daemon is started in it), so
// that no other controller on the machine can take a socket over and none is left where another
// one looks: "tmp/modbus_master_%s.sock" and "tmp/modbus_slave_%s.sock" with the text of a serial
// port after its last '/' (the whole text when it has none), "tmp/modbus_master_%s_%d.sock" and
// "tmp/modbus_slave_%s_%d.sock" with a TCP host or bind address and port. A socket is removed
// when its daemon stops, and one that a killed controller left behind before its daemon starts.
#define MODBUS_SOCKET_FOLDER "tmp"
// Results: 0; -1 an argument is missing, size is below 16, a host is not a host name
// (ModbusProtocol_IsHostName), or the path does not fit size bytes (out is then left empty:
// a cut path could name another daemon's socket).
int ModbusProtocol_SocketPath(const char* port, char* out, size_t size);
int ModbusProtocol_SocketPath_TCP(const char* host, int tcpPort, char* out, size_t size);
int ModbusProtocol_SlaveSocketPath(const char* port, char* out, size_t size);
int ModbusProtocol_SlaveSocketPath_TCP(const char* bindAddress, int tcpPort, char* out, size_t size);

// True for a non-empty text of letters, digits, '.' and '-' only: a host that goes into a file
// name and onto a command line, where a blank or a '/' would change what either means.
bool ModbusProtocol_IsHostName(const char* text);

// Writes a frame header: the type and the little-endian payload length.
void ModbusProtocol_Header(uint8_t header[MODBUS_FRAME_HEADER], uint8_t type, uint16_t length);
// The size of the frame at the start of data (header and payload): 0 while fewer than three
// bytes are held, else 3 + the announced length, which may be more than the bytes held.
size_t ModbusProtocol_FrameSize(const uint8_t* data, size_t held);

// Little-endian field codecs for payloads; each returns the bytes it wrote.
int ModbusProtocol_PutU16(uint8_t* dst, uint16_t value);
int ModbusProtocol_PutI32(uint8_t* dst, int32_t value);
uint16_t ModbusProtocol_GetU16(const uint8_t* src);
int32_t ModbusProtocol_GetI32(const uint8_t* src);
