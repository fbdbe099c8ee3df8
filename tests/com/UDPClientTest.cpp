/*
 * Follows one UDPClient through its whole life against a loopback peer: connect, exchange,
 * disconnect and dispose. A second socket plays a stranger whose datagram must never reach the
 * client. The log is captured around connecting and around closing, to count the sockets made and
 * to match the lines printed.
 */
#include <gtest/gtest.h>

#include <string>

#include "com/UDPClient.h"
#include "tests/support/Capture.h"
#include "tests/support/Loopback.h"

namespace {

// The client's socket is connected to its peer: the kernel drops datagrams from anyone else,
// and the log shows every socket it makes and every disconnect.
TEST(UDPClientTest, DatagramsTravelToAndFromTheConnectedPeerOnly) {
  loopback::Udp peer, stranger;
  UDPClient* client = nullptr;
  ASSERT_EQ(UDPClient_InitializePtr("127.0.0.1", peer.Port(), &client), 0);
  CaptureStdout();
  EXPECT_EQ(UDPClient_Connect(client), ComCarrier_State_Connected);
  EXPECT_EQ(UDPClient_Connect(client), ComCarrier_State_Connected);
  std::string out = CapturedStdout();
  std::string connected = "UDPClient_Connect(127.0.0.1:" + std::to_string(peer.Port()) + ");\r\n";
  EXPECT_NE(out.find(connected), std::string::npos) << out;
  // The search starts one character after the first match, so a second socket would show up as a
  // second line.
  EXPECT_EQ(out.find(connected, out.find(connected) + 1), std::string::npos);  // only one socket made

  EXPECT_EQ(UDPClient_Write(client, (const uint8_t*)"req", 3), 3);
  std::string got;
  uint16_t clientPort = 0;
  // The client's port becomes known only from a received datagram, so the client has to write
  // before anyone can send to it.
  ASSERT_TRUE(peer.Receive(&got, &clientPort));
  EXPECT_EQ(got, "req");

  // The forged datagram goes first: without the filter, the read below would return it instead of
  // "answer".
  ASSERT_TRUE(stranger.SendTo(clientPort, "forged"));
  ASSERT_TRUE(peer.SendTo(clientPort, "answer"));
  ASSERT_TRUE(loopback::WaitReadable(client->socket->fd));
  uint8_t buf[32];
  int n = UDPClient_Read(client, buf, sizeof(buf));
  EXPECT_EQ(std::string((char*)buf, n > 0 ? (size_t)n : 0), "answer");
  // With nothing waiting the result is 0, unlike the -1 expected after the disconnect.
  EXPECT_EQ(UDPClient_Read(client, buf, sizeof(buf)), 0);

  CaptureStdout();
  EXPECT_EQ(UDPClient_Disconnect(client), 1);
  EXPECT_EQ(UDPClient_Read(client, buf, sizeof(buf)), -1);
  EXPECT_EQ(UDPClient_Write(client, buf, 1), -1);
  // DisposePtr sets client to null, so the address is kept for comparison with the log; it is only
  // printed, not followed.
  UDPClient* record = client;
  UDPClient_DisposePtr(&client);
  out = CapturedStdout();
  EXPECT_EQ(client, nullptr);
  EXPECT_NE(out.find("UDPClient_Disconnect(127.0.0.1:" + std::to_string(peer.Port()) + ");\r\n"), std::string::npos);
  char disposed[64];
  snprintf(disposed, sizeof(disposed), "UDPClient_Dispose(%p)\r\n", (void*)record);
  EXPECT_NE(out.find(disposed), std::string::npos) << out;
}

}  // namespace
