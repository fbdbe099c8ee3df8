#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <csignal>
#include <string>

#include "com/TCPClient.h"
#include "core/StateMachineWorker.h"
#include "core/Vexa_DNSClient.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Loopback.h"

namespace {

// Holds one zeroed client and a listener. The client is disposed before the DNS fixture is torn
// down.
class TCPClientTest : public DnsFixture {
 protected:
  void TearDown() override {
    TCPClient_Dispose(&client_);
    DnsFixture::TearDown();
  }
  int Write(const std::string& text) {
    return TCPClient_Write(&client_, (const uint8_t*)text.data(), (uint32_t)text.size());
  }
  std::string ReadWhenReady() {
    // Reads client_.socket directly, so the client must have a socket when this is called.
    EXPECT_TRUE(loopback::WaitReadable(client_.socket->fd));
    uint8_t buf[64];
    int n = TCPClient_Read(&client_, buf, sizeof(buf));
    // End of stream and failure both come back as an empty string; tests that need to tell them
    // apart call TCPClient_Read themselves.
    return n > 0 ? std::string((char*)buf, (size_t)n) : std::string();
  }

  loopback::Listener listener_;
  TCPClient client_{};
};

TEST_F(TCPClientTest, ADottedQuadConnectsOnTheFirstStepAndLaterStepsKeepTheSocket) {
  ASSERT_EQ(TCPClient_Initialize(&client_, "127.0.0.1", listener_.Port()), 0);
  EXPECT_EQ(client_.state, NETCLIENT_STATE_NEW);
  // Initializing only records the destination; the socket is made by the first Connect.
  EXPECT_EQ(client_.socket, nullptr);
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Connected);
  Socket* first = client_.socket;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(client_.state, NETCLIENT_STATE_CONNECTED);
  int noDelay = 0;
  socklen_t size = sizeof(noDelay);
  ASSERT_EQ(getsockopt(first->fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0) << "small frames would wait for delayed acknowledgements";
  int peer = listener_.Accept();
  ASSERT_GE(peer, 0);
  // Callers may repeat Connect on an established client, and the socket must be the same object,
  // not a replacement that would drop the peer.
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Connected);
  EXPECT_EQ(client_.socket, first);

  // Connected does not promise a finished handshake, so the write waits until the socket can take
  // data.
  ASSERT_TRUE(loopback::WaitFor(client_.socket->fd, POLLOUT));
  EXPECT_EQ(Write("hello"), 5);
  EXPECT_EQ(loopback::ReadSome(peer, 5), "hello");
  ASSERT_EQ(send(peer, "world", 5, 0), 5);
  EXPECT_EQ(ReadWhenReady(), "world");
}

TEST_F(TCPClientTest, AHostNameStaysPendingWithoutASocketUntilItIsResolved) {
  StartResolver("cloud.test a 127.0.0.1 60\n");
  ASSERT_EQ(TCPClient_Initialize(&client_, "cloud.test", listener_.Port()), 0);
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Pending);
  // A second step before the reply has arrived must neither fail nor open a socket.
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Pending);
  EXPECT_EQ(client_.socket, nullptr);
  EXPECT_EQ(client_.state, NETCLIENT_STATE_NEW);
  // Takes in the name server's reply, so that the next Connect step finds the address.
  ASSERT_TRUE(DnsTakeReply(g_Vexa_DNSClient->fd));
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Connected);
  ASSERT_NE(client_.socket, nullptr);
  EXPECT_GE(listener_.Accept(), 0);
}

TEST_F(TCPClientTest, AHostThatDoesNotResolveIsAnError) {
  StartResolver("gone.test nxdomain\n");
  ASSERT_EQ(TCPClient_Initialize(&client_, "gone.test", listener_.Port()), 0);
  // The failure can only be known once the reply is in, so the first step is still Pending.
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Pending);
  ASSERT_TRUE(DnsTakeReply(g_Vexa_DNSClient->fd));
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Error);
  EXPECT_EQ(client_.socket, nullptr);
}

