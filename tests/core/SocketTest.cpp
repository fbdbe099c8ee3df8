/*
 * Drives a Socket over loopback against a TCP listener or a UDP peer and follows its state along
 * with the return values. A new socket starts as connecting, and the first read shows whether it
 * became usable or failed; a disconnect or the peer's orderly close makes it closed. The tests
 * wait for readiness before they expect data, because the socket does not block and an early read
 * would find nothing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Socket.h"
#include "tests/support/Capture.h"
#include "tests/support/Loopback.h"

namespace {

using loopback::kLocalhost;

// SIGPIPE keeps its default action (ending the process) for the whole test, so a send that
// raised it would end the test binary.
class SocketTest : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old_);
  }
  void TearDown() override {
    Socket_DisposePtr(&socket_);
    sigaction(SIGPIPE, &old_, nullptr);
  }
  // A stream socket connected to the listener and the listener's side of the connection.
  int ConnectToListener() {
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value. Tests that need the connection check the returned descriptor themselves.
    EXPECT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLocalhost, listener_.Port(), nullptr, &socket_), 0);
    return listener_.Accept();
  }
  // out is written only when bytes arrived; on 0 or -1 it keeps its former content.
  int Read(std::string* out = nullptr) {
    uint8_t buf[256];
    int n = Socket_Read(socket_, buf, sizeof(buf));
    if (out && n > 0) out->assign((char*)buf, (size_t)n);
    return n;
  }
  int Write(const std::string& text) { return Socket_Write(socket_, (const uint8_t*)text.data(), (uint32_t)text.size()); }

  struct sigaction old_ = {};
  loopback::Listener listener_;
  Socket* socket_ = nullptr;
};

TEST_F(SocketTest, ANewSocketIsNonBlockingCloseOnExecAndConnectingToItsTarget) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    // Protocol 0 lets the system pick the default for the type, so the same call makes a TCP
    // socket and then a UDP one.
    ASSERT_EQ(Socket_InitializePtr(type, 0, kLocalhost, listener_.Port(), nullptr, &socket_), 0);
    EXPECT_EQ(socket_->state, SOCKET_STATE_CONNECTING);
    EXPECT_TRUE(fcntl(socket_->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(socket_->fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(socket_->address.sin_family, AF_INET);
    EXPECT_EQ(socket_->address.sin_port, htons(listener_.Port()));
    EXPECT_EQ(socket_->address.sin_addr.s_addr, htonl(kLocalhost));
    Socket_DisposePtr(&socket_);
    EXPECT_EQ(socket_, nullptr);
  }
}

TEST_F(SocketTest, AdoptingADescriptorCreatesNothingAndStartsNoConnection) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  Socket s;
  // With a descriptor passed in, the target is not used: the port stays 0, the listener sees no
  // connection, and the state is usable from the start. The socket takes ownership of fd and
  // closes it on disconnect.
  ASSERT_EQ(Socket_Initialize(&s, SOCK_STREAM, IPPROTO_TCP, kLocalhost, listener_.Port(), &fd), 0);
  EXPECT_EQ(s.fd, fd);
  EXPECT_EQ(s.state, SOCKET_STATE_USABLE);
  EXPECT_EQ(s.address.sin_port, 0);
  EXPECT_EQ(listener_.Accept(0), -1);
  EXPECT_EQ(Socket_Disconnect(&s), 1);
  EXPECT_EQ(s.fd, -1);
  EXPECT_EQ(s.state, SOCKET_STATE_CLOSED);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the adopted descriptor was closed with the socket
}

TEST_F(SocketTest, BytesFlowBothWaysAndAnEmptyQueueReadsZeroWhileStayingUsable) {
  int peer = ConnectToListener();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loopback::WaitFor(socket_->fd, POLLOUT));
  // Nothing was sent yet, hence 0; this read is also what moves the state from connecting to
  // usable.
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(socket_->state, SOCKET_STATE_USABLE);

  EXPECT_EQ(Write("ping"), 4);
  EXPECT_EQ(loopback::ReadSome(peer, 4), "ping");
  ASSERT_EQ(send(peer, "pong", 4, 0), 4);
  ASSERT_TRUE(loopback::WaitReadable(socket_->fd));
  std::string got;
  EXPECT_EQ(Read(&got), 4);
  EXPECT_EQ(got, "pong");
  EXPECT_EQ(socket_->state, SOCKET_STATE_USABLE);
  EXPECT_EQ(Write(""), 0);
}

// "Nothing now" and "the peer is gone" both read 0; only the state tells them apart.
TEST_F(SocketTest, APeerThatClosedTheConnectionIsSeenByTheFirstRead) {
  int peer = ConnectToListener();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(send(peer, "last", 4, 0), 4);
  listener_.Close(peer);
  ASSERT_TRUE(loopback::WaitReadable(socket_->fd));
  std::string got;
  EXPECT_EQ(Read(&got), 4);
  EXPECT_EQ(got, "last");
  EXPECT_EQ(socket_->state, SOCKET_STATE_USABLE);
  // The 4 bytes sent before the close are delivered first; only the read after them meets the end
  // of the stream.
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(socket_->state, SOCKET_STATE_CLOSED);
  EXPECT_GE(socket_->fd, 0);  // the owner still disposes it
}

TEST_F(SocketTest, AnEmptyDatagramIsNotMistakenForAClosedPeer) {
  loopback::Udp peer;
  ASSERT_EQ(Socket_InitializePtr(SOCK_DGRAM, IPPROTO_UDP, kLocalhost, peer.Port(), nullptr, &socket_), 0);
  // Sent first so that the peer learns the socket's port. Its empty reply makes recv return 0,
  // just as a closed stream does, so the socket type has to decide what 0 means.
  ASSERT_EQ(Write("hi"), 2);
  std::string got;
  uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(&got, &from));
  ASSERT_TRUE(peer.SendTo(from, ""));
  ASSERT_TRUE(loopback::WaitReadable(socket_->fd));
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(socket_->state, SOCKET_STATE_USABLE);
}

TEST_F(SocketTest, AResetPeerFailsReadsAndWritesWithoutSIGPIPE) {
  int peer = ConnectToListener();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(loopback::WaitFor(socket_->fd, POLLOUT));
  // A reset instead of an orderly close: the read gets an error, not 0, and the state ends as
  // failed, not closed.
  listener_.Close(peer, /*reset=*/true);
  ASSERT_TRUE(loopback::WaitReadable(socket_->fd));
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(socket_->state, SOCKET_STATE_FAILED);
  // The connection is gone: further sends fail with EPIPE, which would raise SIGPIPE.
  for (int i = 0; i < 3; i++) EXPECT_EQ(Write("data"), -1);
  EXPECT_EQ(socket_->state, SOCKET_STATE_FAILED);
}

