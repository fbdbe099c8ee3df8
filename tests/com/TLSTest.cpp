/*
 * Checks TLS in both directions: the HTTP client and TLSClient against scripted, openssl and raw
 * servers, and TLSServer against curl, openssl and TLSClient. The fixture makes a test CA and sets
 * it as the default bundle before each test. Many tests then send one request through Get, which
 * waits for its outcome, and compare the event, code, detail text and log. Connection, certificate
 * and protocol failures share code 2, so only the detail and the log tell them apart. Other tests
 * step TLSClient or TLSServer directly to check return codes, shared state or pending bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "com/TLSClient.h"
#include "com/TLSServer.h"
#include "tests/support/Capture.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/Loopback.h"
#include "tests/support/PeerCommand.h"
#include "tests/support/Pty.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestFiles.h"

namespace {

// Content-Length must equal the body's length: "hello, secure" is 13 bytes. Change both together.
const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nhello, secure";

class TLSTest : public HttpClientHarness {
 protected:
  // The default bundle is set again for each test because one test below replaces it with unusable
  // files. A failed assertion here makes gtest skip the test body.
  void SetUp() override {
    HttpClientHarness::SetUp();
    ASSERT_TRUE(TestCA::Make()) << "openssl could not make the test CA";
    TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
  }

  // The request is configured with the address of the local o, so the wait must come before the
  // return. A failed start or wait is recorded by EXPECT and does not stop the calling test.
  HttpOutcome Get(const std::string& url) {
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(url, &o);
    EXPECT_EQ(SimpleHTTPClient_GET(&config), 0);
    EXPECT_TRUE(Wait(o));
    return o;
  }

  std::string HttpsUrl(uint16_t port) const { return "https://localhost:" + std::to_string(port) + "/"; }
};

TEST_F(TLSTest, ServerCertificatesAreCheckedAgainstTheTrustedCAAndTheHostName) {
  struct {
    const char* name;
    const char* certificate;
    const char* key;
    SimpleHTTPClient_Event event;
  } cases[] = {
      {"good_certificate_for_localhost", "localhost.pem", "localhost.key", SimpleHTTPClient_Event_Done},
      {"certificate_for_another_host", "other.pem", "other.key", SimpleHTTPClient_Event_Error},
      {"certificate_of_an_unknown_CA", "rogue-localhost.pem", "rogue-localhost.key", SimpleHTTPClient_Event_Error},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case delivers a request, so the check for empty Requests() in the later cases
    // depends on a new server each time.
    NewServer();
    ASSERT_TRUE(server_->StartTls(TestCA::Path(c.certificate), TestCA::Path(c.key)));
    server_->Play({{kAnswer}, true, false});
    HttpOutcome o = Get(HttpsUrl(server_->Port()));
    EXPECT_EQ(o.event, c.event);
    if (c.event == SimpleHTTPClient_Event_Done) {
      EXPECT_EQ(o.body, "hello, secure");
    } else {
      EXPECT_EQ(o.code, 2) << "the handshake fails before any request byte goes out";
      EXPECT_TRUE(server_->Requests().empty()) << "nothing is delivered";
    }
  }
}

TEST_F(TLSTest, ATLS11OnlyServerIsRefused) {
  uint16_t port = loopback::UnusedPort();
  PtyProcess server;
  // OpenSSL's default security level can rule out TLS 1.1 by itself. Level 0 lets the server
  // really offer it, so that the refusal comes from the client.
  ASSERT_TRUE(StartOpensslServer(server, port, "localhost", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}));
  HttpOutcome o = Get(HttpsUrl(port));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.code, 2);
}

// The counterpart of the TLS 1.1 test: the same helper and certificate without the version limit
// must succeed, which shows that the version caused the failure there.
TEST_F(TLSTest, TheSameClientAgainstAModernOpensslServerSucceeds) {
  uint16_t port = loopback::UnusedPort();
  PtyProcess server;
  ASSERT_TRUE(StartOpensslServer(server, port, "localhost"));
  HttpOutcome o = Get(HttpsUrl(port));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_NE(o.body.find("Ciphers supported"), std::string::npos);  // the status page of -www
}

TEST_F(TLSTest, ARefusedTCPConnectionFailsAtOnce) {
  HttpOutcome o = Get(HttpsUrl(loopback::UnusedPort()));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.code, 2);
}

// The fixture's default bundle is set here, yet Connect must return 3: a TLSClient used directly
// gets its bundle through TLSClient_SetCABundle, as the next test does.
TEST_F(TLSTest, ConnectWithoutACABundleFails) {
  TLSClient client{};
  ASSERT_EQ(TLSClient_Initialize(&client, "localhost", 1), 0);
  EXPECT_EQ(TLSClient_Connect(&client), 3);
  EXPECT_EQ(client.state, TLSCLIENT_STATE_FAILED);
  TLSClient_Dispose(&client);
  TLSClient_Dispose(&client);  // twice is safe
}

TEST_F(TLSTest, ClientsShareOneParsedCAChain) {
  TLSClient a{}, b{};
  ASSERT_EQ(TLSClient_Initialize(&a, "127.0.0.1", loopback::UnusedPort()), 0);
  ASSERT_EQ(TLSClient_Initialize(&b, "127.0.0.1", loopback::UnusedPort()), 0);
  TLSClient_SetCABundle(&a, TestCA::Path("ca.pem").c_str());
  TLSClient_SetCABundle(&b, TestCA::Path("ca.pem").c_str());
  // The results are ignored because nothing listens on these ports. Connect is called only because
  // it loads the CA chain, and equal chain pointers then prove that the file was not parsed into
  // two copies.
  TLSClient_Connect(&a);
  TLSClient_Connect(&b);
  EXPECT_TRUE(a.caLoaded && b.caLoaded);
  EXPECT_EQ(a.caChain, b.caChain);
  TLSClient_Dispose(&a);
  TLSClient_Dispose(&b);
}

TEST_F(TLSTest, ListenBeforeACertificateIsLoadedDoesNotBind) {
  TLSServer server{};
  ASSERT_EQ(TLSServer_Initialize(&server, 1, nullptr), 0);
  // Here -2 means that no certificate is loaded. SetCertificate has its own codes: -1 for the
  // certificate file and -2 for the key file, so each call below leaves out just one of them.
  EXPECT_EQ(TLSServer_Listen(&server, 0, nullptr), -2);
  EXPECT_EQ(TLSServer_SetCertificate(&server, TestCA::Path("missing.pem").c_str(), TestCA::Path("localhost.key").c_str()), -1);
  EXPECT_EQ(TLSServer_SetCertificate(&server, TestCA::Path("localhost.pem").c_str(), TestCA::Path("missing.key").c_str()), -2);
  TLSServer_Dispose(&server);
  TLSServer_Dispose(&server);
  TLSServer zeroed{};
  TLSServer_Dispose(&zeroed);  // a zeroed record is safe too
}

// A record read in part leaves decrypted bytes that poll cannot see: on either side the read
// says so, and tells the task worker that the pass must not end in a wait.
TEST_F(TLSTest, BytesLeftInTheSessionAfterAShortReadAreReportedAsWork) {
  TLSServer server{};
  ASSERT_EQ(TLSServer_Initialize(&server, 1, nullptr), 0);
  ASSERT_EQ(TLSServer_SetCertificate(&server, TestCA::Path("localhost.pem").c_str(), TestCA::Path("localhost.key").c_str()), 0);
  // A lambda passed as a plain function pointer cannot capture, but it can use a static local. The
  // static outlives the test, so it is set to null again for a repeated run.
  static TLSServer_Connection* accepted;
  accepted = nullptr;
  ASSERT_EQ(TLSServer_Listen(&server, 0, [](TLSServer_Connection* c, void*) {
              accepted = c;
              // Returning 0 keeps the connection, so the test has to dispose it at the end.
              return 0;
            }), 0);
  TLSClient* client = nullptr;
  ASSERT_EQ(TLSClient_InitializePtr("localhost", server.port, &client), 0);
  TLSClient_SetCABundle(client, TestCA::Path("ca.pem").c_str());
  const uint8_t kText[] = "hello, secure";
  uint8_t one = 0;
  bool clientSent = false, serverSent = false, clientRead = false, serverRead = false;
  // The lambda runs again and again until it returns true, and the flags make each step succeed
  // only once. The order is: accept, handshake, client writes, server reads one byte, server
  // writes, client reads one byte. Both ends advance in this one loop, so no step may block
  // waiting for the other.
  ASSERT_TRUE(RunUntil([&] {
    if (!accepted) TLSServer_Work(&server);
    // Connect moves the handshake on a little with each call and returns 0 once it is complete.
    // Until then the pass ends here, after the server has had its chance to accept.
    if (TLSClient_Connect(client) != 0) return false;
    if (!clientSent) clientSent = TLSClient_Write(client, kText, sizeof(kText)) > 0;
    if (!accepted) return false;
    if (!serverRead) {
      // Cleared just before the read, so that a 1 afterwards can only come from this read. The
      // client side below does the same.
      g_StateMachineWorker.moreWork = 0;
      // While no data has arrived the read does not return 1, the flag stays false and the next
      // pass tries again. Once it succeeds, 13 of the 14 bytes sent (the text and its final NUL)
      // are still in the session.
      serverRead = TLSServer_Connection_Read(accepted, &one, 1) == 1;
      if (serverRead) {
        EXPECT_TRUE(TLSServer_Connection_Pending(accepted));
        EXPECT_EQ(g_StateMachineWorker.moreWork, 1);
      }
    }
    if (serverRead && !serverSent) serverSent = TLSServer_Connection_Write(accepted, kText, sizeof(kText)) > 0;
    if (serverSent && !clientRead) {
      g_StateMachineWorker.moreWork = 0;
      clientRead = TLSClient_Read(client, &one, 1) == 1;
      if (clientRead) {
        EXPECT_TRUE(TLSClient_Pending(client));
        EXPECT_EQ(g_StateMachineWorker.moreWork, 1);
      }
    }
    return clientRead;
  }));
  uint8_t rest[sizeof(kText)];
  // One of the 14 bytes was taken in the loop, so 13 remain. The buffer has room for 14, so this
  // read empties the session and Pending must turn false.
  EXPECT_EQ(TLSClient_Read(client, rest, sizeof(rest)), (int)sizeof(kText) - 1);
  EXPECT_FALSE(TLSClient_Pending(client)) << "all of it was taken";
  TLSClient_DisposePtr(&client);
  TLSServer_Connection_DisposePtr(&accepted);
  TLSServer_Dispose(&server);
}

// Runs a shell command against the TLS server, pumping the server meanwhile.
std::string RunPeer(ScriptedHttpServer& server, const std::string& command) {
  return RunPeerCommand(command, [&] { server.Pump(); });
}

TEST_F(TLSTest, CurlAndOpensslClientsTalkToTheTLSServer) {
  ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
  // One Play serves both peers: the curl and the openssl request below each get this answer.
  server_->Play({{kAnswer}, true, false});
  std::string port = std::to_string(server_->Port());
  std::string curl = RunPeer(*server_, "curl -sS --cacert '" + TestCA::Path("ca.pem") + "' https://localhost:" + port +
                                           "/curl");
  EXPECT_NE(curl.find("hello, secure"), std::string::npos) << curl;

  // The doubled backslashes leave the escapes for the shell's printf to expand. The connection
  // goes to the address, while -servername sends the host name; -verify_return_error makes a bad
  // certificate fatal. Without -ign_eof, s_client could quit when printf's output ends, before the
  // answer arrives.
  std::string openssl =
      RunPeer(*server_, "printf 'GET /s HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" +
                            port + " -servername localhost -verify_return_error -CAfile '" + TestCA::Path("ca.pem") +
                            "' -ign_eof");
  EXPECT_NE(openssl.find("Verify return code: 0 (ok)"), std::string::npos) << openssl;
  EXPECT_NE(openssl.find("hello, secure"), std::string::npos) << openssl;
  ASSERT_EQ(server_->Requests().size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means that the request
  // begins with this line.
  EXPECT_EQ(server_->Requests()[0].rfind("GET /curl HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(server_->Requests()[1].rfind("GET /s HTTP/1.1\r\n", 0), 0u);
}

// ---- IP literals and failure reasons ------------------------------------------------------------

std::string IpUrl(uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

// The URL holds an address, so only a certificate with an entry for that same address may pass.
// The certificate for localhost fails although the server is the same machine.
TEST_F(TLSTest, AnIpLiteralIsCheckedAgainstTheCertificatesAddressEntries) {
  struct {
    const char* name;
    const char* certificate;
    SimpleHTTPClient_Event event;
  } cases[] = {
      {"address_entry_for_127.0.0.1", "ip", SimpleHTTPClient_Event_Done},
      {"address_entry_for_another_address", "ipother", SimpleHTTPClient_Event_Error},
      {"host_name_entry_only", "localhost", SimpleHTTPClient_Event_Error},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    ASSERT_TRUE(server_->StartTls(TestCA::Path(std::string(c.certificate) + ".pem"),
                                  TestCA::Path(std::string(c.certificate) + ".key")));
    server_->Play({{kAnswer}, true, false});
    HttpOutcome o = Get(IpUrl(server_->Port()));
    EXPECT_EQ(o.event, c.event);
    if (c.event == SimpleHTTPClient_Event_Done) {
      EXPECT_EQ(o.body, "hello, secure");
    } else {
      EXPECT_EQ(o.code, 2);
      EXPECT_NE(o.detail.find("certificate verification failed"), std::string::npos) << o.detail;
      // An address mismatch is reported in the same words as a host name mismatch.
      EXPECT_NE(o.detail.find("Common Name"), std::string::npos) << o.detail;
      EXPECT_TRUE(server_->Requests().empty());
    }
  }
}

TEST_F(TLSTest, AnOpensslServerWithAnAddressCertificateIsReachedByItsAddress) {
  uint16_t port = loopback::UnusedPort();
  PtyProcess server;
  ASSERT_TRUE(StartOpensslServer(server, port, "ip"));
  HttpOutcome o = Get(IpUrl(port));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_NE(o.body.find("Ciphers supported"), std::string::npos);
}

// The ClientHello as it leaves the client: no server_name extension for a literal (RFC 6066, 3),
// the name for a host name.
std::string ServerNameOf(const std::string& hello) {
  // record header 5, handshake header 4, version 2, random 32
  size_t p = 5 + 4 + 2 + 32;
  // Every length field is checked against the received size before it is read. The result "?"
  // marks a hello that ends before its extensions, which differs from "" for one without a server
  // name.
  if (hello.size() < p + 1) return "?";
  p += 1 + (uint8_t)hello[p];                                        // session id
  if (hello.size() < p + 2) return "?";
  // Lengths are big-endian: the bytes 00 04 give 4, so p moves by 6, past the length field and the
  // suites.
  p += 2 + ((size_t)(uint8_t)hello[p] << 8 | (uint8_t)hello[p + 1]);  // cipher suites
  if (hello.size() < p + 1) return "?";
  p += 1 + (uint8_t)hello[p];                                        // compression methods
  if (hello.size() < p + 2) return "?";
  // The end of the extension block: its two length bytes plus the length they state.
  size_t end = p + 2 + ((size_t)(uint8_t)hello[p] << 8 | (uint8_t)hello[p + 1]);
  p += 2;
  // An extension needs 4 header bytes before end, and end must lie within the received data, or
  // the reads below would pass the buffer.
  while (p + 4 <= end && end <= hello.size()) {
    unsigned type = (unsigned)(uint8_t)hello[p] << 8 | (uint8_t)hello[p + 1];
    size_t length = (size_t)(uint8_t)hello[p + 2] << 8 | (uint8_t)hello[p + 3];
    // Type 0 is server_name. For "localhost" the extension length is 14: 5 bytes of inner header,
    // then the 9 of the name.
    if (type == 0 && length >= 5) return hello.substr(p + 4 + 5, length - 5);  // list length, type, name length
    p += 4 + length;
  }
  return "";
}

// The test listens on a raw socket and never answers, because the ClientHello is sent unencrypted
// and can be read as it is.
TEST_F(TLSTest, NoServerNameIsSentForAnIpLiteral) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // Non-blocking, so that accept4 and recv return at once when nothing is there and RunUntil can
    // go on driving the client.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback::Address(0);
    ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config("https://" + host + ":" + std::to_string(loopback::PortOf(listener)) + "/", &o);
    ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
    int fd = -1;
    ASSERT_TRUE(RunUntil([&] {
      if (fd < 0) fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      return fd >= 0;
    }));
    close(listener);
    std::string hello;
    ASSERT_TRUE(RunUntil([&] {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n > 0) hello.append(buf, (size_t)n);
      // The hello may arrive in pieces. A record is complete at 5 header bytes plus the length in
      // bytes 3 and 4: with 02 00 there, 512 + 5 = 517 bytes. The first size check must come
      // before those bytes are read.
      return hello.size() >= 5 && hello.size() >= 5 + ((size_t)(uint8_t)hello[3] << 8 | (uint8_t)hello[4]);
    }));
    ASSERT_EQ(hello[0], 0x16) << "a handshake record";
    EXPECT_EQ(ServerNameOf(hello), host == "localhost" ? "localhost" : "");
    // Closing without an answer makes the handshake fail, which gives the code 2 below. The wait
    // must finish before o goes out of scope, since the request still refers to it.
    close(fd);
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(o.code, 2);
  }
}

// A CA bundle that cannot be used says which file and why, in words, not as a library code.
TEST_F(TLSTest, ACaBundleThatCannotBeReadOrParsedIsNamedWithTheCause) {
  ASSERT_TRUE(WriteTestFile("not-pem.crt", "this is no certificate\n"));
  struct {
    const char* bundle;
    const char* cause;
  } cases[] = {
      {"missing-bundle.pem", "the CA bundle \"missing-bundle.pem\" (option ca_bundle) cannot be read: No such file or directory"},
      {"not-pem.crt", "the CA bundle \"not-pem.crt\" (option ca_bundle) holds no certificate that parses (mbedtls -0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    TLSClient_SetDefaultCABundle(c.bundle);
    // Nothing listens on this port, yet the reported cause must be the bundle and not a refused
    // connection.
    uint16_t port = loopback::UnusedPort();
    CaptureStdout();
    HttpOutcome o = Get(HttpsUrl(port));
    std::string log = CapturedStdout();
    EXPECT_EQ(o.code, 2);
    // Compared as a prefix, because the second cause stops before the digits of the mbedtls error
    // code.
    EXPECT_EQ(o.detail.rfind(c.cause, 0), 0u) << o.detail;
    EXPECT_NE(log.find("TLSClient: localhost:" + std::to_string(port) + ": " + c.cause), std::string::npos) << log;
  }
}

TEST_F(TLSTest, EachTlsFailureIsLoggedWithItsCause) {
  struct {
    const char* name;
    const char* certificate;  // none: nothing listens
    const char* cause;
  } cases[] = {
      {"unknown_CA", "rogue-localhost", "certificate verification failed: The certificate is not correctly signed by the trusted CA"},
      {"wrong_host", "other", "certificate verification failed: The certificate Common Name (CN) does not match"},
      {"dead_port", nullptr, "connection failed: Connection refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    // Used as it is only by the dead_port case; the other cases replace it with the port of the
    // started server.
    uint16_t port = loopback::UnusedPort();
    if (c.certificate) {
      ASSERT_TRUE(server_->StartTls(TestCA::Path(std::string(c.certificate) + ".pem"),
                                    TestCA::Path(std::string(c.certificate) + ".key")));
      port = server_->Port();
      server_->Play({{kAnswer}, true, false});
    }
    CaptureStdout();
    HttpOutcome o = Get(HttpsUrl(port));
    std::string log = CapturedStdout();
    // The code is 2 in all three cases, so the detail and the log line have to carry the
    // difference.
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.detail.find(c.cause), std::string::npos) << o.detail;
    // A handshake failure has its own line with the host; a refused connection the connect step's.
    std::string line = c.certificate ? "TLSClient: localhost:" + std::to_string(port) + ": handshake failed: " + c.cause
                                     : "TLSClient: localhost:" + std::to_string(port) + ": " + c.cause;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("Error occurred: 2 (Connection failed)"), std::string::npos) << log;
  }
}

// An old server and a TLS 1.3-only one (the client speaks TLS 1.2 only: mbedtls 2.28) each
// fail with their own reason, not as a dead port would.
TEST_F(TLSTest, AServerThatRefusesTheProtocolIsToldApartFromADeadPort) {
  // Both servers fail on the version, but at different ends: the TLS 1.1 server answers with a
  // version that the client rejects, while the TLS 1.3 server rejects the client's offer with an
  // alert.
  struct {
    const char* name;
    std::vector<std::string> options;
    const char* cause;
  } cases[] = {
      {"tls1.1_only", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       "handshake failed: the server chose a protocol version below TLS 1.2"},
      {"tls1.3_only", {"-tls1_3"}, "handshake failed: the server sent the fatal alert 70 (protocol_version)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = loopback::UnusedPort();
    PtyProcess server;
    ASSERT_TRUE(StartOpensslServer(server, port, "localhost", c.options));
    HttpOutcome o = Get(HttpsUrl(port));
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.detail.find(c.cause), std::string::npos) << o.detail;
  }
}

}  // namespace
