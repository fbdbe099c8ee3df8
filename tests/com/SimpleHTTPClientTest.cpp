#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "Libs/File.h"
#include "Libs/FileSync.h"
#include "Libs/MD5.h"
#include "com/SimpleHTTPClient.h"
#include "core/VexaCore.h"
#include "core/Vexa_DNSClient.h"
#include "tests/support/Capture.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestFiles.h"

namespace {

std::vector<std::string> EveryByte(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

std::string ManyHeaders(int n) {
  std::string h;
  for (int i = 0; i < n; ++i) h += "X-Header-" + std::to_string(i) + ": v\r\n";
  return h;
}

// The header lines every request of the client starts with, for a server on 127.0.0.1:port.
std::string OwnHeaders(uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\nUser-Agent: VexaController/" +
         std::to_string(VEXACORE_VERSION_MAJOR) + "." + std::to_string(VEXACORE_VERSION_MINOR) + "." +
         std::to_string(VEXACORE_VERSION_PATCH) + "\r\nAccept-Encoding: identity\r\n";
}

struct ResponseCase {
  const char* name;
  std::vector<std::string> segments;
  bool closeAfter;
  SimpleHTTPClient_Event event;
  int32_t code;
  std::string body;
};

const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

std::vector<ResponseCase> ResponseCases() {
  return {
      {"content_length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, SimpleHTTPClient_Event_Done, 200, "hello"},
      {"content_length_in_pieces", {"HTTP/1.1 200 OK\r\nContent-", "Length: 11\r\n\r", "\nhello", " world"}, false,
       SimpleHTTPClient_Event_Done, 200, "hello world"},
      {"extra_bytes_after_the_body_are_dropped", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"}, false,
       SimpleHTTPClient_Event_Done, 200, "ok"},
      {"chunked", {kChunked}, false, SimpleHTTPClient_Event_Done, 200, "hello world"},
      {"chunked_every_byte_alone", EveryByte(kChunked), false, SimpleHTTPClient_Event_Done, 200, "hello world"},
      {"chunk_extension", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
       false, SimpleHTTPClient_Event_Done, 200, "abcdefghijklmnopqrstuvwxyz"},
      // Content-Length is the 41st header, and the server keeps the connection open: the body
      // ends by its length, not by a close that never comes.
      {"forty_headers_on_a_kept_connection", {"HTTP/1.1 200 OK\r\n" + ManyHeaders(40) + "Content-Length: 3\r\n\r\nabc"}, false,
       SimpleHTTPClient_Event_Done, 200, "abc"},
      {"five_hundred_headers", {"HTTP/1.1 200 OK\r\n" + ManyHeaders(500) + "Content-Length: 3\r\n\r\nabc"}, false,
       SimpleHTTPClient_Event_Done, 200, "abc"},
      {"header_names_in_any_case", {"HTTP/1.1 200 OK\r\ncONTENT-lENGTH: 3\r\n\r\nabc"}, false, SimpleHTTPClient_Event_Done, 200, "abc"},
      {"transfer_encoding_in_capitals", {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Done, 200, "abc"},
      // Codings are case-insensitive too (RFC 9112, 7).
      {"chunked_with_a_capital", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Done, 200, "abc"},
      {"chunked_in_capitals", {"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Done, 200, "abc"},
      {"chunked_overrides_a_content_length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Done, 200, "abc"},
      {"identity_before_chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       false, SimpleHTTPClient_Event_Done, 200, "abc"},
      // A coding the client cannot decode is an error, never a success with the framing in the body.
      {"gzip_then_chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Error, 15, ""},
      {"gzip_in_two_lines", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       false, SimpleHTTPClient_Event_Error, 15, ""},
      {"gzip_alone_until_the_close", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08"}, true,
       SimpleHTTPClient_Event_Error, 15, ""},
      {"chunked_not_last", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, br\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Error, 15, ""},
      // Interim responses come before the final one (RFC 9110, 15.2): 100 Continue as IIS and
      // Python send it, 103 Early Hints as h2o and Node send it with its Link lines.
      {"continue_then_ok", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false,
       SimpleHTTPClient_Event_Done, 200, "ok"},
      {"early_hints_then_ok",
       {"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\nLink: </app.js>; rel=preload\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nLink: </style.css>; rel=preload\r\n\r\nhello"},
       false, SimpleHTTPClient_Event_Done, 200, "hello"},
      {"continue_and_hints_byte_by_byte",
       EveryByte("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"),
       false, SimpleHTTPClient_Event_Done, 200, "ok"},
      {"endless_interim", {[] {
                             std::string s;
                             for (int i = 0; i < 20; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
                             return s;
                           }()},
       false, SimpleHTTPClient_Event_Error, 7, ""},
      {"switching_protocols_unasked", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Error, 101, ""},
      // As curl and browsers take them: no reason phrase, any 2xx, lines ending in a bare LF.
      {"no_reason_phrase", {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"}, false, SimpleHTTPClient_Event_Done, 200, "ok"},
      {"empty_reason_phrase", {"HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok"}, false, SimpleHTTPClient_Event_Done, 200, "ok"},
      {"unknown_status_299", {"HTTP/1.1 299 Odd\r\nContent-Length: 2\r\n\r\nok"}, false, SimpleHTTPClient_Event_Done, 299, "ok"},
      {"unknown_status_599", {"HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n"}, false, SimpleHTTPClient_Event_Error, 6, ""},
      {"bare_line_feeds", {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok"}, false, SimpleHTTPClient_Event_Done, 200, "ok"},
      {"bare_line_feeds_in_pieces_and_chunks", EveryByte("HTTP/1.1 200\nTransfer-Encoding: chunked\n\n2\nok\r\n1\n!\n0\n\n"),
       false, SimpleHTTPClient_Event_Done, 200, "ok!"},
      {"mixed_line_ends", {"HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\nok"}, false, SimpleHTTPClient_Event_Done, 200, "ok"},
      // The client asks for the identity coding only: a coded success is not its content.
      {"unasked_gzip", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08"}, false,
       SimpleHTTPClient_Event_Error, SIMPLEHTTPCLIENT_CODE_CONTENT_CODING, ""},
      {"unasked_br_chunked", {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
       false, SimpleHTTPClient_Event_Error, SIMPLEHTTPCLIENT_CODE_CONTENT_CODING, ""},
      {"identity_coding", {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nok"}, false,
       SimpleHTTPClient_Event_Done, 200, "ok"},
      {"coded_error_keeps_its_status", {"HTTP/1.1 404 Not Found\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
       false, SimpleHTTPClient_Event_Error, 404, ""},
      {"not_found_with_body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}, false, SimpleHTTPClient_Event_Error,
       404, "gone"},
      {"close_delimited", {"HTTP/1.1 200 OK\r\n\r\n", std::string(100, 'a'), std::string(200, 'b')}, true,
       SimpleHTTPClient_Event_Done, 200, std::string(100, 'a') + std::string(200, 'b')},
      {"close_before_the_whole_length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, true,
       SimpleHTTPClient_Event_Error, 4, "short"},
      {"close_inside_chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, true,
       SimpleHTTPClient_Event_Error, 4, "hel"},
      {"no_content_ends_without_waiting", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, SimpleHTTPClient_Event_Done, 204, ""},
      {"not_modified_has_no_body", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Error, 304, ""},
      {"endless_headers", {"HTTP/1.1 200 OK\r\n" + ManyHeaders(1500)}, false, SimpleHTTPClient_Event_Error, 7, ""},
      {"content_length_overflows", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Error, 7, ""},
      {"content_length_not_digits", {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"}, false, SimpleHTTPClient_Event_Error, 7, ""},
      {"content_length_negative", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}, false, SimpleHTTPClient_Event_Error, 7, ""},
      {"content_length_twice_differing", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"}, false,
       SimpleHTTPClient_Event_Error, 7, ""},
      {"huge_memory_body", {"HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n"}, false, SimpleHTTPClient_Event_Error, 14, ""},
      {"memory_body_one_past_the_default", {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Error, 14, ""},
      {"malformed_chunk_size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Error, 7, ""},
      {"chunk_size_too_large", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\n"}, false,
       SimpleHTTPClient_Event_Error, 7, ""},
      {"chunk_without_its_line_end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Error, 7, "abc"},
      {"garbage_status_line", {"NONSENSE\r\n\r\n"}, false, SimpleHTTPClient_Event_Error, 7, ""},
  };
}

class SimpleHTTPClientTest : public HttpClientHarness {};

TEST_F(SimpleHTTPClientTest, ScriptedResponsesEndWithTheirEventCodeAndBody) {
  for (const ResponseCase& c : ResponseCases()) {
    SCOPED_TRACE(c.name);
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    server_->Play({c.segments, c.closeAfter, false});
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(Url(), &o);
    ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.event, c.event);
    EXPECT_EQ(o.code, c.code);
    if (c.event == SimpleHTTPClient_Event_Done || c.code >= 100) {
      EXPECT_EQ(o.body, c.body);
    }
    Rounds(3);
    EXPECT_EQ(o.calls, 1) << "one callback per request";
  }
}

TEST_F(SimpleHTTPClientTest, FortyHeadersAreAllKeptAndTheBodyStartsAfterTheEmptyLine) {
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + ManyHeaders(40) + "\r\nabc"}, false, false});
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config(Url(), &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(Wait(o));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  ASSERT_EQ(o.headerCount, 41u);
  EXPECT_EQ(o.headers.back(), std::make_pair(std::string("x-header-39"), std::string("v")));
  EXPECT_EQ(o.body, "abc");
  EXPECT_EQ(o.text, "OK");
}

TEST_F(SimpleHTTPClientTest, TheRequestLineCarriesPathAndQueryAndTheHostWithItsPort) {
  ASSERT_TRUE(server_->StartPlain());
  struct {
    std::string suffix, requestLine;
  } cases[] = {
      {"/a/b?x=1", "GET /a/b?x=1 HTTP/1.1\r\n" + OwnHeaders(server_->Port()) + "\r\n"},
      {"", "GET / HTTP/1.1\r\n" + OwnHeaders(server_->Port()) + "\r\n"},
  };
  server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true, false});
  for (auto& c : cases) {
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config("http://127.0.0.1:" + std::to_string(server_->Port()) + c.suffix, &o);
    ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
    ASSERT_TRUE(Wait(o));
    ASSERT_FALSE(server_->Requests().empty());
    EXPECT_EQ(server_->Requests().back(), c.requestLine);
  }
}

TEST_F(SimpleHTTPClientTest, HostNamesThePortOnlyWhereItIsNotTheSchemesOwn) {
  struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://127.0.0.1/x", "127.0.0.1"},         {"http://127.0.0.1:80/x", "127.0.0.1"},
      {"HTTP://127.0.0.1:443/x", "127.0.0.1:443"}, {"https://127.0.0.1/x", "127.0.0.1"},
      {"https://127.0.0.1:443/x", "127.0.0.1"},    {"https://127.0.0.1:8443/x", "127.0.0.1:8443"},
      {"http://127.0.0.1:8182", "127.0.0.1:8182"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(c.url, &o);
    snprintf(config.localPath, sizeof(config.localPath), "x.bin");
    SimpleHTTPClient* client = nullptr;
    ASSERT_EQ(SimpleHTTPClient_StartDownload(&config, &client), 0);
    std::string request((const char*)client->request.readPtr, client->request.available);
    EXPECT_NE(request.find(std::string("\r\nHost: ") + c.host + "\r\n"), std::string::npos) << request;
    SimpleHTTPClient_Cancel(client);
    Rounds(2);
  }
}

TEST_F(SimpleHTTPClientTest, UrlsThatWouldBreakTheRequestLineAreRefused) {
  const char* urls[] = {"http://127.0.0.1/a b", "http://127.0.0.1/a?x=1\r\nEvil: 1", "http://127.0.0.1/a\tb",
                        "http://127.0.0.1/\x7f"};
  for (const char* url : urls) {
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(url, &o);
    EXPECT_EQ(SimpleHTTPClient_GET(&config), -2) << url;
  }
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config("http://127.0.0.1:0/x", &o);
  EXPECT_EQ(SimpleHTTPClient_GET(&config), -1) << "port 0 is not a port";
  Rounds(3);
  EXPECT_EQ(o.calls, 0) << "a refused request makes no callback";
}

TEST_F(SimpleHTTPClientTest, ASilentServerEndsWithTimeoutAfterTheInactivityLimit) {
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{}, false, true});
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config(Url(), &o);
  config.timeout = 0;  // the default, 10000 ms
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  Rounds(5);
  // While it waits for the answer it asks for its next turn only at its time-out.
  const StateMachineTask* task = nullptr;
  for (LinkedListNode* n = g_StateMachineWorker.tasks.first; n; n = n->next)
    if (strncmp(((StateMachineTask*)n->item)->name, "SimpleHTTPClient", 16) == 0) task = (StateMachineTask*)n->item;
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->declared, 1);
  EXPECT_EQ(task->runBy, FakeClock::Monotonic() + 10000);
  FakeClock::Advance(9999);
  Rounds(5);
  EXPECT_EQ(o.calls, 0);
  FakeClock::Advance(1);
  ASSERT_TRUE(Wait(o));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.text, "Timeout");
}

TEST_F(SimpleHTTPClientTest, ARefusedConnectionFailsAtOnce) {
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config("http://127.0.0.1:" + std::to_string(loopback::UnusedPort()) + "/", &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(Wait(o));  // no driven time passes
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.detail, "Connection refused");
}

#ifdef VEXA_DNS_STANDIN
// A name that does not resolve fails the connection with the lookup's cause, resolver included.
TEST_F(SimpleHTTPClientTest, ANameThatDoesNotResolveFailsWithTheLookupsCause) {
  DnsStandIn dns;
  ASSERT_TRUE(dns.Start("gone.test nxdomain\n"));
  ASSERT_EQ(Vexa_DNSClient_Initialize(loopback::kLocalhost, dns.Port()), 0);
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config("http://gone.test:8080/hook", &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  auto querying = [] {
    for (const Vexa_DNSClient_Entry& e : g_Vexa_DNSClient->entries)
      if (e.host && e.state == VEXA_DNS_ENTRY_QUERYING) return true;
    return false;
  };
  ASSERT_TRUE(AdvanceUntil(querying, 10, 100));
  ASSERT_TRUE(DnsTakeReply(g_Vexa_DNSClient->fd));
  EXPECT_TRUE(AdvanceUntil([&] { return o.calls > 0; }, 100, 20));
  Vexa_DNSClient_Dispose();
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.text, "Connection failed");
  EXPECT_EQ(o.detail, "the name \"gone.test\" does not resolve: NXDOMAIN (no such name) from 127.0.0.1:" +
                          std::to_string(dns.Port()));
}
#endif

// ---- downloads -------------------------------------------------------------------------------

class SimpleHTTPClientDownloadTest : public HttpClientHarness {
 protected:
  HttpOutcome Download(const std::vector<std::string>& segments, const std::string& md5Of = "", bool close = true) {
    EXPECT_TRUE(server_->StartPlain());
    server_->Play({segments, close, false});
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(Url("image.bin"), &o);
    snprintf(config.localPath, sizeof(config.localPath), "%s", "image.bin");
    if (!md5Of.empty()) {
      MD5_CTX ctx;
      MD5_Init(&ctx);
      MD5_Update(&ctx, md5Of.data(), md5Of.size());
      MD5_Final(config.md5, &ctx);
    }
    EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&config), 0);
    EXPECT_TRUE(Wait(o));
    return o;
  }
};

TEST_F(SimpleHTTPClientDownloadTest, ACompleteVerifiedDownloadReplacesTheFile) {
  ASSERT_TRUE(WriteTestFile("image.bin", "old build"));
  std::string body(30000, 'n');
  HttpOutcome o = Download({"HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + body.substr(0, 100), body.substr(100)}, body);
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ReadTestFile("image.bin"), body);
  EXPECT_FALSE(File_Exist("image.bin.part"));
}

TEST_F(SimpleHTTPClientDownloadTest, AChunkedDownloadWithoutDigestIsSaved) {
  HttpOutcome o = Download({kChunked});
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ReadTestFile("image.bin"), "hello world");
}

TEST_F(SimpleHTTPClientDownloadTest, FailedDownloadsLeaveTheOldFileAndNoPartFile) {
  struct {
    const char* name;
    std::vector<std::string> segments;
    std::string md5Of;
    int32_t code;
  } cases[] = {
      {"digest_mismatch", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "other", 11},
      {"not_found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing"}, "", 404},
      {"cut_short", {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\npartial"}, "", 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteTestFile("image.bin", "old build"));
    NewServer();
    HttpOutcome o = Download(c.segments, c.md5Of);
    EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(ReadTestFile("image.bin"), "old build");
    EXPECT_FALSE(File_Exist("image.bin.part"));
  }
}

// ---- uploads ---------------------------------------------------------------------------------

TEST_F(SimpleHTTPClientTest, APutSendsTheFileAndItsSuccessAnswerEndsDone) {
  std::string file(25000, 'u');
  ASSERT_TRUE(WriteTestFile("upload.dat", file));
  struct {
    const char* answer;
    int32_t code;
  } cases[] = {{"HTTP/1.1 201 Created\r\n\r\n", 201}, {"HTTP/1.1 204 No Content\r\n\r\n", 204}};
  ASSERT_TRUE(server_->StartPlain());
  for (auto& c : cases) {
    server_->Play({{c.answer}, false, false});  // the server keeps the connection open
    HttpOutcome o;
    ASSERT_EQ(SimpleHTTPClient_PUT(Url("up?key=1").c_str(), "upload.dat", 5000, Record, &o), 0);
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
    EXPECT_EQ(o.code, c.code);
    ASSERT_FALSE(server_->Requests().empty());
    EXPECT_EQ(server_->Requests().back(),
              "PUT /up?key=1 HTTP/1.1\r\n" + OwnHeaders(server_->Port()) + "Content-Length: 25000\r\n\r\n" + file);
  }
}

TEST_F(SimpleHTTPClientTest, APutOfAMissingFileStartsAndFailsWithReadFailed) {
  HttpOutcome o;
  ASSERT_EQ(SimpleHTTPClient_PUT("http://127.0.0.1:1/up", "missing.dat", 0, Record, &o), 0);
  ASSERT_TRUE(Wait(o));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.code, 4);
}

// ---- the parsers on their own ------------------------------------------------------------------

int AppendSink(void* context, const uint8_t* data, uint32_t length) {
  ((std::string*)context)->append((const char*)data, length);
  return 0;
}

TEST(SimpleHTTPClientChunkDecoder, AChunkedBodySplitAtAnyTwoPositionsDecodesTheSame) {
  const std::string body = "5\r\nhello\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  for (size_t i = 0; i <= body.size(); ++i) {
    for (size_t j = i; j <= body.size(); ++j) {
      SimpleHTTPClient_ChunkDecoder d;
      SimpleHTTPClient_ChunkDecoder_Reset(&d);
      std::string out;
      int rc = 0;
      for (auto [from, to] : {std::pair{(size_t)0, i}, std::pair{i, j}, std::pair{j, body.size()}}) {
        if (rc != 0) break;
        uint32_t used = 0;
        rc = SimpleHTTPClient_ChunkDecoder_Feed(&d, (const uint8_t*)body.data() + from, (uint32_t)(to - from), &used,
                                                AppendSink, &out);
      }
      ASSERT_EQ(rc, 1) << i << "," << j;
      ASSERT_EQ(out, "helloabcdefghijklmnopqrstuvwxyz") << i << "," << j;
    }
  }
}

TEST(SimpleHTTPClientChunkDecoder, MalformedSizeLinesAreErrors) {
  const std::string bodies[] = {"\r\n", "\n", "g\r\n", "5 x\r\n", "5\r\r\n", std::string(2000, '1')};
  for (const std::string& b : bodies) {
    SimpleHTTPClient_ChunkDecoder d;
    SimpleHTTPClient_ChunkDecoder_Reset(&d);
    std::string out;
    EXPECT_EQ(SimpleHTTPClient_ChunkDecoder_Feed(&d, (const uint8_t*)b.data(), (uint32_t)b.size(), nullptr, AppendSink, &out), -1)
        << b;
  }
}

TEST(SimpleHTTPClientStatusTable, TheKnownCodesAndTheirTexts) {
  EXPECT_TRUE(SimpleHTTPClient_HTTPStatusValidateCode(200));
  EXPECT_TRUE(SimpleHTTPClient_HTTPStatusValidateCode(511));
  EXPECT_FALSE(SimpleHTTPClient_HTTPStatusValidateCode(299));
  EXPECT_FALSE(SimpleHTTPClient_HTTPStatusValidateCode(1));
  EXPECT_STREQ(SimpleHTTPClient_CodeText(413), "Payload Too Large");
  EXPECT_STREQ(SimpleHTTPClient_CodeText(418), "I'm a teapot");
  EXPECT_STREQ(SimpleHTTPClient_CodeText(11), "Failed on save");
  EXPECT_STREQ(SimpleHTTPClient_CodeText(8), "Unknown error");
}

// ---- schemes, user information, logs ---------------------------------------------------------

TEST_F(SimpleHTTPClientTest, OnlyHttpAndHttpsUrlsAreTaken) {
  const char* refused[] = {"gopher://127.0.0.1:70/1/x", "ftp://127.0.0.1/image.bin", "file:///etc/passwd",
                           "127.0.0.1:80/x",           "javascript:alert(1)",       "httpx://127.0.0.1/x",
                           "http:/127.0.0.1/x",        "ws://127.0.0.1/socket"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(url, &o);
    EXPECT_EQ(SimpleHTTPClient_GET(&config), -2);
    snprintf(config.localPath, sizeof(config.localPath), "%s", "image.bin");
    EXPECT_EQ(SimpleHTTPClient_DOWNLOAD(&config), -2);
    EXPECT_EQ(SimpleHTTPClient_POST(&config, (const uint8_t*)"x", 1), -2);
    SimpleHTTPClient_Config_Dispose(&config);
    ASSERT_TRUE(WriteTestFile("up.dat", "x"));
    EXPECT_EQ(SimpleHTTPClient_PUT(url, "up.dat", 0, Record, &o), -2);
    EXPECT_EQ(SimpleHTTPClient_UPLOAD(url, "up.dat", 0, Record, &o), -2);
    EXPECT_FALSE(SimpleHTTPClient_SchemeAllowed(url));
    Rounds(3);
    EXPECT_EQ(o.calls, 0);
    EXPECT_FALSE(File_Exist("image.bin.part"));
  }
  // The scheme in any letter case is still http.
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, true, false});
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config("HTTP://127.0.0.1:" + std::to_string(server_->Port()) + "/x", &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(Wait(o));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.body, "ok");
}

TEST_F(SimpleHTTPClientTest, UserInformationIsSentAsBasicAuthorizationAndNeverLogged) {
  struct {
    const char* name;
    std::string userinfo;
    std::string authorization;
  } cases[] = {
      {"user_and_password", "user:secret@", "Basic dXNlcjpzZWNyZXQ="},
      {"percent_escapes", "us%40er:p%3Ass@", "Basic dXNAZXI6cDpzcw=="},  // "us@er" and "p:ss"
      {"user_alone", "user@", "Basic dXNlcjo="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    server_->Play({{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope"}, true, false});
    std::string port = std::to_string(server_->Port());
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config("http://" + c.userinfo + "127.0.0.1:" + port + "/data?key=k1", &o);
    CaptureStdout();
    ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
    ASSERT_TRUE(Wait(o));
    std::string log = CapturedStdout();
    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(server_->Requests()[0],
              "GET /data?key=k1 HTTP/1.1\r\n" + OwnHeaders(server_->Port()) + "Authorization: " + c.authorization +
                  "\r\n\r\n");
    EXPECT_EQ(o.code, 401);
    // The request line and the error line name the URL without user information and query.
    EXPECT_NE(log.find("SimpleHTTPClient_GET(http://127.0.0.1:" + port + "/data)"), std::string::npos) << log;
    EXPECT_NE(log.find("Error occurred: 401 (Unauthorized)"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("p%3Ass"), std::string::npos) << log;
    EXPECT_EQ(log.find("@"), std::string::npos) << log;
    EXPECT_EQ(log.find("k1"), std::string::npos) << log;
  }
}

TEST_F(SimpleHTTPClientTest, APostCarriesTheUrlsCredentialsUnlessItHasItsOwn) {
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true, false});
  std::string base = "http://user:secret@127.0.0.1:" + std::to_string(server_->Port()) + "/hook";
  // A POST of "{}" with the caller's own header (none for an empty name); its request as sent.
  auto post = [&](const char* name, const char* value) {
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(base, &o);
    if (name[0]) {
      EXPECT_EQ(SimpleHTTPClient_Config_AddHeader(&config, name, value), 0);
    }
    EXPECT_EQ(SimpleHTTPClient_POST(&config, (const uint8_t*)"{}", 2), 0);
    EXPECT_TRUE(Wait(o));
    SimpleHTTPClient_Config_Dispose(&config);
    return server_->Requests().empty() ? std::string() : server_->Requests().back();
  };
  EXPECT_EQ(post("", ""), "POST /hook HTTP/1.1\r\n" + OwnHeaders(server_->Port()) +
                              "Content-Length: 2\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n{}");
  EXPECT_EQ(post("Authorization", "Bearer t"),
            "POST /hook HTTP/1.1\r\nAuthorization: Bearer t\r\n" + OwnHeaders(server_->Port()) + "Content-Length: 2\r\n\r\n{}");
  std::string agent = post("user-agent", "Caller/1");
  EXPECT_NE(agent.find("\r\nuser-agent: Caller/1\r\n"), std::string::npos) << agent;
  EXPECT_EQ(agent.find("VexaController"), std::string::npos) << "the caller's own User-Agent only";
  EXPECT_EQ(server_->Requests().size(), 3u);
}

TEST(SimpleHTTPClientUrls, TheLoggableUrlHasNoUserInformationAndNoQuery) {
  struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host/a?key=1", "http://host/a"},
      {"https://u:p@ss@host:8443/a#frag", "https://host:8443/a"},
      {"http://u:pa?ss@host/x", "http://host/x"},  // an unescaped '?' in the password hides nothing
      {"http://host/a@b", "http://host/a@b"},
      {"http://host", "http://host"},
      {"not a url?x", "not a url"},
  };
  for (auto& c : cases) {
    char out[256];
    SimpleHTTPClient_LoggableUrl(c.url, out, sizeof(out));
    EXPECT_STREQ(out, c.shown) << c.url;
  }
  char small[8];
  SimpleHTTPClient_LoggableUrl("http://user:secret@host/abcdef", small, sizeof(small));
  EXPECT_STREQ(small, "http://");
}

// ---- deadlines ---------------------------------------------------------------------------------

const std::string kSlowAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'z');

TEST_F(SimpleHTTPClientTest, ATricklingServerEndsAtTheDeadline) {
  ASSERT_TRUE(server_->StartPlain());
  HttpScript trickle{EveryByte(kSlowAnswer), false, false};
  trickle.paceMs = 5000;  // one byte every 5 s of driven time: never idle for the 10 s time-out
  server_->Play(trickle);
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config(Url(), &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  uint64_t start = FakeClock::Monotonic();
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  EXPECT_FALSE(AdvanceUntil([&] { return o.calls > 0; }, 5000, 5)) << "25 s: bytes still come, the request goes on";
  // While it waits, its next turn is due at the deadline when that comes before the time-out.
  const StateMachineTask* task = nullptr;
  for (LinkedListNode* n = g_StateMachineWorker.tasks.first; n; n = n->next)
    if (strncmp(((StateMachineTask*)n->item)->name, "SimpleHTTPClient", 16) == 0) task = (StateMachineTask*)n->item;
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->runBy, start + 30000);
  FakeClock::Advance(4999);
  Rounds(8);
  EXPECT_EQ(o.calls, 0);
  FakeClock::Advance(1);
  Rounds(3);
  ASSERT_EQ(o.calls, 1);
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_DEADLINE);
  EXPECT_EQ(o.text, "Deadline passed");
  EXPECT_EQ(FakeClock::Monotonic() - start, 30000u);
}

TEST_F(SimpleHTTPClientTest, TheCallersDeadlineCountsOverConnectHeadersAndBody) {
  ASSERT_TRUE(server_->StartPlain());
  HttpScript trickle{{"HTTP/1.1 200 OK\r\n", "Content-Length: 4\r\n\r\n", "ab", "cd"}, false, false};
  trickle.paceMs = 3000;
  server_->Play(trickle);
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config(Url(), &o);
  config.deadlineMs = 10000;
  config.timeout = 60000;
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  EXPECT_FALSE(AdvanceUntil([&] { return o.calls > 0; }, 3000, 3));
  EXPECT_TRUE(AdvanceUntil([&] { return o.calls > 0; }, 1000, 1)) << "10 s after the start";
  EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_DEADLINE);

  // A deadline long enough lets the same trickle finish.
  NewServer();
  ASSERT_TRUE(server_->StartPlain());
  server_->Play(trickle);
  HttpOutcome slow;
  config = Config(Url(), &slow);
  config.deadlineMs = 600000;
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  EXPECT_TRUE(AdvanceUntil([&] { return slow.calls > 0; }, 3000, 6));
  EXPECT_EQ(slow.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(slow.body, "abcd");
}

// ---- redirects ---------------------------------------------------------------------------------

TEST(SimpleHTTPClientUrls, LocationsResolveAgainstTheAskedUrl) {
  // RFC 3986, 5.4.1, with an http base, and the forms servers send.
  const char* base = "http://a/b/c/d;p?q";
  struct {
    const char* location;
    const char* target;
  } cases[] = {
      {"g", "http://a/b/c/g"},           {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},         {"/g", "http://a/g"},
      {"//g", "http://g/"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},       {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},         {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},        {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},           {"..", "http://a/b/"},
      {"../", "http://a/b/"},            {"../g", "http://a/b/g"},
      {"../..", "http://a/"},            {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},           {"g.", "http://a/b/c/g."},
      {"g/../h", "http://a/b/c/h"},      {"https://cdn.test/x/../f.bin?sig=1", "https://cdn.test/f.bin?sig=1"},
      {"HTTP://Other:81/p", "HTTP://Other:81/p"},
      {"https://u:p@cdn.test/f", "https://cdn.test/f"},  // credentials of a Location are never taken
  };
  for (auto& c : cases) {
    char out[SIMPLEHTTPCLIENT_URL_CAPACITY];
    ASSERT_EQ(SimpleHTTPClient_ResolveLocation(base, c.location, out, sizeof(out)), 0) << c.location;
    EXPECT_STREQ(out, c.target) << c.location;
  }
  char out[SIMPLEHTTPCLIENT_URL_CAPACITY];
  EXPECT_EQ(SimpleHTTPClient_ResolveLocation("http://host:8080", "f.bin", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "http://host:8080/f.bin");
  EXPECT_EQ(SimpleHTTPClient_ResolveLocation("http://user:pw@host/a/b", "c", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "http://host/a/c");
  char small[12];
  EXPECT_EQ(SimpleHTTPClient_ResolveLocation(base, "/a-much-longer-path", small, sizeof(small)), -1);
  EXPECT_EQ(SimpleHTTPClient_ResolveLocation("relative/base", "g", out, sizeof(out)), -1);
}

std::string Redirect(int code, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(code) + " " + SimpleHTTPClient_CodeText(code) + "\r\nLocation: " + location +
         "\r\nContent-Length: 9\r\n\r\nredirect!";
}

TEST_F(SimpleHTTPClientTest, AGetFollowsRedirectsToAnotherServerWithoutTheCredentials) {
  ScriptedHttpServer other;
  ASSERT_TRUE(other.StartPlain());
  other.Play({{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived"}, true, false});
  ASSERT_TRUE(server_->StartPlain());
  std::string target = "http://127.0.0.1:" + std::to_string(other.Port()) + "/final?t=1";
  server_->Play({{Redirect(302, target)}, false, false});  // the first server keeps its connection
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config("http://user:secret@127.0.0.1:" + std::to_string(server_->Port()) + "/start", &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(RunUntil([&] {
    other.Pump();
    return o.calls > 0;
  }));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.code, 200);
  EXPECT_EQ(o.body, "arrived");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0], "GET /final?t=1 HTTP/1.1\r\n" + OwnHeaders(other.Port()) + "\r\n")
      << "no credentials for another origin";
}

TEST_F(SimpleHTTPClientTest, EachRedirectStatusIsFollowedOnTheSameOriginWithTheCredentials) {
  ASSERT_TRUE(server_->StartPlain());
  server_->PlayEach({{{Redirect(301, "/two")}, true, false},
                     {{Redirect(302, "three")}, true, false},
                     {{Redirect(303, "/dir/four")}, true, false},
                     {{Redirect(307, "five?x=1")}, true, false},
                     {{Redirect(308, "http://127.0.0.1:" + std::to_string(server_->Port()) + "/six")}, true, false},
                     {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndone\r\n0\r\n\r\n"}, true, false}});
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config("http://user:secret@127.0.0.1:" + std::to_string(server_->Port()) + "/one", &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(Wait(o));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.body, "done");
  const char* paths[] = {"/one", "/two", "/three", "/dir/four", "/dir/five?x=1", "/six"};
  ASSERT_EQ(server_->Requests().size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(server_->Requests()[i], std::string("GET ") + paths[i] +
                                          " HTTP/1.1\r\n" + OwnHeaders(server_->Port()) +
                                          "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
}

TEST_F(SimpleHTTPClientTest, RedirectsThatAreNotFollowed) {
  std::string self = "http://127.0.0.1:";
  struct {
    const char* name;
    std::vector<HttpScript> scripts;
    bool post;
    int32_t code;
  } cases[] = {
      {"six_in_a_row", {{{Redirect(302, "/again")}, true, false}}, false, SIMPLEHTTPCLIENT_CODE_TOO_MANY_REDIRECTS},
      {"to_another_scheme", {{{Redirect(301, "ftp://127.0.0.1/f")}, true, false}}, false, SIMPLEHTTPCLIENT_CODE_BAD_REDIRECT},
      {"to_a_port_that_is_none", {{{Redirect(301, "http://127.0.0.1:99999/f")}, true, false}}, false,
       SIMPLEHTTPCLIENT_CODE_BAD_REDIRECT},
      {"without_a_location", {{{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, true, false}}, false, 302},
      {"of_a_post", {{{Redirect(307, "/elsewhere")}, true, false}}, true, 307},
      {"not_modified", {{{"HTTP/1.1 304 Not Modified\r\nLocation: /x\r\n\r\n"}, true, false}}, false, 304},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    server_->PlayEach(c.scripts);
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(Url("start"), &o);
    ASSERT_EQ(c.post ? SimpleHTTPClient_POST(&config, (const uint8_t*)"x", 1) : SimpleHTTPClient_GET(&config), 0);
    ASSERT_TRUE(Wait(o));
    SimpleHTTPClient_Config_Dispose(&config);
    EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
    EXPECT_EQ(o.code, c.code);
    if (c.code == SIMPLEHTTPCLIENT_CODE_TOO_MANY_REDIRECTS) {
      EXPECT_EQ(server_->Requests().size(), 6u) << "5 followed";
    }
  }
}

TEST_F(SimpleHTTPClientDownloadTest, ADownloadFollowsARedirectAndSavesOnlyTheFinalBody) {
  std::string body(20000, 'f');
  ASSERT_TRUE(server_->StartPlain());
  server_->PlayEach({{{Redirect(302, "/cdn/image.bin?sig=abc")}, true, false},
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + body}, true, false}});
  HttpOutcome o;
  RunDownload(&o, Url("image.bin"), "image.bin");
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ReadTestFile("image.bin"), body);
  ASSERT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(server_->Requests()[1], "GET /cdn/image.bin?sig=abc HTTP/1.1\r\n" + OwnHeaders(server_->Port()) + "\r\n");
}

// ---- body limits and free space ---------------------------------------------------------------

TEST_F(SimpleHTTPClientDownloadTest, AnEndlessBodyStopsAtTheLimitAndLeavesNoFile) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "until_close");
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    HttpScript endless{{chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n"}, true,
                       false};
    endless.endless = chunked ? "2000\r\n" + std::string(0x2000, 'e') + "\r\n" : std::string(8192, 'e');
    server_->Play(endless);
    HttpOutcome o;
    RunDownload(&o, Url("image.bin"), "image.bin", 300000);
    EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
    EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_TOO_LARGE);
    EXPECT_FALSE(o.watchedExisted) << "the part file is gone when the callback runs";
    EXPECT_FALSE(File_Exist("image.bin.part"));
    EXPECT_FALSE(File_Exist("image.bin"));
    EXPECT_LT(server_->EndlessSent(), 8u * 1024u * 1024u) << "the client stopped reading";
  }
}

TEST_F(SimpleHTTPClientDownloadTest, ALengthPastTheLimitIsRefusedBeforeAnythingIsWritten) {
  struct {
    const char* name;
    uint64_t maxBytes;
    std::string length;
  } cases[] = {
      {"the_default_file_limit", 0, "67108865"},  // 64 MiB and one byte
      {"the_callers_limit", 65536, "65537"},     // a key file
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteTestFile("image.bin", "old build"));
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: " + c.length + "\r\n\r\n" + std::string(1000, 'x')}, false, false});
    HttpOutcome o;
    RunDownload(&o, Url("image.bin"), "image.bin", c.maxBytes);
    EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_TOO_LARGE);
    EXPECT_FALSE(File_Exist("image.bin.part"));
    EXPECT_EQ(ReadTestFile("image.bin"), "old build");
  }
}

TEST_F(SimpleHTTPClientTest, AMemoryBodyHasTheCallersLimit) {
  for (bool chunked : {false, true}) {
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    server_->Play({{chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n78901\r\n0\r\n\r\n"
                            : "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n12345678901"},
                   false, false});
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(Url(), &o);
    config.maxBytes = 10;
    ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_TOO_LARGE) << chunked;
  }
}

// A file system with g_FakeFree bytes free before the download: what the part file holds is
// taken from it, as a real one would. g_MostHeld is the most the part file held when asked.
uint64_t g_FakeFree = 0;
uint64_t g_MostHeld = 0;
uint64_t FakeFree(const char*) {
  uint64_t used = File_Exist("image.bin.part") ? File_Size("image.bin.part") : 0;
  g_MostHeld = std::max(g_MostHeld, used);
  return used < g_FakeFree ? g_FakeFree - used : 0;
}

TEST_F(SimpleHTTPClientDownloadTest, ADownloadNeverEatsIntoTheFreeSpaceReserve) {
  SimpleHTTPClient_SetFreeSpaceProbe(FakeFree);
  struct {
    const char* name;
    uint64_t free;
    std::string head;
    bool endless;
  } cases[] = {
      {"endless_body_near_a_full_disk", SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE + 100000, "HTTP/1.1 200 OK\r\n\r\n", true},
      {"length_past_the_room", SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE + 100000, "HTTP/1.1 200 OK\r\nContent-Length: 100001\r\n\r\n",
       false},
      {"no_room_at_all", SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE - 1, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_FakeFree = c.free;
    g_MostHeld = 0;
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    HttpScript script{{c.head}, true, false};
    if (c.endless) script.endless = std::string(4096, 'e');
    server_->Play(script);
    HttpOutcome o;
    RunDownload(&o, Url("image.bin"), "image.bin");
    EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_NO_SPACE);
    // Stopped in time, not only in the end: the part file never took the reserve's bytes.
    EXPECT_LE(g_MostHeld, c.free > SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE ? c.free - SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE : 0);
    EXPECT_FALSE(o.watchedExisted);
    EXPECT_FALSE(File_Exist("image.bin"));
  }
  // A length that fits the room is saved.
  g_FakeFree = SIMPLEHTTPCLIENT_FREE_SPACE_RESERVE + 100000;
  NewServer();
  HttpOutcome o = Download({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'k')});
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(File_Size("image.bin"), 100000u);
}

TEST_F(SimpleHTTPClientDownloadTest, ACutDownloadRemovesItsPartFileAtOnce) {
  struct {
    const char* name;
    std::vector<std::string> segments;
  } cases[] = {
      {"cut_inside_the_length", {"HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n\r\n", std::string(200000, 'c')}},
      {"cut_inside_a_chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n", std::string(30000, 'c')}},
      {"cut_before_the_last_chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    server_->Play({c.segments, true, false});
    HttpOutcome o;
    RunDownload(&o, Url("image.bin"), "image.bin");
    EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_READ_FAILED);
    EXPECT_FALSE(o.watchedExisted);
    EXPECT_FALSE(File_Exist("image.bin.part"));
    EXPECT_FALSE(File_Exist("image.bin"));
  }
}

TEST_F(SimpleHTTPClientDownloadTest, ADownloadThatTricklesPastItsDeadlineLeavesNoPartFile) {
  ASSERT_TRUE(server_->StartPlain());
  HttpScript trickle{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "a", "b", "c", "d", "e", "f", "g", "h"}, false,
                     false};
  trickle.paceMs = 4000;
  server_->Play(trickle);
  HttpOutcome o;
  o.watchedFile = "image.bin.part";
  SimpleHTTPClient_Config config = Config(Url("image.bin"), &o);
  snprintf(config.localPath, sizeof(config.localPath), "%s", "image.bin");
  config.deadlineMs = 20000;
  ASSERT_EQ(SimpleHTTPClient_DOWNLOAD(&config), 0);
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  ASSERT_TRUE(AdvanceUntil([&] { return File_Exist("image.bin.part") != 0; }, 4000, 3)) << "the download began";
  ASSERT_TRUE(AdvanceUntil([&] { return o.calls > 0; }, 4000, 5));
  EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_DEADLINE);
  EXPECT_FALSE(o.watchedExisted);
  EXPECT_FALSE(File_Exist("image.bin.part"));
}

// ---- the file's syncs ------------------------------------------------------------------------

// The sync thread's call, replaced: it fails the data syncs or the full ones, or holds a full
// sync until the test lets it go.
struct SyncStandIn {
  enum Mode { Real, FailData, FailFull, HoldFull } mode = Real;
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;      // a full sync waits to be let go
  bool released = false;
  bool gaveUp = false;    // nobody let it go: the loop waited for the thread
  static SyncStandIn* current;

  SyncStandIn() {
    current = this;
    FileSync_SetSync(Sync);
  }
  ~SyncStandIn() {
    Release();
    FileSync_SetSync(nullptr);
  }
  static int Sync(int fd, bool dataOnly) {
    SyncStandIn& s = *current;
    if (s.mode == (dataOnly ? FailData : FailFull)) return -1;
    if (s.mode == HoldFull && !dataOnly) {
      std::unique_lock<std::mutex> hold(s.lock);
      s.held = true;
      s.changed.notify_all();
      if (!s.changed.wait_for(hold, std::chrono::seconds(20), [&] { return s.released; })) s.gaveUp = true;
    }
    return dataOnly ? fdatasync(fd) : fsync(fd);
  }
  bool Held() {
    std::lock_guard<std::mutex> hold(lock);
    return held;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    changed.notify_all();
  }
};
SyncStandIn* SyncStandIn::current = nullptr;

// Whether a descriptor of the process is open on a file whose name holds part.
bool DescriptorOpenOn(const std::string& part) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    char target[1024];
    ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof(target) - 1);
    if (n > 0 && std::string(target, (size_t)n).find(part) != std::string::npos) found = true;
  }
  closedir(dir);
  return found;
}

