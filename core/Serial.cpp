// Serial ports in raw mode. The port is opened without waiting for carrier and without becoming
// the controlling terminal, configured, and then read back: a driver may silently refuse a speed
// or a framing (a pseudo terminal always runs 8 bits without parity), and a port that runs other
// settings than the link expects must fail its open rather than garble every frame.
#include "core/Serial.h"

#include "core/StateMachineWorker.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "Libs/Descriptor.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

namespace {

struct SpeedEntry {
  uint32_t baud;
  speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Speeds outside the table (4800 and 57600 among them) open at 38400.
speed_t SpeedOf(uint32_t baudRate) {
  for (const SpeedEntry& e : kSpeeds)
    if (e.baud == baudRate) return e.speed;
  return B38400;
}

// The character size, parity and stop-bit flags a request asks for.
tcflag_t FramingOf(char parity, uint8_t dataBits, uint8_t stopBits) {
  tcflag_t flags;
  switch (dataBits) {
    case 5: flags = CS5; break;
    case 6: flags = CS6; break;
    case 7: flags = CS7; break;
    default: flags = CS8; break;
  }
  if (parity == 'y') flags |= PARENB;  // even parity
  if (stopBits == 2) flags |= CSTOPB;
  return flags;
}

constexpr tcflag_t kFramingMask = CSIZE | PARENB | PARODD | CSTOPB;

bool IsOpen(const Serial* port) { return port && port->isOpen; }

}  // namespace

int Serial_Initialize(Serial* port, const char* devicePath, uint32_t baudRate, char parity, uint8_t dataBits,
                      uint8_t stopBits) {
  if (!port) return -1;
  memset(port, 0, sizeof(*port));
  port->baudRate = baudRate;
  port->parity = parity;
  port->dataBits = dataBits;
  port->stopBits = stopBits;
  port->fd = -1;
  if (wString_Initialize(&port->path, 16) != 0 || wString_Set(&port->path, devicePath) != 0) {
    wString_Dispose(&port->path);
    return -1;
  }
  return 0;
}

int Serial_InitializePtr(const char* devicePath, uint32_t baudRate, char parity, uint8_t dataBits,
                         uint8_t stopBits, Serial** port) {
  return WAllocator_InitializePtr(
      port, [&](Serial* p) { return Serial_Initialize(p, devicePath, baudRate, parity, dataBits, stopBits); },
      Serial_Dispose);
}

// The set-up with its failures logged at site (each one once until the outcome changes; every
// time without a site).
static int _Serial_Setup(int32_t* fdOut, const char* path, uint32_t baudRate, char parity, uint8_t dataBits,
                         uint8_t stopBits, wrintf_Repeat* site) {
  if (fdOut) *fdOut = -1;
  if (!fdOut || !path) return -1;

  // Refuse anything but a character device before opening it: opening some other file may
  // have effects of its own, and a path can come from outside.
  struct stat st;
  if (stat(path, &st) != 0) {
    wrintf_Repeated(site, "Opening of the serialport \"%s\" failed!", path);
    return -1;
  }
  if (!S_ISCHR(st.st_mode)) {
    wrintf_Repeated(site, "Serial_Open: \"%s\" is not a serial terminal\r\n", path);
    return -2;
  }

  Descriptor fd(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    wrintf_Repeated(site, "Opening of the serialport \"%s\" failed!", path);
    return -1;
  }
  struct termios tio;
  if (fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd.get(), &tio) != 0) {
    wrintf_Repeated(site, "Serial_Open: \"%s\" is not a serial terminal\r\n", path);
    return -2;
  }

  speed_t speed = SpeedOf(baudRate);
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return -3;

  tcflag_t framing = FramingOf(parity, dataBits, stopBits);
  tio.c_cflag &= ~(CRTSCTS | kFramingMask);
  tio.c_cflag |= CREAD | CLOCAL | framing;
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 1;
  // The result of applying is not trusted either way: what counts is what the driver runs.
  (void)tcsetattr(fd.get(), TCSAFLUSH, &tio);

