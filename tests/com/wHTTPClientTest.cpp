#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/wHTTPClient.h"
#include "core/Vexa_DNSClient.h"
#include "tests/support/Capture.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/Loopback.h"

namespace {

std::vector<std::string> Bytes(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

struct Events {
  std::vector<wHTTPClient_STATUS> seen;
  float lastProgress = -1;
  int32_t status = 0;
  std::string body;
  int32_t failure = -1;  // client->failure at the end
  int result = 0;        // what the callback answers
};

int RecordEvent(wHTTPClient* client, wHTTPClient_STATUS event, void* user) {
  auto* e = (Events*)user;
  e->seen.push_back(event);
  if (event == wHTTPClient_STATUS_PROGRESS) e->lastProgress = client->progress;
  if (event == wHTTPClient_STATUS_RESPONSE) {
    e->status = client->status;
    e->body.assign(client->response.str, client->response.length);
  }
  if (event == wHTTPClient_STATUS_RESPONSE || event == wHTTPClient_STATUS_FAILED) e->failure = client->failure;
  return e->result;
}

class wHTTPClientTest : public HttpClientHarness {
 protected:
  void TearDown() override {
    if (client_) wHTTPClient_Dispose(client_);
    HttpClientHarness::TearDown();
  }
  bool Finished(const Events& e) {
    return RunUntil([&] {
      return !e.seen.empty() &&
             (e.seen.back() == wHTTPClient_STATUS_RESPONSE || e.seen.back() == wHTTPClient_STATUS_TIMEOUT);
    });
  }
  wHTTPClient* client_ = nullptr;
};

TEST_F(wHTTPClientTest, ResponsesAreReportedWithTheirWholeBody) {
  struct {
    const char* name;
    std::vector<std::string> segments;
    bool closeAfter;
    int32_t status;
    std::string body;
    float progress;
  } cases[] = {
      {"content_length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hel", "lo"}, false, 200, "hello", 1.0f},
      {"zero_length_ending_with_the_header_block", {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}, false, 204, "", -1},
      {"lower_case_content_length", {"HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nab", "cdef"}, false, 200, "abcdef", 1.0f},
      {"close_delimited_body", {"HTTP/1.1 200 OK\r\n\r\n", "first ", "second"}, true, 200, "first second", 0.0f},
      {"status_that_is_not_a_number", {"HTTP/1.1 abc OK\r\nContent-Length: 1\r\n\r\nx"}, false, -100, "x", -1},
      // Chunked coding is decoded, named in any letter case, and decides over a Content-Length.
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, false,
       200, "hello world", -1},
      {"chunked_with_a_capital_byte_by_byte",
       Bytes("HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3\r\n{\"a\r\n2;x=y\r\n\":\r\n2\r\n1}\r\n0\r\n\r\n"), false,
       200, "{\"a\":1}", 0.0f},
      {"chunked_over_a_content_length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}, false, 200, "ok", -1},
      // Interim responses are skipped, whole or in pieces.
      {"continue_and_early_hints",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
       false, 201, "ok", -1},
      {"interim_byte_by_byte", Bytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), false,
       200, "ok", 1.0f},
      // Bare LF line ends and a status line without its reason phrase, as curl takes them.
      {"bare_line_feeds", Bytes("HTTP/1.1 200\nContent-Length: 2\n\nok"), false, 200, "ok", 1.0f},
      {"bare_line_feeds_chunked", {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n"}, false, 200, "ok", -1},
      {"identity_coding", {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nok"}, false, 200, "ok",
       -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    server_->Play({c.segments, c.closeAfter, false});
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server_->Port(), &client_), 0);
    Events e;
    ASSERT_EQ(wHTTPClient_POST(client_, "/book", "{\"method\":\"getNext\"}", RecordEvent, 20, &e), 0);
    ASSERT_TRUE(Finished(e));
    EXPECT_EQ(e.seen.front(), wHTTPClient_STATUS_SENT);
    EXPECT_EQ(e.seen.back(), wHTTPClient_STATUS_RESPONSE);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
    if (c.progress >= 0) {
      EXPECT_FLOAT_EQ(e.lastProgress, c.progress);
    }
    wHTTPClient_Dispose(client_);
    client_ = nullptr;
    Rounds(2);
  }
}

TEST_F(wHTTPClientTest, APostCarriesItsHeadersAndABusyClientRefusesAnother) {
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true, false});
  ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server_->Port(), &client_), 0);
  Events e;
  ASSERT_EQ(wHTTPClient_POST(client_, "/api", "{\"a\":1}", RecordEvent, 20, &e), 0);
  Events other;
  EXPECT_EQ(wHTTPClient_POST(client_, "/api", "x", RecordEvent, 20, &other), 1);
  wHTTPClient_Header* length = nullptr;
  ASSERT_EQ(wHTTPClient_GetHeader(client_, "Content-Length", &length), 0);
  EXPECT_STREQ(length->value.str, "7");
  ASSERT_TRUE(Finished(e));
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0],
            "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->Port()) +
                "\r\nUser-Agent: KAVR wHTTPClient\r\nAccept-Encoding: identity\r\nConnection: close\r\n"
                "Content-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_TRUE(other.seen.empty());
  EXPECT_EQ(wHTTPClient_POST(client_, "/a b", "x", RecordEvent, 20, &e), -1) << "a path that would break the request line";
  EXPECT_EQ(wHTTPClient_SetHeader(client_, "X-Evil", "a\r\nInjected: 1", nullptr), -1);
}