TEST_F(SocketTest, AConnectionNobodyAcceptsShowsAsMinusOneFromTheFirstRead) {
  ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, kLocalhost, loopback::UnusedPort(), nullptr, &socket_),
            0);
  EXPECT_EQ(socket_->state, SOCKET_STATE_CONNECTING);
  // Socket_InitializePtr returned 0 although nobody listens. A refused connect makes the
  // descriptor writable too, so this wait ends and the read can report the failure.
  ASSERT_TRUE(loopback::WaitFor(socket_->fd, POLLOUT));
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(socket_->state, SOCKET_STATE_FAILED);
}

TEST_F(SocketTest, WithoutADescriptorEveryTransferFails) {
  ConnectToListener();
  EXPECT_EQ(Socket_Disconnect(socket_), 1);
  EXPECT_EQ(Socket_Disconnect(socket_), 1);
  EXPECT_EQ(socket_->fd, -1);
  EXPECT_EQ(socket_->state, SOCKET_STATE_CLOSED);
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(Write("x"), -1);
}

TEST_F(SocketTest, ASocketTheSystemRefusesIsLoggedAndNothingIsAllocated) {
  CaptureStdout();
  // A stream socket cannot use UDP, so the system rejects the pair. The log shows -1 while the
  // caller gets -2.
  EXPECT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_UDP, kLocalhost, 1, nullptr, &socket_), -2);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("Socket_Initialize: -1\r\n"), std::string::npos);
  EXPECT_EQ(socket_, nullptr);
}

}  // namespace
