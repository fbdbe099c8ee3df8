#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/wHTTPClient.h"
#include "core/Vexa_DNSClient.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/Loopback.h"

namespace {

struct Events {
  std::vector<wHTTPClient_STATUS> seen;
  float lastProgress = -1;
  int32_t status = 0;
  std::string body;
  int result = 0;  // what the callback answers
};

int RecordEvent(wHTTPClient* client, wHTTPClient_STATUS event, void* user) {
  auto* e = (Events*)user;
  e->seen.push_back(event);
  if (event == wHTTPClient_STATUS_PROGRESS) e->lastProgress = client->progress;
  if (event == wHTTPClient_STATUS_RESPONSE) {
    e->status = client->status;
    e->body.assign(client->response.str, client->response.length);
  }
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
            "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: KAVR wHTTPClient\r\nConnection: close\r\n"
            "Content-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_TRUE(other.seen.empty());
  EXPECT_EQ(wHTTPClient_POST(client_, "/a b", "x", RecordEvent, 20, &e), -1) << "a path that would break the request line";
  EXPECT_EQ(wHTTPClient_SetHeader(client_, "X-Evil", "a\r\nInjected: 1", nullptr), -1);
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
