// Serial ports: a termios device in raw mode that never blocks. The I/O-board link, the device
// network and the serial carrier block plug these functions in as their carrier operations.
// Data transfer follows one convention: a positive count of bytes moved, 0 when nothing can be
// moved now, -1 when the operation failed or the port is not open.
#pragma once

#include <cstdint>

#include "Libs/wString.h"
#include "Libs/wrintf.h"

struct Serial {
  wString path;                     // device path, for example "/dev/ttyUSB4"
  uint32_t baudRate;                // requested speed in bits per second
  char parity;                      // 'n' no parity, 'y' even parity
  uint8_t dataBits;                 // 5 to 8; anything else runs 8
  uint8_t stopBits;                 // 2 runs two stop bits, anything else one
  int32_t fd;                       // open descriptor, -1 when closed
  uint8_t isOpen;                   // 1 after a successful Serial_Open
  wrintf_Repeat openLog;            // a failed open is logged once until the outcome changes
};

// Fills the record and opens nothing. Results: 0; -1 no record, or no memory for the path.
int Serial_Initialize(Serial* port, const char* devicePath, uint32_t baudRate, char parity, uint8_t dataBits,
                      uint8_t stopBits);
// Allocates and initialises a record. Results: 0; -1 no memory; -2 Serial_Initialize failed.
int Serial_InitializePtr(const char* devicePath, uint32_t baudRate, char parity, uint8_t dataBits,
                         uint8_t stopBits, Serial** port);

// Opens and configures the device, then drops input that was already waiting. An open port is
// closed first. Results:
//   0  open;
//  -1  the device could not be opened (logged);
//  -2  the path is not a terminal: not a character device, or its attributes cannot be read
//      (logged; nothing is opened for a path that is not a character device);
//  -3  a speed was refused;
//  -4  the driver did not take the settings: speed or framing read back differ (logged).
// On every failure the port stays closed and no descriptor stays open.
int Serial_Open(Serial* port);
// The set-up behind Serial_Open; *fd receives the open descriptor or -1. Results as Serial_Open.
int Serial_SetupComPort(int32_t* fd, const char* path, uint32_t baudRate, char parity, uint8_t dataBits,
                        uint8_t stopBits);

// One non-blocking read: bytes read; 0 when nothing is waiting; -1 not open or the read failed.
int Serial_Read(Serial* port, uint8_t* buffer, uint32_t size);
// One write: bytes written; -1 not open or the write failed, a write that would block included;
// 0 when the port is marked open but has no descriptor.
int Serial_Write(Serial* port, const uint8_t* data, uint32_t length);
int Serial_WriteByte(Serial* port, uint8_t byte);
// One write that cannot raise SIGPIPE: bytes written or -1.
int Serial_safe_write(int fd, const uint8_t* data, uint32_t length);
// Discards both kernel queues, then reads and drops what still arrives. 0; -1 not open.
int Serial_FlushRX(Serial* port);
// Discards both kernel queues. 0; -1 not open.
int Serial_FlushTX(Serial* port);
uint32_t Serial_GetBaudRate(Serial* port);
// Closes the descriptor when open. Always 1.
int Serial_Close(Serial* port);
// Serial_Close, then releases the path. Safe on a zeroed record and when called twice.
void Serial_Dispose(Serial* port);
// Disposes and frees the record and sets *port to NULL.
void Serial_DisposePtr(Serial** port);