TEST_F(wHTTPClientTest, TheHostHeaderNamesThePortUnlessItIs80) {
  for (int32_t port : {80, 8080}) {
    wHTTPClient* client = nullptr;
    ASSERT_EQ(wHTTPClient_Initialize("booking.test", port, &client), 0);
    wHTTPClient_Header* host = nullptr;
    ASSERT_EQ(wHTTPClient_GetHeader(client, "Host", &host), 0);
    EXPECT_STREQ(host->value.str, port == 80 ? "booking.test" : "booking.test:8080");
    wHTTPClient_Dispose(client);
    Rounds(2);
  }
}

TEST_F(wHTTPClientTest, DeadlinesCountFromTheStartOfTheRequest) {
  // A silent server after the request went out, and a name that never resolves.
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{}, false, true});
  ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server_->Port(), &client_), 0);
  Events e;
  ASSERT_EQ(wHTTPClient_POST(client_, "/x", "", RecordEvent, 3, &e), 0);
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  Rounds(3);
  FakeClock::Advance(2000);
  Rounds(3);
  EXPECT_EQ(e.seen.back(), wHTTPClient_STATUS_SENT);
  FakeClock::Advance(1000);
  ASSERT_TRUE(Finished(e));
  EXPECT_EQ(e.seen.back(), wHTTPClient_STATUS_TIMEOUT);
  wHTTPClient_Dispose(client_);
  client_ = nullptr;
  Rounds(2);

  loopback::Udp silentResolver;
  ASSERT_EQ(Vexa_DNSClient_Initialize(loopback::kLocalhost, silentResolver.Port()), 0);
  ASSERT_EQ(wHTTPClient_Initialize("booking.test", 80, &client_), 0);
  Events pending;
  ASSERT_EQ(wHTTPClient_POST(client_, "/x", "", RecordEvent, 5, &pending), 0);
  Rounds(5);
  EXPECT_TRUE(pending.seen.empty());
  FakeClock::Advance(5000);
  Rounds(3);
  ASSERT_FALSE(pending.seen.empty());
  EXPECT_EQ(pending.seen.back(), wHTTPClient_STATUS_TIMEOUT);
  Vexa_DNSClient_Dispose();
}

TEST_F(wHTTPClientTest, ACallbackAnsweringOneFreesTheClient) {
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true, false});
  wHTTPClient* client = nullptr;
  ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server_->Port(), &client), 0);
  Events e;
  e.result = 1;
  ASSERT_EQ(wHTTPClient_POST(client, "/x", "", RecordEvent, 5, &e), 0);
  ASSERT_TRUE(Finished(e));
  Rounds(3);  // the task frees the client; the leak check of the sanitizer build sees it
  EXPECT_EQ(e.seen.back(), wHTTPClient_STATUS_RESPONSE);
}

}  // namespace