TEST_F(SimpleHTTPClientDownloadTest, AFailedSyncFailsTheDownloadAndKeepsTheOldFile) {
  // Past a few write-outs, so that data syncs run while the body is written.
  const std::string body(3u * SIMPLEHTTPCLIENT_WRITE_OUT_EVERY + 10, 's');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  struct {
    const char* name;
    SyncStandIn::Mode mode;
  } cases[] = {{"a_data_sync_while_it_is_written", SyncStandIn::FailData}, {"the_final_sync", SyncStandIn::FailFull}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncStandIn syncs;
    syncs.mode = c.mode;
    ASSERT_TRUE(WriteTestFile("image.bin", "old build"));
    NewServer();
    HttpOutcome o = Download({head, body});
    EXPECT_EQ(o.event, SimpleHTTPClient_Event_Error);
    EXPECT_EQ(o.code, SIMPLEHTTPCLIENT_CODE_FAILED_ON_SAVE);
    EXPECT_TRUE(ReadTestFile("image.bin") == "old build") << "the old file is kept";
    EXPECT_FALSE(File_Exist("image.bin.part"));
  }
}

// While the final sync runs the download is neither renamed into place nor reported; cancelled
// then, it removes its part file at once and lets go of the file once the sync ended, without
// the loop waiting for the sync.
TEST_F(SimpleHTTPClientDownloadTest, NothingEndsADownloadWhileItsFinalSyncRuns) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    SyncStandIn syncs;
    syncs.mode = SyncStandIn::HoldFull;
    ASSERT_TRUE(WriteTestFile("image.bin", "old build"));
    NewServer();
    ASSERT_TRUE(server_->StartPlain());
    server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnew build"}, true, false});
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(Url("image.bin"), &o);
    snprintf(config.localPath, sizeof(config.localPath), "%s", "image.bin");
    SimpleHTTPClient* client = nullptr;
    ASSERT_EQ(SimpleHTTPClient_StartDownload(&config, &client), 0);
    ASSERT_TRUE(RunUntil([&] { return syncs.Held(); }));
    Rounds(8);
    EXPECT_EQ(o.calls, 0);
    EXPECT_EQ(ReadTestFile("image.bin"), "old build");
    if (cancel) {
      SimpleHTTPClient_Cancel(client);
      Rounds(8);
      EXPECT_FALSE(File_Exist("image.bin.part"));
    }
    syncs.Release();
    if (cancel) {
      EXPECT_TRUE(RunUntil([&] { return !DescriptorOpenOn("image.bin.part"); }));
      EXPECT_EQ(o.calls, 0);
      EXPECT_EQ(ReadTestFile("image.bin"), "old build");
    } else {
      ASSERT_TRUE(Wait(o));
      EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
      EXPECT_EQ(ReadTestFile("image.bin"), "new build");
    }
    Rounds(4);
    EXPECT_FALSE(syncs.gaveUp);
    EXPECT_FALSE(File_Exist("image.bin.part"));
  }
}

}  // namespace
