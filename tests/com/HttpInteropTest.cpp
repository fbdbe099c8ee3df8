// The HTTP clients against a real server: nginx (nginx-light with its echo module, installed
// by script/bootstrap --test), plain and over TLS, for the forms that failed with real peers: chunked
// replies, many header lines on a kept connection, credentials in the URL, redirects, an https
// server reached by its address, an upload that keeps the socket full, and the headers each
// client sends (Host with its port, User-Agent, the identity coding) as nginx sees them.
#include <gtest/gtest.h>

#include <poll.h>
#include <string>

#include "Libs/File.h"
#include "com/SimpleHTTPClient.h"
#include "com/wHTTPClient.h"
#include "core/VexaCore.h"
#include "tests/support/Capture.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestFiles.h"

namespace {

std::string ManyHeaders(int n) {
  std::string h;
  for (int i = 0; i < n; ++i) h += "    add_header X-Header-" + std::to_string(i) + " v" + std::to_string(i) + ";\n";
  return h;
}

class HttpInteropTest : public HttpClientHarness {
 protected:
  void SetUp() override {
    HttpClientHarness::SetUp();
    ASSERT_TRUE(NginxPeer::Installed()) << "nginx-light is missing: script/bootstrap --test installs it";
    ASSERT_TRUE(TestCA::Make());
    TLSClient_SetDefaultCABundle(TestCA::Path("ca.pem").c_str());
    ASSERT_TRUE(nginx_.WriteFile("www/private/data.txt", "secret place"));
    ASSERT_TRUE(nginx_.WriteFile("htpasswd", "user:{PLAIN}s3cr%t\n"));
    image_ = std::string(50000, 'i') + "end";
    ASSERT_TRUE(nginx_.WriteFile("www/files/image.bin", image_));
    ASSERT_TRUE(nginx_.WriteFile("www/up/.keep", ""));
    text_ = std::string(4000, 't');
    ASSERT_TRUE(nginx_.WriteFile("www/text.txt", text_));
    std::string servers =
        "  server {\n"
        "    listen 127.0.0.1:@PORT@;\n"
        "    root @DIR@/www;\n"
        "    location = /chunked { echo \"hello\"; echo_flush; echo \"world\"; }\n"
        "    location = /many {\n" + ManyHeaders(40) + "    return 200 \"abc\";\n  }\n"
        "    location /private/ { auth_basic \"vexa\"; auth_basic_user_file @DIR@/htpasswd; }\n"
        "    location = /r0 { return 301 /r1; }\n"
        "    location = /r1 { return 301 /r2; }\n"
        "    location = /r2 { return 302 /r3; }\n"
        "    location = /r3 { return 303 /r4; }\n"
        "    location = /r4 { return 307 /r5; }\n"
        "    location = /r5 { return 308 /final; }\n"
        "    location = /final { return 200 \"arrived\"; }\n"
        "    location = /relative { absolute_redirect off; return 302 /final; }\n"
        "    location = /loop { return 302 /loop; }\n"
        "    location = /dl { return 302 /files/image.bin; }\n"
        "    location /up/ { dav_methods PUT; client_max_body_size 16m; }\n"
        "    location = /headers { echo \"$http_host|$http_user_agent|$http_accept_encoding\"; }\n"
        "    location = /text.txt { gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
        "    location = /coded { add_header Content-Encoding gzip; return 200 \"xyz\"; }\n"
        "  }\n"
        "  server {\n"
        "    listen 127.0.0.1:@TLSPORT@ ssl;\n"
        "    ssl_certificate " + TestCA::Path("ip.pem") + ";\n"
        "    ssl_certificate_key " + TestCA::Path("ip.key") + ";\n"
        "    location = /final { return 200 \"secure\"; }\n"
        "    location = /up { return 302 /final; }\n"
        "    location = /down { return 301 http://127.0.0.1:@PORT@/final; }\n"
        "  }\n";
    ASSERT_TRUE(nginx_.Start(servers)) << nginx_.Log();
  }

  std::string Plain(const std::string& path, const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(nginx_.Port()) + path;
  }
  std::string Secure(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(nginx_.TlsPort()) + path;
  }