TEST_F(TCPClientTest, ADestinationWhereNothingListensConnectsAndThenFailsItsFirstTransfer) {
  struct sigaction dfl = {}, old = {};
  // The default action of SIGPIPE ends the process. Restoring it makes the test prove that the
  // client's write does not raise the signal, even if a handler or an ignore was installed
  // earlier.
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  ASSERT_EQ(TCPClient_Initialize(&client_, "127.0.0.1", loopback::UnusedPort()), 0);
  // The refusal is not visible at this point; it surfaces in the first transfer.
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Connected);
  ASSERT_TRUE(loopback::WaitFor(client_.socket->fd, POLLOUT));
  uint8_t buf[8];
  // The read picks up the refused connection's error. The write after it then goes to a socket
  // without a connection, which is where SIGPIPE could arise.
  EXPECT_EQ(TCPClient_Read(&client_, buf, sizeof(buf)), -1);
  EXPECT_EQ(Write("x"), -1);
  // Puts the earlier disposition back for the tests that follow in this process.
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(TCPClientTest, DisconnectDropsTheSocketAndTheNextConnectMakesANewOne) {
  ASSERT_EQ(TCPClient_Initialize(&client_, "127.0.0.1", listener_.Port()), 0);
  uint8_t buf[8];
  EXPECT_EQ(TCPClient_Disconnect(&client_), 1);  // no socket yet
  // Without a socket both transfers fail with -1 instead of touching a null pointer.
  EXPECT_EQ(TCPClient_Read(&client_, buf, sizeof(buf)), -1);
  EXPECT_EQ(Write("x"), -1);
  ASSERT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Connected);
  int first = listener_.Accept();
  EXPECT_EQ(TCPClient_Disconnect(&client_), 1);
  EXPECT_EQ(client_.state, NETCLIENT_STATE_DISCONNECTED);
  EXPECT_EQ(client_.socket, nullptr);
  EXPECT_EQ(loopback::ReadSome(first, 1), "");  // the peer sees the close
  // Disconnecting keeps the host and port, so no new initialization is needed.
  EXPECT_EQ(TCPClient_Connect(&client_), ComCarrier_State_Connected);
  EXPECT_NE(client_.socket, nullptr);
  EXPECT_GE(listener_.Accept(), 0);
}

TEST_F(TCPClientTest, TheCarrierSetDrivesTheClientThroughItsContext) {
  ASSERT_EQ(TCPClient_Initialize(&client_, "127.0.0.1", listener_.Port()), 0);
  ComCarrier carrier;
  TCPClient_FillCarrier(&client_, &carrier);
  EXPECT_EQ(carrier.context, &client_);
  // These two entries are left null, so code using a carrier has to check them before calling.
  EXPECT_EQ(carrier.Poll, nullptr);
  EXPECT_EQ(carrier.Reserved, nullptr);
  EXPECT_EQ(carrier.Connect(carrier.context), ComCarrier_State_Connected);
  int peer = listener_.Accept();
  ASSERT_TRUE(loopback::WaitFor(client_.socket->fd, POLLOUT));
  EXPECT_EQ(carrier.Write(carrier.context, (const uint8_t*)"abc", 3), 3);
  EXPECT_EQ(loopback::ReadSome(peer, 3), "abc");
  ASSERT_EQ(send(peer, "de", 2, 0), 2);
  ASSERT_TRUE(loopback::WaitReadable(client_.socket->fd));
  uint8_t buf[8];
  EXPECT_EQ(carrier.Read(carrier.context, buf, sizeof(buf)), 2);
  EXPECT_EQ(carrier.Dead(carrier.context), 0);
  // The peer goes: the read that sees it returns nothing, and the carrier says it is dead.
  close(peer);
  ASSERT_TRUE(loopback::WaitReadable(client_.socket->fd));
  // Zero marks the end of the stream, unlike the -1 of a failed read.
  EXPECT_EQ(carrier.Read(carrier.context, buf, sizeof(buf)), 0);
  EXPECT_NE(carrier.Dead(carrier.context), 0);
  carrier.Disconnect(carrier.context);
  EXPECT_EQ(client_.state, NETCLIENT_STATE_DISCONNECTED);
  // Death belongs to the dropped socket: after Disconnect the carrier is no longer dead and can be
  // connected again.
  EXPECT_EQ(carrier.Dead(carrier.context), 0);
}

TEST(TCPClientRecord, AnAllocatedClientKeepsItsHostAndIsFreedOnce) {
  TCPClient* client = nullptr;
  ASSERT_EQ(TCPClient_InitializePtr("example.test", 80, &client), 0);
  EXPECT_STREQ(client->host.str, "example.test");
  EXPECT_EQ(client->port, 80);
  // Without a DNS client no name resolves.
  EXPECT_EQ(TCPClient_Connect(client), ComCarrier_State_Error);
  TCPClient_DisposePtr(&client);
  EXPECT_EQ(client, nullptr);
  // The first call cleared the pointer, so a second one finds null and frees nothing.
  TCPClient_DisposePtr(&client);
}

}  // namespace
