/*
 * Runs the CurlGlobal driver first by hand on a fake clock, then against real sockets, and checks
 * the result code that its callback delivers. A test sets a URL on a handle, starts it with a
 * time-out and an int to write to, and turns the worker until that int leaves -1. The result tells
 * done, failed and timed out apart, while curlResult on the handle keeps libcurl's own reason.
 * Time comes from the fake clock, so deadlines of many seconds pass without waiting. The global
 * driver must be initialised before a handle is made, and the fixture disposes the handle before
 * the driver.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/CurlGlobal.h"
#include "core/StateMachineWorker.h"
#include "tests/support/Capture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HttpClientHarness.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pty.h"
#include "tests/support/TestCA.h"

namespace {

// Stands in for the worker's sleep, so that a round returns at once and time moves only when a
// test advances the fake clock.
void NoSleep(uint32_t) {}

TEST(CurlGlobal, StartsIdlesWithoutTransfersAndStopsTwiceSafely) {
  FakeClock::Install();
  StateMachineWorker_Initialize();
  StateMachineWorker_SetSleep(NoSleep);
  ASSERT_EQ(CurlGlobal_Initialize(), 0);
  ASSERT_NE(g_CurlGlobal.multi, nullptr);
  ASSERT_NE(g_CurlGlobal.task, nullptr);
  // The worker takes the time through a pointer, so the test reads the clock again after each
  // advance before it runs the next round.
  uint64_t now = FakeClock::Monotonic();
  StateMachineWorker_Work(&now);
  EXPECT_EQ(g_CurlGlobal.task->suspendedUntil, STATEMACHINE_SUSPEND_FOREVER) << "nothing to drive: the task sleeps";

  // A handle that never completes (a server that accepts and stays silent) is reported as timed
  // out once its time-out passes.
  loopback::Listener silent;
  CurlGlobal_Handle* handle = CurlGlobal_NewHandle();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(CurlGlobal_SetUrl(handle, ("http://127.0.0.1:" + std::to_string(silent.Port()) + "/").c_str()), 0);
  int result = -1;
  // The callback writes through the user pointer into a local, which therefore has to outlive the
  // transfer. A lambda without captures converts to the plain function pointer that the driver
  // takes.
  ASSERT_EQ(CurlGlobal_StartHandle(handle, 100, [](void* user, int r) { *(int*)user = r; }, &result), 0);
  now = FakeClock::Monotonic();
  StateMachineWorker_Work(&now);
  // Still -1 means that the callback has not come: the clock stands at the start time, and the 100
  // ms have not begun to pass.
  EXPECT_EQ(result, -1);
  // Exactly the time-out, not one millisecond more, so the limit itself already counts as expired.
  FakeClock::Advance(100);
  now = FakeClock::Monotonic();
  StateMachineWorker_Work(&now);
  EXPECT_EQ(result, CURLGLOBAL_RESULT_TIMEOUT);

  // One without a URL cannot even start: it fails at once, and is not done.
  result = -1;
  // The same handle is used again after its time-out. Clearing the URL directly in libcurl gets
  // round CurlGlobal_SetUrl; the start still returns 0, and the failure arrives through the
  // callback in the next round.
  curl_easy_setopt(handle->easy, CURLOPT_URL, nullptr);
  ASSERT_EQ(CurlGlobal_StartHandle(handle, 100, [](void* user, int r) { *(int*)user = r; }, &result), 0);
  now = FakeClock::Monotonic();
  StateMachineWorker_Work(&now);
  EXPECT_EQ(result, CURLGLOBAL_RESULT_FAILED);
  EXPECT_EQ(handle->curlResult, (int32_t)CURLE_URL_MALFORMAT);
  // Takes the address of the pointer and leaves it null, so a stale handle cannot be used by
  // accident afterwards.
  CurlGlobal_DisposeHandle(&handle);
  EXPECT_EQ(handle, nullptr);

  CurlGlobal_Dispose();
  CurlGlobal_Dispose();
  StateMachineWorker_Dispose();
  // Takes the stub out again, because the sleep function is global and would otherwise stay in
  // place for later tests in the same process.
  StateMachineWorker_SetSleep(nullptr);
}

// Transfers against real peers: the scripted server of the tests, openssl s_server, a port
// where nothing listens.
class CurlGlobalTransferTest : public HttpClientHarness {
 protected:
  // The harness comes up before the driver and goes down after it; TearDown runs these steps in
  // reverse.
  void SetUp() override {
    HttpClientHarness::SetUp();
    ASSERT_EQ(CurlGlobal_Initialize(), 0);
    handle_ = CurlGlobal_NewHandle();
    ASSERT_NE(handle_, nullptr);
    curl_easy_setopt(handle_->easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(handle_->easy, CURLOPT_WRITEDATA, &body_);
  }
  void TearDown() override {
    CurlGlobal_DisposeHandle(&handle_);
    CurlGlobal_Dispose();
    HttpClientHarness::TearDown();
  }
  // libcurl may call this several times for one body, so the data is appended. Returning any count
  // other than the one received would make libcurl abort the transfer with a write error.
  static size_t Collect(char* data, size_t size, size_t count, void* user) {
    ((std::string*)user)->append(data, size * count);
    return size * count;
  }
  static void Ended(void* user, int result) { *(int*)user = result; }

  // Starts the handle and runs until its callback; the result, -1 when it never came.
  int Run(uint64_t timeoutMs = 60000) {
    // Reset for each run, since a result left from an earlier transfer would end the wait at once.
    result_ = -1;
    // -2 keeps a handle that did not start apart from -1, a callback that never came. Both are
    // negative and so cannot be taken for a result of the driver, which the wait below expects to
    // be 0 or more.
    if (CurlGlobal_StartHandle(handle_, timeoutMs, Ended, &result_) != 0) return -2;
    RunUntil([&] { return result_ >= 0; });
    return result_;
  }

  CurlGlobal_Handle* handle_ = nullptr;
  std::string body_;
  // Written by Ended through a pointer. It is a member so that it is still there if a wait gives
  // up while the transfer is running.
  int result_ = -1;
};

TEST_F(CurlGlobalTransferTest, ACompleteTransferIsDone) {
  ASSERT_TRUE(server_->StartPlain());
  // One chunk of 5 bytes and then the closing chunk of size 0. The body must come out as "hello",
  // without the chunk sizes and line ends.
  server_->Play({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, false, false});
  ASSERT_EQ(CurlGlobal_SetUrl(handle_, Url("x").c_str()), 0);
  EXPECT_EQ(Run(), CURLGLOBAL_RESULT_DONE);
  EXPECT_EQ(body_, "hello");
  EXPECT_EQ(handle_->curlResult, (int32_t)CURLE_OK);
}

TEST_F(CurlGlobalTransferTest, ATransferThatDidNotCompleteFailsWithItsReason) {
  // Nothing listens.
  ASSERT_EQ(CurlGlobal_SetUrl(handle_, ("http://127.0.0.1:" + std::to_string(loopback::UnusedPort()) + "/").c_str()), 0);
  // Capturing covers just the run, so that messages of failing expectations still reach the
  // console.
  CaptureStdout();
  int refused = Run();
  std::string log = CapturedStdout();
  EXPECT_EQ(refused, CURLGLOBAL_RESULT_FAILED);
  EXPECT_EQ(handle_->curlResult, (int32_t)CURLE_COULDNT_CONNECT);
  EXPECT_NE(log.find("CurlGlobal: transfer failed: Couldn't connect to server"), std::string::npos) << log;

  // A TLS server whose certificate no trusted CA signed.
  ASSERT_TRUE(TestCA::Make());
  uint16_t port = loopback::UnusedPort();
  PtyProcess server;
  ASSERT_TRUE(StartOpensslServer(server, port, "rogue-localhost"));
  // Makes the test CA the trust anchor. The connection itself succeeds, so the expected code shows
  // that the certificate check ended the transfer.
  curl_easy_setopt(handle_->easy, CURLOPT_CAINFO, TestCA::Path("ca.pem").c_str());
  ASSERT_EQ(CurlGlobal_SetUrl(handle_, ("https://localhost:" + std::to_string(port) + "/").c_str()), 0);
  EXPECT_EQ(Run(), CURLGLOBAL_RESULT_FAILED);
  EXPECT_EQ(handle_->curlResult, (int32_t)CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(std::string(handle_->error), "");
}

// A URL without a scheme is refused too, although libcurl would guess one for it. The scheme is
// compared without regard to case, as the HTTPS line shows.
TEST_F(CurlGlobalTransferTest, OnlyHttpAndHttpsUrlsAreTaken) {
  for (const char* url : {"gopher://127.0.0.1:70/1", "ftp://127.0.0.1/f", "file:///etc/passwd", "dict://127.0.0.1/d",
                          "127.0.0.1/x"})
    EXPECT_EQ(CurlGlobal_SetUrl(handle_, url), -1) << url;
  EXPECT_EQ(CurlGlobal_SetUrl(handle_, "HTTPS://127.0.0.1/x"), 0);
  EXPECT_EQ(CurlGlobal_SetUrl(handle_, "http://127.0.0.1/x"), 0);
  // Set around the driver, libcurl itself refuses it.
  curl_easy_setopt(handle_->easy, CURLOPT_URL, "gopher://127.0.0.1:70/1");
  EXPECT_EQ(Run(), CURLGLOBAL_RESULT_FAILED);
  EXPECT_EQ(handle_->curlResult, (int32_t)CURLE_UNSUPPORTED_PROTOCOL);
}

TEST_F(CurlGlobalTransferTest, AnHttpsTransferIsNeverRedirectedToHttp) {
  ASSERT_TRUE(TestCA::Make());
  ScriptedHttpServer plain;
  ASSERT_TRUE(plain.StartPlain());
  // The redirect target really listens and would answer 200, so a followed redirect would show up
  // as a completed transfer and a recorded request.
  plain.Play({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nopen"}, true, false});
  ASSERT_TRUE(server_->StartTls(TestCA::Path("localhost.pem"), TestCA::Path("localhost.key")));
  server_->Play({{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(plain.Port()) +
                  "/\r\nContent-Length: 0\r\n\r\n"},
                 true, false});
  curl_easy_setopt(handle_->easy, CURLOPT_CAINFO, TestCA::Path("ca.pem").c_str());
  // Following redirects is switched on, so the failure comes from the protocol limit and not from
  // libcurl leaving the 302 alone.
  curl_easy_setopt(handle_->easy, CURLOPT_FOLLOWLOCATION, 1L);
  ASSERT_EQ(CurlGlobal_SetUrl(handle_, ("https://localhost:" + std::to_string(server_->Port()) + "/").c_str()), 0);
  result_ = -1;
  ASSERT_EQ(CurlGlobal_StartHandle(handle_, 60000, Ended, &result_), 0);
  ASSERT_TRUE(RunUntil([&] {
    // The harness does not know this second server, so the test pumps it itself. Without that, the
    // empty request list at the end would prove nothing.
    plain.Pump();
    return result_ >= 0;
  }));
  EXPECT_EQ(result_, CURLGLOBAL_RESULT_FAILED);
  EXPECT_EQ(handle_->curlResult, (int32_t)CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(CurlGlobalTransferTest, ATricklingServerEndsAtTheDeadline) {
  ASSERT_TRUE(server_->StartPlain());
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + std::string(20, 't');
  std::vector<std::string> bytes;
  // One script part per byte: 39 bytes of header and 20 of body make 59 parts, which at 5 s apart
  // need almost 5 minutes.
  for (char c : answer) bytes.emplace_back(1, c);
  HttpScript trickle{bytes, false, false};
  trickle.paceMs = 5000;
  server_->Play(trickle);
  ASSERT_EQ(CurlGlobal_SetUrl(handle_, Url("x").c_str()), 0);
  result_ = -1;
  // The time-out given here is an hour, yet the transfer ends after 30 s, so that end does not
  // come from this argument.
  ASSERT_EQ(CurlGlobal_StartHandle(handle_, 3600000, Ended, &result_), 0);
  // The request has to arrive before the clock moves, so that the steps below fall into the time
  // in which the answer trickles.
  ASSERT_TRUE(RunUntil([&] { return !server_->Requests().empty(); }));
  // Five steps of 5 s must not end it and the sixth must. Bytes keep arriving all the while, so
  // progress does not extend the deadline.
  EXPECT_FALSE(AdvanceUntil([&] { return result_ >= 0; }, 5000, 5)) << "25 s";
  EXPECT_TRUE(AdvanceUntil([&] { return result_ >= 0; }, 5000, 1)) << "30 s";
  EXPECT_EQ(result_, CURLGLOBAL_RESULT_TIMEOUT);
}

}  // namespace
