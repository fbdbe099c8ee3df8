#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/File.h"
#include "Libs/MD5.h"
#include "com/SimpleHTTPClient.h"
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
      {"forty_headers", {"HTTP/1.1 200 OK\r\n" + ManyHeaders(40) + "Content-Length: 3\r\n\r\nabc"}, true,
       SimpleHTTPClient_Event_Done, 200, "abc"},  // Content-Length is the 41st header: read until the close
      {"header_names_in_any_case", {"HTTP/1.1 200 OK\r\ncONTENT-lENGTH: 3\r\n\r\nabc"}, false, SimpleHTTPClient_Event_Done, 200, "abc"},
      {"transfer_encoding_in_capitals", {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, false,
       SimpleHTTPClient_Event_Done, 200, "abc"},
      {"no_reason_phrase", {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"}, false, SimpleHTTPClient_Event_Error, 7, ""},
      {"empty_reason_phrase", {"HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok"}, false, SimpleHTTPClient_Event_Done, 200, "ok"},
      {"unknown_status_299", {"HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n"}, false, SimpleHTTPClient_Event_Error, 6, ""},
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
      {"huge_memory_body", {"HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n"}, false, SimpleHTTPClient_Event_Error, 5, ""},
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

TEST_F(SimpleHTTPClientTest, FortyHeadersKeepThirtyTwoAndTheBodyStartsAfterTheEmptyLine) {
  ASSERT_TRUE(server_->StartPlain());
  server_->Play({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + ManyHeaders(40) + "\r\nabc"}, false, false});
  HttpOutcome o;
  SimpleHTTPClient_Config config = Config(Url(), &o);
  ASSERT_EQ(SimpleHTTPClient_GET(&config), 0);
  ASSERT_TRUE(Wait(o));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.headerCount, 32u);
  EXPECT_EQ(o.body, "abc");
  EXPECT_EQ(o.text, "OK");
}

TEST_F(SimpleHTTPClientTest, TheRequestLineCarriesPathAndQueryAndTheHostAlone) {
  struct {
    std::string suffix, requestLine;
  } cases[] = {
      {"/a/b?x=1", "GET /a/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  ASSERT_TRUE(server_->StartPlain());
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
}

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
              "PUT /up?key=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 25000\r\n\r\n" + file);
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
  const std::string bodies[] = {"\r\n", "g\r\n", "5 x\r\n", "5\n", std::string(2000, '1')};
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

}  // namespace