  struct termios back;
  if (tcgetattr(fd.get(), &back) != 0 || cfgetispeed(&back) != speed || cfgetospeed(&back) != speed ||
      (back.c_cflag & kFramingMask) != framing) {
    wrintf_Repeated(site, "Serial_Open: the driver of \"%s\" refused the port settings (%u baud, %u data bits, %s parity, %u stop bits)\r\n",
                    path, (unsigned)baudRate, (unsigned)dataBits, parity == 'y' ? "even" : "no", stopBits == 2 ? 2u : 1u);
    return -4;
  }
  *fdOut = fd.release();
  return 0;
}

int Serial_SetupComPort(int32_t* fdOut, const char* path, uint32_t baudRate, char parity, uint8_t dataBits,
                        uint8_t stopBits) {
  return _Serial_Setup(fdOut, path, baudRate, parity, dataBits, stopBits, nullptr);
}

int Serial_Open(Serial* port) {
  if (!port) return -1;
  Serial_Close(port);
  int32_t fd = -1;
  // An absent port is tried again and again: its line is written once, and its count when it
  // opens.
  int rc = _Serial_Setup(&fd, port->path.str, port->baudRate, port->parity, port->dataBits, port->stopBits,
                         &port->openLog);
  if (rc != 0) return rc;
  wrintf_Settled(&port->openLog);
  port->fd = fd;
  port->isOpen = 1;
  Serial_FlushRX(port);
  StateMachineWorker_Watch(fd, STATEMACHINE_WATCH_READ);
  return 0;
}

int Serial_Read(Serial* port, uint8_t* buffer, uint32_t size) {
  if (!IsOpen(port) || port->fd < 0 || (!buffer && size)) return -1;
  if (size == 0 || !StateMachineWorker_Readable(port->fd)) return 0;
  ssize_t n = read(port->fd, buffer, size > INT_MAX ? INT_MAX : size);
  if (n > 0) {
    StateMachineWorker_Serviced(port->fd);
    return (int)n;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) StateMachineWorker_Drained(port->fd);
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int Serial_safe_write(int fd, const uint8_t* data, uint32_t length) {
  sigset_t pipeSet, previous;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeSet, &previous) != 0) return -1;

  sigset_t pending;
  if (sigpending(&pending) != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return -1;
  }
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n = write(fd, data, length > INT_MAX ? INT_MAX : length);
  int writeErrno = errno;
  if (n < 0 && writeErrno == EPIPE && !wasPending) {
    // Consume the SIGPIPE this write raised, so it is not delivered once the mask is restored.
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeErrno;
  return n < 0 ? -1 : (int)n;
}

int Serial_Write(Serial* port, const uint8_t* data, uint32_t length) {
  if (!IsOpen(port) || (!data && length)) return -1;
  if (port->fd < 0) return 0;
  return Serial_safe_write(port->fd, data, length);
}

int Serial_WriteByte(Serial* port, uint8_t byte) { return Serial_Write(port, &byte, 1); }

int Serial_FlushTX(Serial* port) {
  if (!IsOpen(port) || port->fd < 0) return -1;
  tcflush(port->fd, TCIOFLUSH);
  return 0;
}

// What still arrives after the queues were discarded is read off in small chunks. The drain is
// bounded, so a line that never stops talking cannot hold the thread.
#define SERIAL_FLUSH_MAX_READS 4096

int Serial_FlushRX(Serial* port) {
  if (Serial_FlushTX(port) != 0) return -1;
  uint8_t chunk[8];
  for (int i = 0; i < SERIAL_FLUSH_MAX_READS && read(port->fd, chunk, sizeof(chunk)) > 0; i++) {
  }
  return 0;
}

uint32_t Serial_GetBaudRate(Serial* port) { return port ? port->baudRate : 0; }

int Serial_Close(Serial* port) {
  if (port && port->isOpen) {
    if (port->fd >= 0) {
      StateMachineWorker_Unwatch(port->fd);
      close(port->fd);
    }
    port->fd = -1;
    port->isOpen = 0;
  }
  return 1;
}

void Serial_Dispose(Serial* port) {
  if (!port) return;
  Serial_Close(port);
  wString_Dispose(&port->path);
}

void Serial_DisposePtr(Serial** port) { WAllocator_DisposePtr(port, Serial_Dispose); }