  // A GET that runs without the driven clock moving: nothing may wait for a time-out.
  HttpOutcome Get(const std::string& url) {
    HttpOutcome o;
    SimpleHTTPClient_Config config = Config(url, &o);
    EXPECT_EQ(SimpleHTTPClient_GET(&config), 0);
    EXPECT_TRUE(Wait(o)) << nginx_.Log();
    return o;
  }

  static std::string HeaderOf(const HttpOutcome& o, const std::string& name) {
    for (auto& h : o.headers)
      if (h.first == name) return h.second;
    return "";
  }

  NginxPeer nginx_;
  std::string image_;
  std::string text_;
};

TEST_F(HttpInteropTest, AChunkedReplyIsDecoded) {
  HttpOutcome o = Get(Plain("/chunked"));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(HeaderOf(o, "transfer-encoding"), "chunked");
  EXPECT_EQ(o.body, "hello\nworld\n");

  HttpOutcome d;
  RunDownload(&d, Plain("/chunked"), "echo.txt");
  EXPECT_EQ(d.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ReadTestFile("echo.txt"), "hello\nworld\n");
}

TEST_F(HttpInteropTest, TheBookingClientDecodesAChunkedReply) {
  wHTTPClient* client = nullptr;
  ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", nginx_.Port(), &client), 0);
  struct Seen {
    int status = 0;
    std::string body;
    bool ended = false;
  } seen;
  auto callback = [](wHTTPClient* c, wHTTPClient_STATUS event, void* user) {
    auto* s = (Seen*)user;
    if (event == wHTTPClient_STATUS_RESPONSE) {
      s->status = c->status;
      s->body.assign(c->response.str, c->response.length);
    }
    if (event == wHTTPClient_STATUS_RESPONSE || event == wHTTPClient_STATUS_FAILED) s->ended = true;
    return 0;
  };
  ASSERT_EQ(wHTTPClient_GET(client, "/chunked", callback, 20, &seen), 0);
  ASSERT_TRUE(RunUntil([&] { return seen.ended; }));
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, "hello\nworld\n");
  wHTTPClient_Dispose(client);
  Rounds(2);
}

TEST_F(HttpInteropTest, FortyHeaderLinesOnAKeptConnectionEndByTheLength) {
  HttpOutcome o = Get(Plain("/many"));  // nginx keeps the connection: only the length ends the body
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.body, "abc");
  EXPECT_GE(o.headerCount, 44u);
  EXPECT_EQ(HeaderOf(o, "x-header-39"), "v39");
  EXPECT_EQ(HeaderOf(o, "content-length"), "3");
}

