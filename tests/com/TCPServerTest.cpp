/*
 * Drives a TCPServer over loopback with real client sockets and checks what it hands to its
 * callback. The fixture starts a listening server before each test, and the callback appends every
 * accepted Socket to a list that the tests inspect. Connections are taken only when a test works
 * the server, so a test connects first and calls TCPServer_Work afterwards. The callback's result
 * decides who must dispose a socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string>
#include <vector>

#include "com/TCPServer.h"
#include "tests/support/Capture.h"
#include "tests/support/Loopback.h"

namespace {

// The callback records each socket and keeps it (0) or hands it back (1).
struct Accepted {
  std::vector<Socket*> sockets;
  int result = 0;
  // Kept sockets belong to the test and are freed here. With a result of 1 the server closes them
  // after the callback, so the stored pointers are then good for counting only.
  ~Accepted() {
    if (result == 0)
      for (Socket*& s : sockets) Socket_DisposePtr(&s);
  }
};

int OnConnection(Socket* socket, void* user) {
  auto* accepted = (Accepted*)user;
  accepted->sockets.push_back(socket);
  return accepted->result;
}

class TCPServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The address of accepted_ comes back as the callback's user argument, so it must stay valid
    // while the server can still accept.
    ASSERT_EQ(TCPServer_Initialize(&server_, 1, &accepted_), 0);
    CaptureStdout();
    ASSERT_EQ(TCPServer_Listen(&server_, 0, OnConnection), 0);
    log_ = CapturedStdout();
  }
  // Runs before the members are destroyed, so the server is disposed before accepted_ disposes the
  // kept sockets.
  void TearDown() override { TCPServer_Dispose(&server_); }
  // Runs Work whenever a connection waits, until the callback has been called `count` times.
  void WorkUntil(size_t count) {
    while (accepted_.sockets.size() < count && loopback::WaitReadable(server_.fd)) TCPServer_Work(&server_);
  }

  Accepted accepted_;
  TCPServer server_{};
  std::string log_;
};

TEST_F(TCPServerTest, ListeningOnPortZeroTakesThePortTheSystemChose) {
  EXPECT_NE(server_.port, 0);
  EXPECT_NE(log_.find("TCPServer_Listen(0);\r\n"), std::string::npos);
  EXPECT_TRUE(fcntl(server_.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(server_.fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(TCPServerTest, EachWorkHandsOverOneWaitingConnection) {
  int a = loopback::Connect(server_.port);
  int b = loopback::Connect(server_.port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(loopback::WaitReadable(server_.fd));
  CaptureStdout();
  TCPServer_Work(&server_);
  std::string out = CapturedStdout();
  ASSERT_EQ(accepted_.sockets.size(), 1u);
  EXPECT_EQ(out, "") << "a connection is no event for the log: any client can make many";
  WorkUntil(2);
  ASSERT_EQ(accepted_.sockets.size(), 2u);
  // Both connections are already taken, so this call finds none waiting and must return without
  // calling back.
  TCPServer_Work(&server_);
  EXPECT_EQ(accepted_.sockets.size(), 2u);

  for (Socket* s : accepted_.sockets) {
    EXPECT_EQ(s->state, SOCKET_STATE_USABLE);
    EXPECT_TRUE(fcntl(s->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(s->fd, F_GETFD) & FD_CLOEXEC);
    int noDelay = 0;
    socklen_t size = sizeof(noDelay);
    ASSERT_EQ(getsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0) << "small frames would wait for delayed acknowledgements";
    EXPECT_EQ(s->address.sin_addr.s_addr, htonl(loopback::kLocalhost));
  }
  // Connections arrive in the order they were made: each peer port must equal the local port of
  // the matching client.
  EXPECT_EQ(ntohs(accepted_.sockets[0]->address.sin_port), loopback::PortOf(a));
  EXPECT_EQ(ntohs(accepted_.sockets[1]->address.sin_port), loopback::PortOf(b));
  // A kept socket carries the conversation.
  EXPECT_EQ(Socket_Write(accepted_.sockets[1], (const uint8_t*)"hi", 2), 2);
  EXPECT_EQ(loopback::ReadSome(b, 2), "hi");
  close(a);
  close(b);
}

TEST_F(TCPServerTest, AConnectionTheCallbackDeclinesIsClosedRightAfterTheCall) {
  accepted_.result = 1;
  int client = loopback::Connect(server_.port);
  ASSERT_GE(client, 0);
  WorkUntil(1);
  ASSERT_EQ(accepted_.sockets.size(), 1u);
  ASSERT_TRUE(loopback::WaitReadable(client));
  char c;
  // A result of 0 means an orderly close by the peer; a reset would give -1.
  EXPECT_EQ(recv(client, &c, 1, 0), 0);
  close(client);
}

TEST_F(TCPServerTest, ListenOnAPortInUseFailsAndLeavesTheServerClosed) {
  TCPServer* second = nullptr;
  ASSERT_EQ(TCPServer_InitializePtr(1, nullptr, &second), 0);
  CaptureStdout();
  EXPECT_EQ(TCPServer_Listen(second, server_.port, OnConnection), -1);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("TCPServer_Listen(" + std::to_string(server_.port) + ");\r\n"), std::string::npos);
  EXPECT_EQ(second->fd, -1);
  // The failed Listen left fd at -1, and Work must accept a server in that state.
  TCPServer_Work(second);
  TCPServer_DisposePtr(&second);
  EXPECT_EQ(second, nullptr);
  TCPServer_DisposePtr(&second);
  TCPServer_Dispose(&server_);
  TCPServer_Dispose(&server_);
  EXPECT_EQ(server_.fd, -1);
}

}  // namespace
