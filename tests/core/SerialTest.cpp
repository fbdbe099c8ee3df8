/*
 * Runs the Serial_ functions against a pseudo terminal, so the port can be checked from both ends
 * of the line. The fixture opens the pair and disposes the port; the tests compare driver
 * settings, bytes on the master side, return codes, log lines and the process's descriptor count.
 * Serial_Initialize has to come before the first Serial_Open, and an open port is closed before it
 * is opened again. The last test leaves the pty aside and checks Serial_safe_write on a pipe
 * without a reader.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "core/Serial.h"
#include "tests/support/Capture.h"
#include "tests/support/Pty.h"
#include "tests/support/TestFiles.h"

namespace {

// The count includes the entries . and .. and the descriptor opendir itself uses, so only the
// difference between two calls means something. -1 tells that the directory could not be opened.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// False on a timeout, on a poll error, and when a hangup is reported without input.
bool Readable(int fd, int timeoutMs = 2000) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

// Reads from fd until `want` bytes arrived or nothing more comes within the deadline.
std::string ReadSome(int fd, size_t want) {
  std::string out;
  char buf[256];
  while (out.size() < want && Readable(fd)) {
    // One read may take more than is still wanted, so the result can be longer than want; surplus
    // bytes then show up in the caller's comparison.
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

// A pty pair: the slave path stands in for a serial device, the master is the far end of the
// line. The test keeps its own slave descriptor so the line stays up between opens.
class SerialTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Open());
    path_ = pty_.path;
    master_ = pty_.master;
    slave_ = pty_.slave;
  }
  void TearDown() override { Serial_Dispose(&port_); }
  // Opens (again) with these settings.
  int Open(uint32_t baud = 115200, char parity = 'n', uint8_t dataBits = 8, uint8_t stopBits = 1) {
    // The path is set up once: a later call finds path.str filled and only overwrites the four
    // settings, which Serial_Open then applies.
    if (!port_.path.str) Serial_Initialize(&port_, path_.c_str(), baud, parity, dataBits, stopBits);
    port_.baudRate = baud;
    port_.parity = parity;
    port_.dataBits = dataBits;
    port_.stopBits = stopBits;
    return Serial_Open(&port_);
  }
  RawPty pty_;
  std::string path_;
  int master_ = -1, slave_ = -1;
  Serial port_{};
};

struct SpeedCase {
  uint32_t baud;
  speed_t expected;
};

// The requested speed and the running speed are separate: for 57600 the driver reports B38400,
// while Serial_GetBaudRate still returns 57600. 4800 and 0 behave likewise.
TEST_F(SerialTest, SpeedsReadBackFromTheDriverAndUnlistedSpeedsRunAt38400) {
  const SpeedCase cases[] = {
      {1200, B1200},     {2400, B2400},     {4800, B38400},    {9600, B9600},     {19200, B19200},
      {38400, B38400},   {57600, B38400},   {115200, B115200}, {230400, B230400}, {460800, B460800},
      {921600, B921600}, {0, B38400},
  };
  for (const SpeedCase& c : cases) {
    ASSERT_EQ(Open(c.baud), 0) << c.baud;
    struct termios tio;
    ASSERT_EQ(tcgetattr(port_.fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), c.expected) << c.baud;
    EXPECT_EQ(cfgetospeed(&tio), c.expected) << c.baud;
    EXPECT_EQ(Serial_GetBaudRate(&port_), c.baud);
    Serial_Close(&port_);
  }
}

TEST_F(SerialTest, OpenRunsRaw8N1WithoutFlowControlOnANonBlockingCloseOnExecDescriptor) {
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(port_.isOpen, 1);
  struct termios tio;
  ASSERT_EQ(tcgetattr(port_.fd, &tio), 0);
  // CSIZE masks a field of several bits, not a flag, so the masked value is compared with CS8
  // instead of being tested for non-zero.
  EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), (tcflag_t)(CREAD | CLOCAL));
  EXPECT_EQ(tio.c_iflag & (IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF),
            0u);
  EXPECT_EQ(tio.c_oflag, 0u);
  EXPECT_EQ(tio.c_lflag, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 1);
  EXPECT_TRUE(fcntl(port_.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(port_.fd, F_GETFD) & FD_CLOEXEC);
}

struct FramingCase {
  char parity;
  uint8_t dataBits, stopBits;
  int expected;
};

// A pseudo terminal always runs 8 bits without parity: asking it for anything else must fail
// the open instead of reporting a port that runs other settings than requested.
TEST_F(SerialTest, AFramingTheDriverDoesNotTakeFailsTheOpenAndLeavesNothingOpen) {
  // A second stop bit is accepted, so 8n2 opens with 0, while 7 data bits or parity end in -4.
  const FramingCase cases[] = {
      {'n', 8, 1, 0},
      {'n', 8, 2, 0},
      {'n', 7, 1, -4},
      {'y', 8, 1, -4},
  };
  // Counted with the port closed and no capture running, like the later counts, so equal numbers
  // mean that no descriptor was left behind.
  int before = OpenDescriptors();
  for (const FramingCase& c : cases) {
    CaptureStdout();
    EXPECT_EQ(Open(9600, c.parity, c.dataBits, c.stopBits), c.expected) << c.parity << (int)c.dataBits;
    std::string out = CapturedStdout();
    if (c.expected != 0) {
      EXPECT_EQ(port_.isOpen, 0);
      EXPECT_EQ(port_.fd, -1);
      EXPECT_NE(out.find("refused the port settings"), std::string::npos);
    }
    Serial_Close(&port_);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

struct PathCase {
  const char* path;
  int expected;
  const char* logged;
};

TEST_F(SerialTest, APathThatIsNotATerminalIsRefusedWithALogLineAndNoDescriptorLeft) {
  ASSERT_TRUE(WriteTestFile("plain.txt", "not a port"));
  // -2 is for a path that exists but is no terminal, -1 for one that is missing. /dev/null shows
  // that being a character device is not enough.
  const PathCase cases[] = {
      {"plain.txt", -2, "Serial_Open: \"plain.txt\" is not a serial terminal\r\n"},
      {".", -2, "Serial_Open: \".\" is not a serial terminal\r\n"},
      {"/dev/null", -2, "Serial_Open: \"/dev/null\" is not a serial terminal\r\n"},
      {"missing-tty", -1, "Opening of the serialport \"missing-tty\" failed!\r\n"},
  };
  int before = OpenDescriptors();
  for (const PathCase& c : cases) {
    Serial port;
    Serial_Initialize(&port, c.path, 115200, 'n', 8, 1);
    CaptureStdout();
    EXPECT_EQ(Serial_Open(&port), c.expected) << c.path;
    std::string out = CapturedStdout();
    EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    EXPECT_EQ(port.fd, -1);
    EXPECT_EQ(port.isOpen, 0);
    EXPECT_EQ(Serial_FlushRX(&port), -1);
    EXPECT_EQ(OpenDescriptors(), before) << c.path;
    Serial_Dispose(&port);
  }
}

// An absent port is tried again and again: its failure is logged once, and the count of the
// failed opens once it opens.
TEST_F(SerialTest, AnAbsentPortIsLoggedOnceAndItsFailuresCountedWhenItOpens) {
  Serial port;
  ASSERT_EQ(Serial_Initialize(&port, "ttyLater", 115200, 'n', 8, 1), 0);
  CaptureStdout();
  // The first failure prints its line; the other 4 are only counted, which gives the 4 in the
  // repeat line below.
  for (int i = 0; i < 5; i++) EXPECT_EQ(Serial_Open(&port), -1);
  ASSERT_EQ(symlink(path_.c_str(), "ttyLater"), 0);  // the port appears
  EXPECT_EQ(Serial_Open(&port), 0);
  std::string out = CapturedStdout();
  const std::string failed = "Opening of the serialport \"ttyLater\" failed!\r\n";
  size_t lines = 0;
  // The repeat line quotes the failure text, so the search finds it twice. Starting again at at +
  // 1 steps past the match just found.
  for (size_t at = out.find(failed); at != std::string::npos; at = out.find(failed, at + 1)) lines++;
  EXPECT_EQ(lines, 2u) << "the line once, and once in its count: " << out;
  EXPECT_NE(out.find("Repeated 4 more times: Opening of the serialport \"ttyLater\" failed!\r\n"), std::string::npos)
      << out;
  Serial_Dispose(&port);
}

TEST_F(SerialTest, AClosedPortRefusesEveryTransferAndClosesAgainWithOne) {
  ASSERT_EQ(Serial_Initialize(&port_, path_.c_str(), 115200, 'n', 8, 1), 0);
  uint8_t buf[4];
  EXPECT_EQ(Serial_Close(&port_), 1);
  EXPECT_EQ(Serial_Close(&port_), 1);
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof(buf)), -1);
  EXPECT_EQ(Serial_Write(&port_, buf, sizeof(buf)), -1);
  EXPECT_EQ(Serial_WriteByte(&port_, 1), -1);
  EXPECT_EQ(Serial_FlushRX(&port_), -1);
  EXPECT_EQ(Serial_FlushTX(&port_), -1);
  // Marked open without a descriptor: nothing is written, and that is not an error.
  port_.isOpen = 1;
  EXPECT_EQ(Serial_Write(&port_, buf, sizeof(buf)), 0);
  port_.isOpen = 0;
}

TEST_F(SerialTest, InputWaitingBeforeTheOpenIsDropped) {
  ASSERT_EQ(write(master_, "stale\n", 6), 6);
  // Waits until the bytes have reached the slave side; if the port were opened earlier, they could
  // arrive after the input is dropped and be read along with "fresh".
  ASSERT_TRUE(Readable(slave_));
  ASSERT_EQ(Open(), 0);
  ASSERT_EQ(write(master_, "fresh", 5), 5);
  ASSERT_TRUE(Readable(port_.fd));
  uint8_t buf[32];
  int n = Serial_Read(&port_, buf, sizeof(buf));
  EXPECT_EQ(std::string((char*)buf, n > 0 ? (size_t)n : 0), "fresh");
}

TEST_F(SerialTest, BytesCrossTheLineUntranslatedAndAnEmptyLineReadsZero) {
  ASSERT_EQ(Open(), 0);
  uint8_t buf[32];
  EXPECT_EQ(Serial_Read(&port_, buf, sizeof(buf)), 0);

  // Output processing would turn \n into \r\n, and the zero byte would cut the data short if it
  // were handled as a C string.
  const uint8_t out[] = {'a', '\n', 'b', '\r', 0x00, 0xff};
  EXPECT_EQ(Serial_Write(&port_, out, sizeof(out)), (int)sizeof(out));
  EXPECT_EQ(Serial_WriteByte(&port_, 0x11), 1);
  EXPECT_EQ(ReadSome(master_, 7), std::string((const char*)out, sizeof(out)) + "\x11");

  // With input processing on, \r could arrive as \n, and 0x03 could raise an interrupt signal
  // instead of being delivered. The length 5 leaves out the terminating zero.
  const char in[] = "x\r\ny\x03";
  ASSERT_EQ(write(master_, in, 5), 5);
  std::string got;
  while (got.size() < 5 && Readable(port_.fd)) {
    int n = Serial_Read(&port_, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append((char*)buf, (size_t)n);
  }
  EXPECT_EQ(got, std::string(in, 5));
}

TEST_F(SerialTest, AWriteToAFullLineReturnsMinusOneWithoutBlocking) {
  ASSERT_EQ(Open(), 0);
  uint8_t chunk[4096];
  memset(chunk, 0x55, sizeof(chunk));
  int last = 0;
  // Nobody reads the master, so the buffers fill up. A partial write still counts as progress, and
  // the loop goes on until a write fails; the bound of 4096 rounds, 16 MiB at most, ends it
  // otherwise.
  for (int i = 0; i < 4096 && last >= 0; i++) last = Serial_Write(&port_, chunk, sizeof(chunk));
  EXPECT_EQ(last, -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_EQ(port_.isOpen, 1);
}

// A pipe without a reader raises SIGPIPE on write; the write must neither end the process nor
// leave the signal pending, and a SIGPIPE that was pending before stays pending.
TEST(SerialSafeWrite, ABrokenPipeFailsWithoutDeliveringOrSwallowingSIGPIPE) {
  // If the test runner had SIGPIPE ignored, the signal would be discarded and the test would prove
  // nothing. The old action is put back at the end because it applies to the whole process.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  sigset_t pipeSet, before, after, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);

  for (bool alreadyPending : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    if (alreadyPending) {
      // Blocked before it is raised, otherwise raise would end the process. Standard signals do
      // not queue, so a SIGPIPE from the write merges with this one.
      pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
      raise(SIGPIPE);
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    const uint8_t byte = 1;
    EXPECT_EQ(Serial_safe_write(fds[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), alreadyPending ? 1 : 0);
    if (alreadyPending) {
      const struct timespec zero = {0, 0};
      // Takes the pending signal without waiting; unblocking while it is still pending would
      // deliver it and end the process.
      EXPECT_EQ(sigtimedwait(&pipeSet, nullptr, &zero), SIGPIPE);
      pthread_sigmask(SIG_UNBLOCK, &pipeSet, nullptr);
    }
    close(fds[1]);
  }
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