TEST_F(HttpInteropTest, CredentialsInTheUrlOpenABasicAuthArea) {
  CaptureStdout();
  HttpOutcome with = Get(Plain("/private/data.txt", "user:s3cr%25t@"));
  HttpOutcome wrong = Get(Plain("/private/data.txt", "user:guess@"));
  HttpOutcome without = Get(Plain("/private/data.txt"));
  std::string log = CapturedStdout();
  EXPECT_EQ(with.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(with.body, "secret place");
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(without.code, 401);
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
  EXPECT_NE(log.find("SimpleHTTPClient_GET(" + Plain("/private/data.txt") + ")"), std::string::npos) << log;
}

TEST_F(HttpInteropTest, RedirectsAreFollowedUpToFive) {
  HttpOutcome five = Get(Plain("/r1"));  // 301, 302, 303, 307, 308
  EXPECT_EQ(five.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(five.body, "arrived");
  EXPECT_EQ(Get(Plain("/relative")).body, "arrived");
  EXPECT_EQ(Get(Plain("/r0")).code, SIMPLEHTTPCLIENT_CODE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(Get(Plain("/loop")).code, SIMPLEHTTPCLIENT_CODE_TOO_MANY_REDIRECTS);

  HttpOutcome d;
  RunDownload(&d, Plain("/dl"), "image.bin", 65536);
  EXPECT_EQ(d.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(ReadTestFile("image.bin"), image_);
}

TEST_F(HttpInteropTest, AnHttpsServerIsReachedByItsAddressAndNeverLeftForHttp) {
  HttpOutcome up = Get(Secure("/up"));
  EXPECT_EQ(up.event, SimpleHTTPClient_Event_Done) << up.detail;
  EXPECT_EQ(up.body, "secure");
  HttpOutcome down = Get(Secure("/down"));
  EXPECT_EQ(down.code, SIMPLEHTTPCLIENT_CODE_BAD_REDIRECT);
  EXPECT_NE(down.detail.find("from https to http"), std::string::npos) << down.detail;
}

TEST_F(HttpInteropTest, EachClientNamesHostWithItsPortAndAsksForTheIdentityCoding) {
  std::string port = std::to_string(nginx_.Port());
  HttpOutcome o = Get(Plain("/headers"));
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(o.body, "127.0.0.1:" + port + "|VexaController/" + std::to_string(VEXACORE_VERSION_MAJOR) + "." +
                        std::to_string(VEXACORE_VERSION_MINOR) + "." + std::to_string(VEXACORE_VERSION_PATCH) +
                        "|identity\n");

  wHTTPClient* client = nullptr;
  ASSERT_EQ(wHTTPClient_Initialize("127.0.0.1", nginx_.Port(), &client), 0);
  std::string body;
  bool ended = false;
  struct Seen {
    std::string* body;
    bool* ended;
  } seen{&body, &ended};
  auto callback = [](wHTTPClient* c, wHTTPClient_STATUS event, void* user) {
    auto* s = (Seen*)user;
    if (event == wHTTPClient_STATUS_RESPONSE) s->body->assign(c->response.str, c->response.length);
    if (event == wHTTPClient_STATUS_RESPONSE || event == wHTTPClient_STATUS_FAILED) *s->ended = true;
    return 0;
  };
  ASSERT_EQ(wHTTPClient_GET(client, "/headers", callback, 20, &seen), 0);
  ASSERT_TRUE(RunUntil([&] { return ended; }));
  EXPECT_EQ(body, "127.0.0.1:" + port + "|KAVR wHTTPClient|identity\n");
  wHTTPClient_Dispose(client);
  Rounds(2);

  // A server that compresses for those who ask sends this client the text as it is; one that
  // codes the body unasked fails the request.
  HttpOutcome text = Get(Plain("/text.txt"));
  EXPECT_EQ(text.event, SimpleHTTPClient_Event_Done);
  EXPECT_EQ(HeaderOf(text, "content-encoding"), "");
  EXPECT_EQ(text.body, text_);
  HttpOutcome coded = Get(Plain("/coded"));
  EXPECT_EQ(coded.event, SimpleHTTPClient_Event_Error);
  EXPECT_EQ(coded.code, SIMPLEHTTPCLIENT_CODE_CONTENT_CODING);
}

// The wait of the worker as the controller has it (a real poll), cut to a few seconds so that a
// fault ends the test soon; it notes every long wait that ended with nothing ready.
int g_idleLongWaits = 0;
int NotingWait(struct pollfd* fds, uint32_t count, int timeoutMs) {
  int limit = timeoutMs < 3000 ? timeoutMs : 3000;
  int n = poll(fds, count, limit);
  if (n == 0 && timeoutMs >= 500) g_idleLongWaits++;
  return n;
}

TEST_F(HttpInteropTest, AnUploadSendsWhileTheSocketTakesBytesAndWaitsOnlyForRoom) {
  // A megabyte does not fit the socket at once: the client must wait for room, never sleep
  // with bytes left to send.
  std::string file(1000u * 1000u, 'u');
  for (size_t i = 0; i < file.size(); i += 997) file[i] = (char)('a' + i % 26);
  ASSERT_TRUE(WriteTestFile("upload.bin", file));
  g_idleLongWaits = 0;
  StateMachineWorker_SetWait(NotingWait);
  HttpOutcome o;
  ASSERT_EQ(SimpleHTTPClient_PUT(Plain("/up/file.bin").c_str(), "upload.bin", 0, Record, &o), 0);
  for (int i = 0; i < 100000 && o.calls == 0 && g_idleLongWaits == 0; ++i) {
    uint64_t now = FakeClock::Monotonic();
    StateMachineWorker_Work(&now);
  }
  StateMachineWorker_SetSleep(NoSleep);  // the harness's own
  EXPECT_EQ(g_idleLongWaits, 0) << "the upload slept with nothing to wait for";
  EXPECT_EQ(o.event, SimpleHTTPClient_Event_Done) << o.code << " " << nginx_.Log();
  EXPECT_EQ(o.code, 201);
  EXPECT_EQ(ReadTestFile(nginx_.Dir() + "/www/up/file.bin"), file);
}

}  // namespace