namespace {

TEST_F(wHTTPClientTest, ARequestWithoutACompleteResponseFailsWithItsReason) {
  struct {
    const char* name;
    std::vector<std::string> segments;  // none: nothing listens
    bool closeAfter;
    int32_t failure;
    const char* logged;
  } cases[] = {
      {"refused", {}, true, wHTTPClient_FAILURE_CONNECT, "failed: connection failed (Connection refused)"},
      {"closed_before_the_header_block", {"HTTP/1.1 200 OK\r\nContent-"}, true, wHTTPClient_FAILURE_RECEIVE,
       "failed: response incomplete"},
      {"closed_inside_the_length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, true,
       wHTTPClient_FAILURE_RECEIVE, "failed: response incomplete"},
      {"closed_inside_chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, true,
       wHTTPClient_FAILURE_RECEIVE, "failed: response incomplete"},
      {"closed_before_the_last_chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n"}, true,
       wHTTPClient_FAILURE_RECEIVE, "failed: response incomplete"},
      {"malformed_chunk_size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, false,
       wHTTPClient_FAILURE_INVALID, "failed: invalid response"},
      {"gzip_then_chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}, false,
       wHTTPClient_FAILURE_CODING, "failed: unsupported transfer coding"},
      {"unasked_content_coding", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08"}, false,
       wHTTPClient_FAILURE_CONTENT_CODING, "failed: unrequested content coding"},
      {"chunks_past_the_body_limit", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", std::string(0x100001, 'x')},
       false, wHTTPClient_FAILURE_TOO_LARGE, "failed: response too large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    uint16_t port = loopback::UnusedPort();
    if (!c.segments.empty()) {
      ASSERT_TRUE(server_->StartPlain());
      server_->Play({c.segments, c.closeAfter, false});
      port = server_->Port();
    }
    ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", port, &client_), 0);
    Events e;
    CaptureStdout();
    ASSERT_EQ(wHTTPClient_POST(client_, "/book", "{}", RecordEvent, 20, &e), 0);
    bool finished = Finished(e);
    std::string log = CapturedStdout();
    ASSERT_TRUE(finished);
    EXPECT_EQ(e.seen.back(), wHTTPClient_STATUS_FAILED);
    EXPECT_EQ(e.failure, c.failure);
    EXPECT_NE(log.find("wHTTPClient: request to 127.0.0.1:" + std::to_string(port) + " " + c.logged), std::string::npos)
        << log;
    wHTTPClient_Dispose(client_);
    client_ = nullptr;
    Rounds(2);
  }
}

TEST_F(wHTTPClientTest, ATricklingServerEndsAtTheDeadline) {
  ASSERT_TRUE(server_->StartPlain());
  HttpScript trickle{Bytes("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + std::string(30, 'z')), false, false};
  trickle.paceMs = 5000;  // a byte every 5 s: the 20 s time-out never passes
  server_->Play(trickle);
  ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server_->Port(), &client_), 0);
  Events e;
  ASSERT_EQ(wHTTPClient_POST(client_, "/book", "{}", RecordEvent, 20, &e), 0);
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  auto ended = [&] { return !e.seen.empty() && e.seen.back() == wHTTPClient_STATUS_FAILED; };
  EXPECT_FALSE(AdvanceUntil(ended, 5000, 5)) << "25 s";
  EXPECT_TRUE(AdvanceUntil(ended, 5000, 1)) << "30 s";
  EXPECT_EQ(e.failure, wHTTPClient_FAILURE_DEADLINE);
  wHTTPClient_Dispose(client_);
  client_ = nullptr;
  Rounds(2);

  // A deadline of the caller's own.
  NewServer();
  ASSERT_TRUE(server_->StartPlain());
  server_->Play(trickle);
  ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", server_->Port(), &client_), 0);
  wHTTPClient_SetDeadline(client_, 12);
  Events own;
  ASSERT_EQ(wHTTPClient_GET(client_, "/x", RecordEvent, 20, &own), 0);
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  auto ownEnded = [&] { return !own.seen.empty() && own.seen.back() == wHTTPClient_STATUS_FAILED; };
  EXPECT_FALSE(AdvanceUntil(ownEnded, 1000, 11));
  EXPECT_TRUE(AdvanceUntil(ownEnded, 1000, 1));
  EXPECT_EQ(own.failure, wHTTPClient_FAILURE_DEADLINE);
}

}  // namespace
