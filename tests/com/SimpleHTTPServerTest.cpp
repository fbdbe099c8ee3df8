/*
 * Runs a real HTTP server on a loopback port and talks to it in raw bytes, so that request
 * parsing, limits, deadlines, connection reuse and TLS are judged by what a client receives. A
 * test sends data, calls SimpleHTTPServer_Work to give the server its turns, and reads the answer,
 * with Work called again inside most of the waiting loops. Handler records each request in a Seen,
 * which the test compares afterwards and which also selects the reply. Server deadlines are
 * reached by advancing FakeClock, while the limits that stop a hanging test use the real steady
 * clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "com/SimpleHTTPServer.h"
#include "com/TLSClient.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/Loopback.h"
#include "tests/support/PeerCommand.h"
#include "tests/support/TestCA.h"

namespace {

// Holds what the handler saw and the settings for its reply. The server is given the address of
// this object, so tests with a table of cases assign a fresh Seen() into it between cases instead
// of using another object. Apart from calls and paths, the recorded fields are overwritten by each
// request.
struct Seen {
  int calls = 0;
  int32_t method = -1;
  std::string path, body;
  std::vector<std::string> paths;  // every request's, in order
  int32_t bodyLength = -1, contentLength = -1;
  std::string reply = "{\"ok\":true}";
  size_t bigReply = 0;  // when set, a text body of this many bytes
};

void Handler(SimpleHTTPServer_Request* request, SimpleHTTPServer_Connection* connection, void* user) {
  auto* s = (Seen*)user;
  s->calls++;
  s->method = request->method;
  s->path = request->path;
  s->paths.push_back(request->path);
  // The length is passed explicitly, so the body needs no terminating zero and may contain zero
  // bytes.
  s->body.assign(request->body, (size_t)request->bodyLength);
  s->bodyLength = request->bodyLength;
  s->contentLength = request->contentLength;
  // A nonzero bigReply takes precedence over reply. The filler is all 'z', so the first blank line
  // in the response is sure to be the end of its headers.
  if (s->bigReply) {
    std::string big(s->bigReply, 'z');
    SimpleHTTPServer_SendResponse(connection, 200, "OK", nullptr, big.data(), (int)big.size());
  } else {
    // The text is parsed anew on each call, so two answers do not share one JSON value.
    SimpleHTTPServer_SendJSON(connection, 200, "OK", json_loads(s->reply.c_str(), 0, nullptr));
  }
}

// Owns one server, the Seen its handler writes to, and the client sockets opened through Connect.
class SimpleHTTPServerTest : public testing::Test {
 protected:
  void SetUp() override { FakeClock::Install(); }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    // server_ is still null if initialization failed; disposing a null pointer is accepted, as the
    // last test of the file also relies on.
    SimpleHTTPServer_DisposePtr(&server_);
  }
  void Start(bool tls = false) {
    SimpleHTTPServer_Config config = {};
    config.handler = Handler;
    config.user = &seen_;
    if (tls) {
      ASSERT_TRUE(TestCA::Make());
      // The config takes bare character pointers, so both paths are kept in members, which stay
      // valid after Start returns.
      certificate_ = TestCA::Path("localhost.pem");
      key_ = TestCA::Path("localhost.key");
      config.useTLS = 1;
      config.certPath = certificate_.c_str();
      config.keyPath = key_.c_str();
    }
    ASSERT_EQ(SimpleHTTPServer_InitializePtr(&config, &server_), 0);
    // Port 0 lets the system pick a free port, which Connect then asks the server for. Tests
    // therefore do not depend on a fixed port being available.
    ASSERT_EQ(SimpleHTTPServer_Listen(server_, 0), 0);
  }
  int Connect() {
    int fd = loopback::Connect(SimpleHTTPServer_Port(server_));
    clients_.push_back(fd);
    return fd;
  }
  // Sends the segments with server turns in between, then reads until the server closes.
  std::string Exchange(const std::vector<std::string>& segments) {
    int fd = Connect();
    for (const std::string& s : segments) {
      // The server may refuse a request and close before the last segment is sent. MSG_NOSIGNAL
      // turns that into a failed expectation; a plain send could raise SIGPIPE and end the whole
      // test process.
      EXPECT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
      // The turns let the server read a segment before the next one is sent. Without them the
      // kernel could join the pieces, and a split such as "PU" followed by "T /s" would no longer
      // exercise a parser that has to resume.
      for (int i = 0; i < 3; ++i) SimpleHTTPServer_Work(server_);
    }
    return ReadAll(fd);
  }
  // Collects bytes until the server closes, so it suits requests after which the connection ends.
  // On a connection that is kept open it would run for the full 20 seconds of real time and then
  // return what it has; ReadAnswers is the counterpart for those.
  std::string ReadAll(int fd) {
    std::string out;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      // The server gets its turn inside the loop, because a response larger than the socket
      // buffers only moves on as the client drains it.
      SimpleHTTPServer_Work(server_);
      if (!loopback::WaitReadable(fd, 1)) continue;
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) break;
      // A negative result is neither data nor the end, so the loop simply tries again until the
      // limit.
      if (n > 0) out.append(buf, (size_t)n);
    }
    return out;
  }
  // "HTTP/1.1 " is nine characters long, so the code starts at offset 9: "HTTP/1.1 200 OK" yields
  // 200. A response of 12 characters or fewer yields 0, which matches no expected status, so an
  // empty answer fails the comparison.
  static int Status(const std::string& response) {
    return response.size() > 12 ? atoi(response.c_str() + 9) : 0;
  }

  SimpleHTTPServer* server_ = nullptr;
  Seen seen_;
  std::vector<int> clients_;
  std::string certificate_, key_;
};

TEST_F(SimpleHTTPServerTest, RawRequestsReachTheHandlerOrAreAnsweredWithTheirError) {
  // Status 200 means the handler must have run exactly once with the given method, path and body.
  // With any other status it must not have run, and the -1 and empty strings are only
  // placeholders. Some sizes are worth knowing: "/" plus 599 letters makes a target of 600
  // characters; two chunks of hex 800 are 2048 bytes each, so it is their sum of 4096 that is
  // refused; and the chunk size 00000000001 is refused although its value is 1, so the number of
  // digits is bounded too.
  struct {
    const char* name;
    std::vector<std::string> segments;
    int status;
    int32_t method;
    std::string path, body;
  } cases[] = {
      {"get_without_body", {"GET /api/webhook/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 200, 0, "/api/webhook/", ""},
      {"put_with_body", {"PUT /api/webhook/dev/p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 11\r\n\r\n{\"value\":1}"}, 200, 1,
       "/api/webhook/dev/p", "{\"value\":1}"},
      {"post_and_delete", {"POST /a?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 200, 2, "/a?x=1", ""},
      {"delete", {"DELETE /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 200, 3, "/a", ""},
      {"lower_case_header_name", {"PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\ncontent-length: 3\r\n\r\nabc"}, 200, 1, "/p", "abc"},
      {"upper_case_header_name", {"PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCONTENT-LENGTH: 3\r\n\r\nabc"}, 200, 1, "/p", "abc"},
      {"split_over_many_segments", {"PU", "T /s", "plit HTTP/1.1\r", "\nHost: x\r\nConnection: cl", "ose\r\nContent-Len", "gth: 4\r\n\r\n", "ab", "cd"}, 200,
       1, "/split", "abcd"},
      {"lower_case_method", {"get / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 400, -1, "", ""},
      {"unknown_method", {"PATCH / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 400, -1, "", ""},
      {"no_target", {"GET\r\n\r\n"}, 400, -1, "", ""},
      {"header_block_too_large", {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX: " + std::string(8300, 'a') + "\r\n\r\n"}, 400, -1, "", ""},
      {"path_of_600_characters", {"GET /" + std::string(599, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 414, -1, "", ""},
      {"body_larger_than_allowed", {"PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10000\r\n\r\n" + std::string(100, 'b')}, 413,
       -1, "", ""},
      {"content_length_not_a_number", {"PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ten\r\n\r\n"}, 400, -1, "", ""},
      {"two_lengths_that_differ", {"PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}, 400, -1, "",
       ""},
      {"two_equal_lengths", {"PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc"}, 200, 1, "/p", "abc"},
      {"head_is_answered_without_the_body", {"HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 200, 4, "/h", ""},
      {"options", {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 200, 5, "*", ""},
      {"chunked_body_with_an_extension",
       {"PUT /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3;name=x\r\ncde\r\n0\r\n\r\n"}, 200, 1, "/c",
       "abcde"},
      {"chunked_in_pieces_with_a_trailer",
       {"POST /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\ntransfer-encoding: Chunked\r\n\r\nA\r", "\n0123456789\r\n", "0\r\nX-Sum: 1\r\n", "\r\n"}, 200, 2,
       "/c", "0123456789"},
      {"chunked_empty_body", {"PUT /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, 200, 1, "/c", ""},
      {"chunk_size_not_hex", {"PUT /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}, 400, -1, "", ""},
      {"chunk_longer_than_its_size",
       {"PUT /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"}, 400, -1, "", ""},
      {"chunks_over_the_body_limit",
       {"PUT /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') + "\r\n800\r\n" +
        std::string(2048, 'x') + "\r\n0\r\n\r\n"},
       413, -1, "", ""},
      {"chunk_size_of_ten_digits", {"PUT /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n00000000001\r\n"}, 413, -1, "", ""},
      {"chunked_beside_a_length",
       {"PUT /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, 400, -1, "", ""},
      {"another_transfer_coding", {"PUT /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"}, 501, -1, "", ""},
      {"absolute_form",
       {"GET http://127.0.0.1:8080/api/webhook/list?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"},
       200, 0, "/api/webhook/list?x=1", ""},
      {"absolute_form_without_a_path", {"GET HTTPS://example.org:443 HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n"},
       200, 0, "/", ""},
      {"absolute_form_with_only_a_query", {"GET http://h?q=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"}, 200, 0,
       "/?q=1", ""},
      {"absolute_form_without_a_host", {"GET http:///x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 400, -1, "", ""},
      {"http11_without_host", {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"}, 400, -1, "", ""},
      {"http10_without_host", {"GET /a HTTP/1.0\r\n\r\n"}, 200, 0, "/a", ""},
  };
  // One server handles the whole table, so each case also shows that the refusals before it left
  // the server able to serve.
  Start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen();
    std::string response = Exchange(c.segments);
    EXPECT_EQ(Status(response), c.status) << response;
    // Both headers are expected on refusals as well as on successes.
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(response.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(seen_.calls, 1);
      EXPECT_EQ(seen_.method, c.method);
      EXPECT_EQ(seen_.path, c.path);
      EXPECT_EQ(seen_.body, c.body);
      if (c.method == SimpleHTTPServer_Method_HEAD) {
        // Ending in the blank line proves that nothing follows the headers, while Content-Length
        // still announces the 11 characters of {"ok":true}.
        EXPECT_EQ(response.substr(response.size() - 4), "\r\n\r\n") << "no body";
        EXPECT_NE(response.find("\r\nContent-Length: 11\r\n"), std::string::npos) << "the length of the GET body";
      } else {
        EXPECT_NE(response.find("\r\n\r\n{\"ok\":true}"), std::string::npos);
      }
    } else {
      EXPECT_EQ(seen_.calls, 0) << "the handler is not called";
      // The JSON error text is pinned for 400 alone; for 413, 414 and 501 the status and the two
      // common headers are checked.
      if (c.status == 400) {
        EXPECT_NE(response.find("{\"error\":400,\"message\":\"Failed to parse HTTP request\"}"), std::string::npos);
      }
    }
  }
}

TEST_F(SimpleHTTPServerTest, ABodyShorterThanAnnouncedIsAnswered400AtTheDeadline) {
  Start();
  int fd = Connect();
  // Announces 20 bytes but carries 12, so the request stays incomplete however often the server
  // runs.
  std::string partial = "PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 20\r\n\r\n123456789012";
  ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), (ssize_t)partial.size());
  // The driven clock stands still during these turns, so neither a handler call nor a timeout is
  // due yet.
  for (int i = 0; i < 20; ++i) SimpleHTTPServer_Work(server_);
  EXPECT_EQ(seen_.calls, 0);
  // Advancing by exactly the deadline must be enough; the limit is inclusive.
  FakeClock::Advance(SIMPLEHTTPSERVER_DEADLINE_MS);
  std::string response = ReadAll(fd);
  // This client had sent a request line and headers, so it is told 400. A client that sent nothing
  // is closed without a word, as the next test shows.
  EXPECT_EQ(Status(response), 400);
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(SimpleHTTPServerTest, SilentClientsDoNotHoldUpOthersAndAreClosedAtTheirDeadline) {
  Start();
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(Connect());
  for (int i = 0; i < 20; ++i) SimpleHTTPServer_Work(server_);
  // Reads the server's own counter to make sure all ten were accepted; otherwise the request below
  // would not be competing with them.
  EXPECT_EQ(server_->connectionCount, 10u);
  std::string response = Exchange({"GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(Status(response), 200);
  EXPECT_EQ(seen_.path, "/busy");
  FakeClock::Advance(SIMPLEHTTPSERVER_DEADLINE_MS);
  // A single turn has to close all ten expired connections, not one per call.
  SimpleHTTPServer_Work(server_);
  EXPECT_EQ(server_->connectionCount, 0u);
  for (int fd : silent) {
    char c;
    ASSERT_TRUE(loopback::WaitReadable(fd, 2000));
    // Zero from recv is an orderly close with no byte before it, so a 400 or 408 sent to a silent
    // client would fail here.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "closed without an answer";
  }
}

// A client whose request the server read no byte of, or only a part: the table's worth of them
// must not keep out a whole request behind them.
TEST_F(SimpleHTTPServerTest, AFullTableMakesRoomByItsOldestWaitingRequest) {
  // The first case fills the table with clients that have sent part of their headers, the second
  // with clients that sent nothing, and in far greater number.
  struct {
    const char* name;
    int holders;
    std::string sent;  // what each holder sends
  } cases[] = {
      {"slow_headers", SIMPLEHTTPSERVER_MAX_CONNECTIONS, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-A: "},
      {"idle_connections_beyond_the_backlog_taken", 1000, ""},
  };
  Start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen();
    std::vector<int> holders;
    for (int i = 0; i < c.holders; ++i) {
      holders.push_back(Connect());
      if (!c.sent.empty()) send(holders.back(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
      // The server gets turns only until its table can be full. In the second case the remaining
      // holders connect while it is not running, so they are waiting ahead of the legitimate
      // client when it arrives.
      if (i < SIMPLEHTTPSERVER_MAX_CONNECTIONS) SimpleHTTPServer_Work(server_);
    }
    EXPECT_EQ(server_->connectionCount, (uint32_t)SIMPLEHTTPSERVER_MAX_CONNECTIONS);
    int fd = Connect();
    std::string request = "GET /legit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
    // No time passes: room is made, not waited for.
    for (int i = 0; i < 100 && seen_.calls == 0; ++i) SimpleHTTPServer_Work(server_);
    // The clock has not moved since the holders connected, so an expired deadline cannot be what
    // let this request in.
    EXPECT_EQ(seen_.path, "/legit");
    EXPECT_EQ(Status(ReadAll(fd)), 200);
    char byte;
    // The first holder was accepted first, which makes it the one to be given up.
    ASSERT_TRUE(loopback::WaitReadable(holders[0], 2000));
    EXPECT_EQ(recv(holders[0], &byte, 1, 0), 0) << "the oldest was closed without an answer";
    for (int h : holders) close(h);
    // The next case again expects to fill the table from empty. Advancing past the deadline and
    // running several turns clears the holders that were accepted as well as those still waiting
    // to be.
    FakeClock::Advance(SIMPLEHTTPSERVER_DEADLINE_MS);
    for (int i = 0; i < 40 && server_->connectionCount; ++i) SimpleHTTPServer_Work(server_);
  }
}

TEST_F(SimpleHTTPServerTest, AConnectionThatIsWritingItsAnswerIsNotClosedForRoom) {
  Start();
  seen_.bigReply = SIMPLEHTTPSERVER_MAX_OUTPUT - 1024;  // more than the sockets buffer: it waits for the reader
  int writer = Connect();
  std::string request = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(writer, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
  // One turn accepts the client, reads its request and calls the handler. Nobody reads from the
  // writer's socket yet, so its answer stays partly unsent.
  SimpleHTTPServer_Work(server_);
  ASSERT_EQ(seen_.calls, 1);
  // Makes the writer older than every silent client that follows. A server choosing its victim by
  // age alone would close the writer, and the test would fail.
  FakeClock::Advance(1);
  std::vector<int> silent;
  // With the writer already holding a place, this many more clients is one over the table's size,
  // so the last of them forces exactly one connection out.
  for (int i = 0; i < SIMPLEHTTPSERVER_MAX_CONNECTIONS; ++i) {
    silent.push_back(Connect());
    SimpleHTTPServer_Work(server_);
  }
  EXPECT_EQ(server_->connectionCount, (uint32_t)SIMPLEHTTPSERVER_MAX_CONNECTIONS);
  char byte;
  ASSERT_TRUE(loopback::WaitReadable(silent[0], 2000));
  EXPECT_EQ(recv(silent[0], &byte, 1, 0), 0) << "the oldest waiting one made room";
  // Only now is the writer's socket drained, which lets the held answer go on.
  std::string response = ReadAll(writer);
  EXPECT_EQ(Status(response), 200);
  // The body is what remains after the position of the blank line and its own four characters.
  EXPECT_EQ(response.size() - response.find("\r\n\r\n") - 4, seen_.bigReply) << "the writer's answer arrived whole";
}

TEST_F(SimpleHTTPServerTest, AClientThatExpectsContinueHearsItBeforeItSendsTheBody) {
  Start();
  int fd = Connect();
  std::string head = "PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t)head.size());
  // The body is deliberately held back here: the interim response has to come from the headers
  // alone.
  for (int i = 0; i < 3; ++i) SimpleHTTPServer_Work(server_);
  // The interim response is exactly 25 bytes, 21 for its status line and 4 for the two line ends,
  // so reading that many takes nothing from the final answer.
  EXPECT_EQ(loopback::ReadSome(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(send(fd, "abcd", 4, MSG_NOSIGNAL), 4);
  std::string response = ReadAll(fd);
  EXPECT_EQ(Status(response), 200) << response;
  EXPECT_EQ(seen_.body, "abcd");
  // ReadAll returns what came after the 25 bytes already consumed, so a second interim response
  // would show up in it.
  EXPECT_EQ(response.find("100 Continue"), std::string::npos) << "said once";
}

TEST_F(SimpleHTTPServerTest, ClientsReadyInTheSamePassAreAllServedByOneWork) {
  Start();
  const int kClients = 8;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect());
    std::string request = "GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // All requests are already in the socket buffers before the server gets its first turn.
    ASSERT_EQ(send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
  }
  // The only call to Work in this test. Looping here would hide a server that handles one client
  // per turn.
  SimpleHTTPServer_Work(server_);
  EXPECT_EQ(seen_.calls, kClients) << "one Work accepts every waiting client and steps every ready one";
  EXPECT_EQ(server_->connectionCount, 0u) << "each answer went out and its connection closed";
  for (int fd : fds) {
    std::string response;
    char buf[4096];
    // No server turn is needed while reading, since the answers have been sent and the connections
    // closed; the loop ends when recv reports the close.
    for (ssize_t n; loopback::WaitReadable(fd) && (n = recv(fd, buf, sizeof(buf), 0)) > 0;) response.append(buf, (size_t)n);
    EXPECT_EQ(Status(response), 200) << response;
  }
}

TEST_F(SimpleHTTPServerTest, ARequestInPiecesIsServedByTheWorkAfterItsLastByteAndWaitsWithADeadline) {
  Start();
  int fd = Connect();
  // Taken before the first Work, which is when the server accepts. The clock does not move in
  // between, so this equals the acceptance time.
  uint64_t accepted = FakeClock::Monotonic();
  const std::vector<std::string> pieces = {"PUT /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", "Content-Length: 4\r\n\r\n", "ab", "cd"};
  for (size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_EQ(send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL), (ssize_t)pieces[i].size());
    // Work returns the time at which it next wants to be called, on the same clock as
    // FakeClock::Monotonic.
    uint64_t due = SimpleHTTPServer_Work(server_);
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(seen_.calls, 0) << "piece " << i;
      // The pieces are handled at 0, 100 and 200 after acceptance, yet the expected time stays the
      // same: progress does not extend the deadline, so a client cannot keep its place by
      // trickling bytes.
      EXPECT_EQ(due, accepted + SIMPLEHTTPSERVER_DEADLINE_MS) << "it waits for the rest until its deadline";
    }
    FakeClock::Advance(100);
  }
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_EQ(seen_.body, "abcd");
  EXPECT_EQ(Status(ReadAll(fd)), 200);
}

TEST_F(SimpleHTTPServerTest, AnIdleServerAsksForNoWakeUpAndAnOpenConnectionOnlyForItsDeadline) {
  Start();
  // With no connection there is no deadline to wait for, and the server says so with a special
  // value rather than a time.
  EXPECT_EQ(SimpleHTTPServer_Work(server_), STATEMACHINE_RUN_NEVER);
  // The descriptor is not needed here; the fixture keeps it open, silent, until teardown.
  Connect();
  uint64_t accepted = FakeClock::Monotonic();
  EXPECT_EQ(SimpleHTTPServer_Work(server_), accepted + SIMPLEHTTPSERVER_DEADLINE_MS);
  FakeClock::Advance(SIMPLEHTTPSERVER_DEADLINE_MS);
  // The same call that closes the expired connection must already report that nothing is left to
  // wait for.
  EXPECT_EQ(SimpleHTTPServer_Work(server_), STATEMACHINE_RUN_NEVER) << "the silent client was closed at its deadline";
  EXPECT_EQ(server_->connectionCount, 0u);
}

TEST_F(SimpleHTTPServerTest, ALargeResponseArrivesWhole) {
  Start();
  // 204800 bytes need at least four reads of ReadAll's 65536-byte buffer, so the answer is
  // necessarily put together from pieces.
  seen_.bigReply = 200 * 1024;
  std::string response = Exchange({"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"});
  size_t body = response.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // Counting the bytes that arrived and checking the announced length separately catches a
  // response that is cut short as well as one with a wrong header.
  EXPECT_EQ(response.size() - body - 4, seen_.bigReply);
  EXPECT_NE(response.find("Content-Length: 204800\r\n"), std::string::npos);
}

// The answers on one kept connection: each framed by its Content-Length.
std::vector<std::string> ReadAnswers(int fd, size_t count, SimpleHTTPServer* server) {
  // Returns fewer than count if the server closes or 20 real seconds pass, and may return more if
  // one read brings several answers. Bytes of an unfinished answer are dropped on return, so
  // callers ask for all the answers they are still owed.
  std::vector<std::string> answers;
  std::string in;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answers.size() < count && std::chrono::steady_clock::now() < limit) {
    SimpleHTTPServer_Work(server);
    if (loopback::WaitReadable(fd, 1)) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) break;
      if (n > 0) in.append(buf, (size_t)n);
    }
    for (size_t head; (head = in.find("\r\n\r\n")) != std::string::npos;) {
      size_t length = in.find("Content-Length: ");
      // Finished answers are erased from the front, so the first header block belongs to the
      // oldest one. A length found beyond that block belongs to a later answer, and npos is larger
      // than any position, so both count as no body. The 16 skips "Content-Length: " itself.
      size_t body = length < head ? (size_t)atoi(in.c_str() + length + 16) : 0;
      // The body has not fully arrived; leave the buffer untouched and go back to reading.
      if (in.size() < head + 4 + body) break;
      answers.push_back(in.substr(0, head + 4 + body));
      in.erase(0, head + 4 + body);
    }
  }
  return answers;
}

// Whether the server closed the connection (after the answers were read).
bool ClosedByServer(int fd, SimpleHTTPServer* server) {
  // False means either that nothing happened during twenty turns or that a byte was waiting.
  // Unread answer data therefore counts as still open, which is why the answers have to be read
  // first.
  for (int i = 0; i < 20; ++i) {
    SimpleHTTPServer_Work(server);
    char byte;
    if (loopback::WaitReadable(fd, 5)) return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  return false;
}

TEST_F(SimpleHTTPServerTest, AnHttp11ConnectionServesRequestAfterRequestUntilTheClientEndsIt) {
  // Has no Connection header, so it relies on HTTP/1.1 keeping the connection by default. The
  // HTTP/1.0 case shows the opposite default: it stays open only for the request that asks for it.
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  struct {
    const char* name;
    std::vector<std::string> requests;  // each sent once the answer before it arrived
    bool together;                      // all sent at once instead
    // Its size is also the number of answers expected.
    std::vector<std::string> connection;  // the Connection of each answer
    bool closed;
  } cases[] = {
      {"three_in_turn", {get, "PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", get}, false,
       {"keep-alive", "keep-alive", "keep-alive"}, false},
      {"sent_ahead_and_answered_in_order",
       {get, "PUT /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"},
       true, {"keep-alive", "keep-alive", "keep-alive"}, false},
      {"the_client_says_close", {get, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n"}, false,
       {"keep-alive", "close"}, true},
      {"http10_asks_to_keep", {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET /b HTTP/1.0\r\n\r\n"}, false,
       {"keep-alive", "close"}, true},
      {"a_refused_request_ends_it", {get, "GET /b HTTP/1.1\r\n\r\n"}, true, {"keep-alive", "close"}, true},
  };
  Start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_ = Seen();
    int fd = Connect();
    std::vector<std::string> answers;
    if (c.together) {
      std::string all;
      for (auto& r : c.requests) all += r;
      // One send puts every request in front of the server before any answer, so it must keep the
      // bytes beyond the first request and answer in order.
      ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), (ssize_t)all.size());
      answers = ReadAnswers(fd, c.connection.size(), server_);
    } else {
      for (auto& r : c.requests) {
        ASSERT_EQ(send(fd, r.data(), r.size(), MSG_NOSIGNAL), (ssize_t)r.size());
        // Waits for this answer before sending the next request, so the server sees an idle
        // connection in between.
        for (auto& a : ReadAnswers(fd, 1, server_)) answers.push_back(a);
      }
    }
    // Has to stop the test on a mismatch, because the loop below indexes c.connection by answer.
    ASSERT_EQ(answers.size(), c.connection.size());
    for (size_t i = 0; i < answers.size(); ++i)
      EXPECT_NE(answers[i].find("\r\nConnection: " + c.connection[i] + "\r\n"), std::string::npos) << answers[i];
    if (c.together && !c.closed) {
      // The one case that is sent together and stays open asks for /a, /b and /c; the order of
      // handler calls is checked here, not only the number of answers.
      EXPECT_EQ(seen_.paths, (std::vector<std::string>{"/a", "/b", "/c"}));
    }
    // For a kept connection this also shows that it survives many turns while the clock stands
    // still.
    EXPECT_EQ(ClosedByServer(fd, server_), c.closed);
    FakeClock::Advance(SIMPLEHTTPSERVER_KEEPALIVE_MS);
    SimpleHTTPServer_Work(server_);
    EXPECT_EQ(server_->connectionCount, 0u) << "a kept connection ends after its idle time";
    // Holds for the cases closed earlier too, because recv keeps returning 0 after the peer's
    // close.
    EXPECT_TRUE(ClosedByServer(fd, server_));
  }
}

TEST_F(SimpleHTTPServerTest, AKeptConnectionTakesABoundedNumberOfRequests) {
  Start();
  int fd = Connect();
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  // Counts from 1 so that i equals the number of the request on this connection; the final one is
  // still served, but its answer announces the close.
  for (uint32_t i = 1; i <= SIMPLEHTTPSERVER_MAX_REQUESTS; ++i) {
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), (ssize_t)get.size());
    std::vector<std::string> answer = ReadAnswers(fd, 1, server_);
    ASSERT_EQ(answer.size(), 1u) << "request " << i;
    bool last = i == SIMPLEHTTPSERVER_MAX_REQUESTS;
    // The client learns of the limit from the last answer, so it does not send another request
    // into a closing connection.
    EXPECT_NE(answer[0].find(last ? "Connection: close" : "Connection: keep-alive"), std::string::npos) << i;
  }
  EXPECT_EQ(seen_.calls, (int)SIMPLEHTTPSERVER_MAX_REQUESTS);
  EXPECT_TRUE(ClosedByServer(fd, server_));
}

// Over TLS the client is the system's own HTTP client, driven by the task worker.
class SimpleHTTPServerTLSTest : public HttpClientHarness {
 protected:
  void TearDown() override {
    // The server is disposed before the harness takes down what it set up.
    SimpleHTTPServer_DisposePtr(&server);
    HttpClientHarness::TearDown();
  }
  SimpleHTTPServer* server = nullptr;
  Seen seen;
};

TEST_F(SimpleHTTPServerTLSTest, ARequestAndALargeResponseOverTLS) {
  ASSERT_TRUE(TestCA::Make());
  // The client verifies the server's certificate, so the test CA has to be its trust root before
  // the request starts.
  TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
  std::string certificate = TestCA::Path("localhost.pem"), key = TestCA::Path("localhost.key");
  // Filled by position: TLS on, certificate, key, handler, and the Seen passed to it; the last two
  // members stay empty.
  SimpleHTTPServer_Config config = {1, certificate.c_str(), key.c_str(), Handler, &seen, nullptr, 0};
  ASSERT_EQ(SimpleHTTPServer_InitializePtr(&config, &server), 0);
  ASSERT_EQ(SimpleHTTPServer_Listen(server, 0), 0);
  seen.bigReply = 200 * 1024;
  HttpOutcome o;
  SimpleHTTPClient_Config request = Config("https://localhost:" + std::to_string(SimpleHTTPServer_Port(server)) + "/tls?x=1", &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&request), 0);
  // Client and server progress in the same loop: the predicate gives the server a turn each time
  // it is evaluated, and without that neither the handshake nor the response could finish.
  ASSERT_TRUE(RunUntil([&] {
    SimpleHTTPServer_Work(server);
    return o.calls > 0;
  }));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(seen.path, "/tls?x=1");
  EXPECT_EQ(o.body.size(), seen.bigReply);
}

// openssl offering one suite at a time: only forward secrecy with an AEAD cipher gets through.
TEST_F(SimpleHTTPServerTest, TheTLSServerAcceptsOnlyECDHEWithGCMOrChaCha20) {
  // The same server takes every connection below, so a refused handshake must not stop it from
  // accepting the next one.
  Start(/*tls=*/true);
  struct {
    const char* suite;
    bool connects;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},     // CBC with SHA-1
      {"ECDHE-ECDSA-AES256-SHA", false},     // CBC with SHA-1
      {"ECDHE-ECDSA-AES128-SHA256", false},  // CBC
      {"ECDHE-ECDSA-AES128-CCM", false},     // AEAD, but not one of the two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    seen_ = Seen();
    // The pipeline hands one request to openssl while the callback keeps the server running.
    // -tls1_2 is needed because -cipher governs only TLS 1.2 and older. SECLEVEL=0 keeps the
    // client from withholding a suite itself, so that a refusal comes from the server. -ign_eof
    // lets it wait for the answer after printf has ended its input.
    std::string out = RunPeerCommand(
        "(printf 'GET /s HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | openssl s_client -quiet -ign_eof -tls1_2 -cipher '" +
            std::string(c.suite) + ":@SECLEVEL=0' -CAfile '" + TestCA::Path("ca.pem") + "' -connect 127.0.0.1:" +
            std::to_string(SimpleHTTPServer_Port(server_)) + "; echo \"exit=$?\")",
        [&] { SimpleHTTPServer_Work(server_); });
    EXPECT_EQ(seen_.calls, c.connects ? 1 : 0) << out;
    EXPECT_EQ(out.find("HTTP/1.1 200 OK") != std::string::npos, c.connects) << out;
    // A refusal has to be the handshake alert itself; a client that failed for some other reason,
    // such as a bad option, would not print it.
    EXPECT_NE(out.find(c.connects ? "exit=0" : "alert handshake failure"), std::string::npos) << out;
  }
  const int* suites = TLSServer_Ciphersuites();
  int n = 0;
  while (suites[n]) ++n;
  // The list ends with a zero entry, which is what the count above stops at.
  EXPECT_GE(n, 6);
}

TEST(SimpleHTTPServerSetup, ACertificateThatDoesNotLoadFailsTheStart) {
  SimpleHTTPServer_Config config = {1, "/nonexistent.pem", "/nonexistent.key", Handler, nullptr, nullptr, 0};
  SimpleHTTPServer* server = nullptr;
  // Unreadable files are reported by initialization, before any Listen, and the output pointer
  // stays null. A missing config has a code of its own, -1.
  EXPECT_EQ(SimpleHTTPServer_InitializePtr(&config, &server), -4);
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(SimpleHTTPServer_InitializePtr(nullptr, &server), -1);
  // Nothing was created, so this checks that disposing a null server does no harm.
  SimpleHTTPServer_DisposePtr(&server);
}

}  // namespace
