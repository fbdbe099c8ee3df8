#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "core/StateMachineWorker.h"
#include "core/VexaCore.h"
#include "core/Vexa_DNSClient.h"
#include "tests/support/Capture.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestOptions.h"

namespace {

constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | d;
}

// A DNS client on a driven clock with its task on a real worker. The resolver is either the
// scripted stand-in or a bare UDP endpoint that the test reads itself.
class DnsClientTest : public DnsFixture {
 protected:
  void StartWithBareResolver() { ASSERT_EQ(Vexa_DNSClient_Initialize(loopback::kLocalhost, bare_.Port()), 0); }
  void Round(uint64_t advanceMs = 100) { DnsWorkerRound(advanceMs); }
  void TakeReply() { ASSERT_TRUE(DnsTakeReply(g_Vexa_DNSClient->fd)); }
  Vexa_DNSClient_Entry* Entry(const std::string& host) {
    for (Vexa_DNSClient_Entry& e : g_Vexa_DNSClient->entries)
      if (e.host && host == e.host) return &e;
    return nullptr;
  }
  int Resolve(const std::string& host, uint32_t* ip = nullptr) { return Vexa_DNSClient_Resolve(host.c_str(), ip); }
  // Resolves a host the stand-in answers: one query, then the address.
  uint32_t ResolveNow(const std::string& host) {
    EXPECT_EQ(Resolve(host), VEXA_DNS_PENDING) << host;
    TakeReply();
    uint32_t ip = 0;
    EXPECT_EQ(Resolve(host, &ip), VEXA_DNS_RESOLVED) << host;
    return ip;
  }
  bool QuerySent(int timeoutMs, std::string* datagram = nullptr) {
    std::string d;
    bool got = bare_.Receive(&d, nullptr, timeoutMs);
    if (datagram) *datagram = d;
    return got;
  }

  loopback::Udp bare_;
};

TEST_F(DnsClientTest, LocalhostAndDottedQuadsAnswerAtOnceWithoutTheTable) {
  uint32_t ip = 0;
  EXPECT_EQ(Vexa_DNSClient_Resolve("localhost", &ip), VEXA_DNS_RESOLVED);  // also without a client
  EXPECT_EQ(Vexa_DNSClient_Resolve("example.test", &ip), VEXA_DNS_FAILED);
  StartWithBareResolver();
  EXPECT_EQ(Vexa_DNSClient_Resolve("localhost", &ip), VEXA_DNS_RESOLVED);
  EXPECT_EQ(ip, Ip(127, 0, 0, 1));
  EXPECT_EQ(Vexa_DNSClient_Resolve("192.168.1.10", &ip), VEXA_DNS_RESOLVED);
  EXPECT_EQ(ip, Ip(192, 168, 1, 10));
  EXPECT_EQ(Vexa_DNSClient_Resolve("192.168.1.10", nullptr), VEXA_DNS_RESOLVED);
  EXPECT_EQ(Vexa_DNSClient_Resolve("", &ip), VEXA_DNS_FAILED);
  EXPECT_EQ(Vexa_DNSClient_Resolve(nullptr, &ip), VEXA_DNS_FAILED);
  EXPECT_FALSE(QuerySent(0));
  for (const Vexa_DNSClient_Entry& e : g_Vexa_DNSClient->entries) EXPECT_EQ(e.host, nullptr);
}

TEST_F(DnsClientTest, AQueryAsksRecursivelyForTheARecordUnderARandomId) {
  StartWithBareResolver();
  std::vector<uint16_t> ids;
  for (int i = 0; i < 8; i++) {
    std::string host = "h" + std::to_string(i) + ".example.test";
    ASSERT_EQ(Resolve(host), VEXA_DNS_PENDING);
    std::string d;
    ASSERT_TRUE(QuerySent(2000, &d));
    uint16_t id = (uint16_t)(((uint8_t)d[0] << 8) | (uint8_t)d[1]);
    EXPECT_EQ(id, Entry(host)->queryId);
    ids.push_back(id);
    std::string expected = std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) + "\x02h" +
                           std::to_string(i) + "\x07" + "example\x04test" + std::string("\x00\x00\x01\x00\x01", 5);
    EXPECT_EQ(d.substr(2), expected);
  }
  int sequential = 0;
  for (size_t i = 1; i < ids.size(); i++) sequential += ids[i] == (uint16_t)(ids[i - 1] + 1);
  EXPECT_LT(sequential, 7);
}

TEST_F(DnsClientTest, TheFirstResolveQueriesOnceAndTheAnswerArrivesThroughTheTask) {
  StartResolver("a.test a 10.1.2.3 300\n");
  EXPECT_EQ(Resolve("a.test"), VEXA_DNS_PENDING);
  uint16_t id = Entry("a.test")->queryId;
  EXPECT_EQ(Resolve("a.test"), VEXA_DNS_PENDING);
  EXPECT_EQ(Entry("a.test")->queryId, id);  // no second query while one is out
  TakeReply();
  uint32_t ip = 0;
  EXPECT_EQ(Resolve("a.test", &ip), VEXA_DNS_RESOLVED);
  EXPECT_EQ(ip, Ip(10, 1, 2, 3));
  EXPECT_EQ(Entry("a.test")->ttl, 300u);
  // Nothing outstanding: the task sleeps until the next query wakes it.
  Round();
  EXPECT_EQ(g_Vexa_DNSClient->task->suspendedUntil, STATEMACHINE_SUSPEND_FOREVER);
  EXPECT_EQ(Resolve("b.test"), VEXA_DNS_PENDING);
  EXPECT_EQ(g_Vexa_DNSClient->task->suspendedUntil, 0u);
}

// What the task tells the worker between reads: a query that is out declares its time-out and
// has the socket end the wait for the reply; a failed entry declares only its expiry. Declaring
// the next read instead would wake the loop ten times a second for the whole query.
TEST_F(DnsClientTest, AnIdleClientDeclaresItsNextTimeOutAndWatchesItsSocketOnlyForAReply) {
  StartWithBareResolver();
  StateMachineTask* task = g_Vexa_DNSClient->task;
  int fd = g_Vexa_DNSClient->fd;
  ASSERT_EQ(Resolve("quiet.test"), VEXA_DNS_PENDING);
  uint64_t sent = Entry("quiet.test")->sent;
  Round();
  EXPECT_EQ(task->declared, 1);
  EXPECT_EQ(task->runBy, sent + VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  EXPECT_EQ(StateMachineWorker_Watched(fd), STATEMACHINE_WATCH_READ);
  // Woken before its next read: the read keeps its turn and the socket leaves the wait.
  Round(10);
  EXPECT_EQ(task->runBy, g_Vexa_DNSClient->nextWork);
  EXPECT_EQ(StateMachineWorker_Watched(fd), 0u);
  // Unanswered: the failed entry is only kept until it expires.
  Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  uint64_t failed = Entry("quiet.test")->time;
  Round();
  EXPECT_EQ(task->runBy, failed + VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  EXPECT_EQ(StateMachineWorker_Watched(fd), 0u);
  Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  EXPECT_EQ(task->suspendedUntil, STATEMACHINE_SUSPEND_FOREVER);
}

struct TtlCase {
  const char* host;
  int64_t ttl;        // as sent
  uint32_t freshSec;  // how long the answer is used
};

TEST_F(DnsClientTest, AnAnswerStaysFreshForItsTtlBetweenTenSecondsAndOneDay) {
  const TtlCase cases[] = {
      {"zero.test", 0, 10},       {"five.test", 5, 10},          {"signed.test", -5, 10},
      {"five-min.test", 300, 300}, {"two-days.test", 172800, 86400},
  };
  std::string script;
  for (const TtlCase& c : cases) script += std::string(c.host) + " a 10.0.0.1 " + std::to_string(c.ttl) + "\n";
  StartResolver(script);
  for (const TtlCase& c : cases) {
    ResolveNow(c.host);
    EXPECT_EQ(Entry(c.host)->ttl, c.freshSec) << c.host;
    FakeClock::Advance((uint64_t)c.freshSec * 1000 - 1);
    EXPECT_EQ(Resolve(c.host), VEXA_DNS_RESOLVED) << c.host;
    FakeClock::Advance(1);
    EXPECT_EQ(Resolve(c.host), VEXA_DNS_PENDING) << c.host;
    TakeReply();
  }
}

TEST_F(DnsClientTest, AnAliasResolvesThroughTheARecordThatFollowsItsCname) {
  StartResolver("www.test cname edge.cdn.test 10.9.8.7 60\n");
  EXPECT_EQ(ResolveNow("www.test"), Ip(10, 9, 8, 7));
}

// Every answer that says the name has no address fails the entry at once, also one that held
// an address; the failure holds for ten seconds without new queries, then the entry is freed.
TEST_F(DnsClientTest, ADefiniteNegativeAnswerFailsTheEntryUntilItExpires) {
  const char* actions[] = {"nxdomain", "servfail", "refused", "nodata"};
  std::string script;
  for (const char* a : actions) {
    script += std::string(a) + ".test " + a + "\n" + a + ".test a 10.0.0.5 10\n";
    script += std::string("known-") + a + ".test a 10.0.0.6 10\nknown-" + a + ".test " + a + "\n";
  }
  StartResolver(script);
  for (const char* a : actions) {
    for (bool known : {false, true}) {
      std::string host = (known ? "known-" : "") + std::string(a) + ".test";
      if (known) {
        ResolveNow(host);
        FakeClock::Advance(10000);
      }
      EXPECT_EQ(Resolve(host), VEXA_DNS_PENDING) << host;
      uint16_t id = Entry(host)->queryId;
      TakeReply();
      EXPECT_EQ(Entry(host)->state, VEXA_DNS_ENTRY_FAILED) << host;
      uint32_t ip = 0;
      EXPECT_EQ(Resolve(host, &ip), VEXA_DNS_FAILED) << host;
      EXPECT_EQ(Entry(host)->queryId, id) << host;
      Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS - 200);
      EXPECT_EQ(Resolve(host), VEXA_DNS_FAILED) << host;
      Round(200);
      EXPECT_EQ(Entry(host), nullptr) << host;
      if (!known) {
        EXPECT_EQ(ResolveNow(host), Ip(10, 0, 0, 5)) << host;
      }
    }
  }
}

// A truncated reply may have lost its address on the way: it is no answer, and the entry keeps
// waiting for one until its time-out.
TEST_F(DnsClientTest, ATruncatedReplyWithoutAnAddressLeavesTheQueryPending) {
  StartResolver("tc.test truncated\ntc.test a 10.0.0.3 60\n");
  EXPECT_EQ(Resolve("tc.test"), VEXA_DNS_PENDING);
  TakeReply();
  EXPECT_EQ(Entry("tc.test")->state, VEXA_DNS_ENTRY_QUERYING);
  EXPECT_EQ(Resolve("tc.test"), VEXA_DNS_PENDING);
  Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  EXPECT_EQ(Resolve("tc.test"), VEXA_DNS_FAILED);
  EXPECT_EQ(ResolveNow("tc.test"), Ip(10, 0, 0, 3));
}

// Each of these replies reaches the client but must not count; the entry keeps waiting, fails
// after ten seconds, and the next query goes to the resolver and is answered.
TEST_F(DnsClientTest, RepliesThatDoNotMatchTheQueryOrComeFromElsewhereAreIgnored) {
  const char* actions[] = {"wrongid", "noqr", "otherquestion", "otherport"};
  std::string script;
  for (const char* a : actions)
    script += std::string(a) + ".test " + a + " 10.6.6.6 60\n" + a + ".test a 10.0.0.2 60\n";
  StartResolver(script);
  const sockaddr_in resolver = g_Vexa_DNSClient->resolverSocketAddress;
  for (const char* a : actions) {
    std::string host = std::string(a) + ".test";
    EXPECT_EQ(Resolve(host), VEXA_DNS_PENDING);
    TakeReply();
    EXPECT_EQ(Entry(host)->state, VEXA_DNS_ENTRY_QUERYING) << a;
    EXPECT_EQ(Resolve(host), VEXA_DNS_PENDING) << a;
    Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
    EXPECT_EQ(Entry(host)->state, VEXA_DNS_ENTRY_FAILED) << a;
    EXPECT_EQ(Resolve(host), VEXA_DNS_FAILED) << a;
    EXPECT_EQ(ResolveNow(host), Ip(10, 0, 0, 2)) << a;
  }
  EXPECT_EQ(g_Vexa_DNSClient->resolverSocketAddress.sin_port, resolver.sin_port);
  EXPECT_EQ(g_Vexa_DNSClient->resolverSocketAddress.sin_addr.s_addr, resolver.sin_addr.s_addr);
}

// A caller asks on every connect attempt: without a failure it would wait for ever.
TEST_F(DnsClientTest, ASilentResolverFailsTheLookupAfterItsTimeOutAndTheNextResolveAsksAgain) {
  StartWithBareResolver();
  for (int attempt = 0; attempt < 3; attempt++) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(Resolve("quiet.test"), VEXA_DNS_PENDING);
    EXPECT_TRUE(QuerySent(2000));
    Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS - 100);
    EXPECT_EQ(Resolve("quiet.test"), VEXA_DNS_PENDING);
    Round(100);
    EXPECT_EQ(Resolve("quiet.test"), VEXA_DNS_FAILED);
    EXPECT_FALSE(QuerySent(0)) << "the failure itself sends nothing";
  }
}

TEST_F(DnsClientTest, ASilentResolverLeavesTheExpiredAddressInUseOneRefreshPerTimeOut) {
  StartResolver("s.test a 10.0.0.7 300\ns.test silent\n");
  ResolveNow("s.test");
  FakeClock::Advance(300000);
  uint32_t ip = 0;
  // Expired, the refresh goes out: pending for up to ten seconds.
  EXPECT_EQ(Resolve("s.test", &ip), VEXA_DNS_PENDING);
  EXPECT_EQ(ip, 0u);
  Round(5000);
  EXPECT_EQ(Resolve("s.test"), VEXA_DNS_PENDING);
  Round(5000);
  EXPECT_EQ(Entry("s.test")->stale, 1);
  // From then on the old address is handed out, and each refresh has its full time-out before
  // the next one goes out.
  for (int i = 0; i < 3; i++) {
    ip = 0;
    EXPECT_EQ(Resolve("s.test", &ip), VEXA_DNS_STALE) << i;
    EXPECT_EQ(ip, Ip(10, 0, 0, 7));
    uint16_t id = Entry("s.test")->queryId;
    Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS - 100);
    ip = 0;
    EXPECT_EQ(Resolve("s.test", &ip), VEXA_DNS_STALE) << i;
    EXPECT_EQ(ip, Ip(10, 0, 0, 7));
    EXPECT_EQ(Entry("s.test")->queryId, id) << i;
    EXPECT_EQ(Entry("s.test")->state, VEXA_DNS_ENTRY_QUERYING) << i;
    Round(100);
    EXPECT_EQ(Entry("s.test")->state, VEXA_DNS_ENTRY_RESOLVED) << i;
  }
}

// The refresh of a stale address stays pending while the resolver takes its time, so the late
// answer is taken instead of being dropped for a query given up already.
TEST_F(DnsClientTest, ALateAnswerToTheRefreshOfAStaleAddressReplacesIt) {
  StartResolver("s.test a 10.0.0.7 10\ns.test silent\ns.test late 20 10.0.0.8 10\n");
  ResolveNow("s.test");
  FakeClock::Advance(10000);
  EXPECT_EQ(Resolve("s.test"), VEXA_DNS_PENDING);
  Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  uint32_t ip = 0;
  EXPECT_EQ(Resolve("s.test", &ip), VEXA_DNS_STALE);
  EXPECT_EQ(ip, Ip(10, 0, 0, 7));
  uint16_t id = Entry("s.test")->queryId;
  Round();  // before the answer is there
  EXPECT_EQ(Resolve("s.test", &ip), VEXA_DNS_STALE);
  EXPECT_EQ(Entry("s.test")->queryId, id);
  TakeReply();
  EXPECT_EQ(Resolve("s.test", &ip), VEXA_DNS_RESOLVED);
  EXPECT_EQ(ip, Ip(10, 0, 0, 8));
}

// An answer to an earlier query of the entry is not the answer to the current one.
TEST_F(DnsClientTest, AnAnswerToThePreviousQueryIdIsDroppedAndTheCurrentOneTaken) {
  StartResolver("p.test silent\np.test previousid 10.0.0.9 60\np.test a 10.0.0.10 60\n");
  EXPECT_EQ(Resolve("p.test"), VEXA_DNS_PENDING);
  Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  EXPECT_EQ(Entry("p.test")->state, VEXA_DNS_ENTRY_FAILED);
  EXPECT_EQ(Resolve("p.test"), VEXA_DNS_FAILED);
  EXPECT_EQ(Resolve("p.test"), VEXA_DNS_PENDING);
  CaptureStdout();
  TakeReply();
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("Vexa_DNSClient_HandleResponse: -1\r\n"), std::string::npos) << out;
  EXPECT_EQ(Entry("p.test")->state, VEXA_DNS_ENTRY_QUERYING);
  EXPECT_EQ(Entry("p.test")->address, 0u);
  Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  EXPECT_EQ(Resolve("p.test"), VEXA_DNS_FAILED);
  EXPECT_EQ(ResolveNow("p.test"), Ip(10, 0, 0, 10));
}

TEST_F(DnsClientTest, AFullTableMakesRoomByDroppingTheLeastRecentlyUsedResolvedHost) {
  StartResolver("* a 10.0.0.1 300\n");
  for (int i = 0; i < VEXA_DNSCLIENT_ENTRIES; i++) ResolveNow("h" + std::to_string(i) + ".test");
  EXPECT_EQ(Resolve("h0.test"), VEXA_DNS_RESOLVED);  // h1 is now the least recently used
  EXPECT_EQ(Resolve("h16.test"), VEXA_DNS_PENDING);
  EXPECT_EQ(Entry("h1.test"), nullptr);
  EXPECT_NE(Entry("h0.test"), nullptr);
  EXPECT_NE(Entry("h16.test"), nullptr);
}

TEST_F(DnsClientTest, AFullTableOfFailedNamesMakesRoomForANewOne) {
  StartResolver("good.test a 10.0.0.4 60\n* nxdomain\n");
  for (int i = 0; i < VEXA_DNSCLIENT_ENTRIES; i++) {
    std::string host = "gone" + std::to_string(i) + ".test";
    EXPECT_EQ(Resolve(host), VEXA_DNS_PENDING);
    TakeReply();
    EXPECT_EQ(Resolve(host), VEXA_DNS_FAILED);
  }
  EXPECT_EQ(ResolveNow("good.test"), Ip(10, 0, 0, 4));
  EXPECT_EQ(Entry("gone0.test"), nullptr);  // the one that failed first made room
  EXPECT_NE(Entry("gone1.test"), nullptr);
}

TEST_F(DnsClientTest, WhileEveryEntryWaitsForAnAnswerANewHostFails) {
  StartWithBareResolver();
  for (int i = 0; i < VEXA_DNSCLIENT_ENTRIES; i++) EXPECT_EQ(Resolve("h" + std::to_string(i) + ".test"), VEXA_DNS_PENDING);
  EXPECT_EQ(Resolve("h16.test"), VEXA_DNS_FAILED);
  EXPECT_EQ(Resolve("h16.test"), VEXA_DNS_FAILED);
  EXPECT_EQ(Entry("h16.test"), nullptr);
  for (int i = 0; i < VEXA_DNSCLIENT_ENTRIES; i++) EXPECT_NE(Entry("h" + std::to_string(i) + ".test"), nullptr);
}

struct NameCase {
  std::string host;
  int expected;
  const char* logged;  // nullptr: nothing
};

TEST_F(DnsClientTest, NamesBeyondTheLabelAndNameLimitsOrWithEmptyLabelsFailWithoutTakingAnEntry) {
  const std::string l63(63, 'a'), l64(64, 'b'), l61(61, 'c'), l62(62, 'd');
  const NameCase cases[] = {
      {l63 + ".test", VEXA_DNS_PENDING, nullptr},
      {l64 + ".test", VEXA_DNS_FAILED, "Vexa_DNSClient_WriteName: -1\r\n"},
      {"test." + l64, VEXA_DNS_FAILED, "Vexa_DNSClient_WriteName: -2\r\n"},
      {l63 + "." + l63 + "." + l63 + "." + l61, VEXA_DNS_PENDING, nullptr},  // 253 characters
      {l63 + "." + l63 + "." + l63 + "." + l62, VEXA_DNS_FAILED, nullptr},   // 254 characters
      {"cloud..test", VEXA_DNS_FAILED, "Vexa_DNSClient_WriteName: -4\r\n"},
      {".cloud.test", VEXA_DNS_FAILED, "Vexa_DNSClient_WriteName: -4\r\n"},
      {"cloud.test..", VEXA_DNS_FAILED, "Vexa_DNSClient_WriteName: -4\r\n"},
      {".", VEXA_DNS_FAILED, nullptr},
  };
  StartWithBareResolver();
  for (const NameCase& c : cases) {
    CaptureStdout();
    EXPECT_EQ(Resolve(c.host), c.expected) << c.host.size();
    std::string out = CapturedStdout();
    bool pending = c.expected == VEXA_DNS_PENDING;
    EXPECT_EQ(Entry(c.host) != nullptr, pending);
    EXPECT_EQ(QuerySent(pending ? 2000 : 0), pending);
    if (c.logged) {
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    }
  }
}

// A trailing dot only says the name is complete: the query is the one for the name without it,
// and both spellings share one entry.
TEST_F(DnsClientTest, ATrailingDotNamesTheSameHost) {
  StartWithBareResolver();
  const std::string l63(63, 'a');
  const std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'c');
  for (const std::string& host : {std::string("cloud.test"), longest}) {
    ASSERT_EQ(Resolve(host + "."), VEXA_DNS_PENDING) << host.size();
    std::string withDot, withoutDot;
    ASSERT_TRUE(QuerySent(2000, &withDot));
    ASSERT_NE(Entry(host), nullptr);
    EXPECT_EQ(Resolve(host), VEXA_DNS_PENDING);  // the same entry, its query out
    Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
    Round(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
    ASSERT_EQ(Resolve(host), VEXA_DNS_PENDING);
    ASSERT_TRUE(QuerySent(2000, &withoutDot));
    EXPECT_EQ(withDot.substr(2), withoutDot.substr(2));
    EXPECT_EQ(withDot.size(), 12 + host.size() + 2 + 4);
  }
}

TEST_F(DnsClientTest, DisposeReleasesEveryEntryAndIsSafeTwice) {
  StartWithBareResolver();
  Resolve("one.test");
  Resolve("two.test");
  StateMachineTask* task = g_Vexa_DNSClient->task;
  CaptureStdout();
  Vexa_DNSClient_Dispose();
  Vexa_DNSClient_Dispose();
  std::string out = CapturedStdout();
  EXPECT_EQ(g_Vexa_DNSClient, nullptr);
  EXPECT_EQ(task->deleted, 1);
  EXPECT_NE(out.find("Vexa_DNSClient_Dispose: 0x"), std::string::npos);
  EXPECT_NE(out.find("Vexa_DNSClient dispose entry \"one.test\"\r\n"), std::string::npos);
  EXPECT_NE(out.find("Vexa_DNSClient dispose entry \"two.test\"\r\n"), std::string::npos);
}

// The option dns=address[:port] names the resolver; without it the core asks the system's
// resolvers (here the test's own resolv.conf). A mistyped option must not send names to a
// resolver nobody chose: then there is no client.
TEST_F(DnsClientTest, TheCoreStartsTheClientForTheConfiguredResolverAndStopsItAgain) {
  StateMachineWorker_Dispose();
  struct Case {
    const char* option;  // none: no option
    bool client;
    uint32_t address;
    uint16_t port;
  } cases[] = {
      {nullptr, true, Ip(127, 0, 0, 3), 53},
      {"dns=127.0.0.1:5353", true, Ip(127, 0, 0, 1), 5353},
      {"dns=127.0.0.2", true, Ip(127, 0, 0, 2), 53},
      {"dns=resolver.test", false, 0, 0},
  };
  ASSERT_TRUE(WriteTestFile("resolv.conf", "search example.net\nnameserver 127.0.0.3\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "(no option)");
    TestOptions options(c.option ? std::vector<std::string>{c.option} : std::vector<std::string>{});
    CaptureStdout();
    VexaCore_Init(nullptr);
    std::string log = CapturedStdout();
    if (c.client) {
      ASSERT_NE(g_Vexa_DNSClient, nullptr);
      EXPECT_EQ(g_Vexa_DNSClient->resolverAddress, c.address);
      EXPECT_EQ(g_Vexa_DNSClient->resolverPort, c.port);
    } else {
      EXPECT_EQ(g_Vexa_DNSClient, nullptr);
      EXPECT_NE(log.find("Invalid dns option \"resolver.test\" (-1): host names are not resolved"), std::string::npos)
          << log;
    }
    CaptureStdout();
    VexaCore_Dispose();
    CapturedStdout();
    EXPECT_EQ(g_Vexa_DNSClient, nullptr);
  }
  StateMachineWorker_Initialize();
}

// Without the option the resolvers are the system's: the nameserver lines of a resolv.conf (here
// the test's own, its resolvers two stand-ins on 127.0.0.2 and 127.0.0.3 on one port).
class SystemResolversTest : public DnsFixture {
 protected:
  void StartBoth(const std::string& first, const std::string& second) {
    ASSERT_TRUE(dns_.Start(first, "127.0.0.2"));
    ASSERT_TRUE(second_.Start(second, "127.0.0.3", dns_.Port()));
    port_ = std::to_string(dns_.Port());
    Vexa_DNSClient_SetSystemResolvers("resolv.conf", dns_.Port());
  }
  void TearDown() override {
    DnsFixture::TearDown();
    Vexa_DNSClient_SetSystemResolvers("resolv.conf", 53);
  }
  static int Resolve(const char* host, uint32_t* ip = nullptr) { return Vexa_DNSClient_Resolve(host, ip); }
  static void TakeReply() { ASSERT_TRUE(DnsTakeReply(g_Vexa_DNSClient->fd)); }
  static size_t Count(const std::string& log, const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
  }
  DnsStandIn second_;
  std::string port_;
};

TEST_F(SystemResolversTest, TheNameserversAreAskedInOrderAndEachFailureIsLoggedOncePerNameAndCause) {
  StartBoth("quiet.test silent\nbusy.test servfail\ngone.test nxdomain\n", "* a 10.1.2.3 60\n");
  ASSERT_TRUE(WriteTestFile("resolv.conf", "# by hand\nsearch example.net\nnameserver ::1\nnameserver 127.0.0.2\n"
                                           "nameserver 127.0.0.3\noptions ndots:1\n"));
  CaptureStdout();
  ASSERT_EQ(Vexa_DNSClient_InitializeSystem(), 0);
  uint32_t ip = 0;
  // SERVFAIL and silence hand the name to the next resolver.
  ASSERT_EQ(Resolve("busy.test"), VEXA_DNS_PENDING);
  TakeReply();
  TakeReply();
  EXPECT_EQ(Resolve("busy.test", &ip), VEXA_DNS_RESOLVED);
  EXPECT_EQ(ip, Ip(10, 1, 2, 3));
  ASSERT_EQ(Resolve("quiet.test"), VEXA_DNS_PENDING);
  // Driven time passes until the first resolver's time-out hands the query to the second.
  auto askedSecond = [] {
    for (const Vexa_DNSClient_Entry& e : g_Vexa_DNSClient->entries)
      if (e.host && std::string(e.host) == "quiet.test") return e.resolver == 1;
    return false;
  };
  for (int i = 0; i < 20 && !askedSecond(); i++) DnsWorkerRound(1000);
  ASSERT_TRUE(askedSecond());
  TakeReply();
  EXPECT_EQ(Resolve("quiet.test", &ip), VEXA_DNS_RESOLVED);
  // A name that does not exist does not exist for the next resolver either.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(Resolve("gone.test"), VEXA_DNS_PENDING) << round;
    TakeReply();
    EXPECT_EQ(Resolve("gone.test"), VEXA_DNS_FAILED) << round;
    EXPECT_EQ(std::string(Vexa_DNSClient_FailureText("gone.test")),
              "the name \"gone.test\" does not resolve: NXDOMAIN (no such name) from 127.0.0.2:" + port_);
    for (int i = 0; i < 11; i++) DnsWorkerRound(1000);  // the failure expires, the name is asked again
  }
  std::string log = CapturedStdout();
  EXPECT_NE(log.find("Vexa_DNSClient: resolvers from resolv.conf: 127.0.0.2:" + port_ + ", 127.0.0.3:" + port_),
            std::string::npos)
      << log;
  for (const std::string& line :
       {"lookup of \"busy.test\" failed: SERVFAIL (the resolver could not answer) from 127.0.0.2:" + port_,
        "lookup of \"quiet.test\" failed: time-out: no answer from 127.0.0.2:" + port_ + " within 10 s",
        "lookup of \"gone.test\" failed: NXDOMAIN (no such name) from 127.0.0.2:" + port_})
    EXPECT_EQ(Count(log, line), 1u) << line << "\n" << log;
  EXPECT_FALSE(second_.Logged("\"gone.test\"", 200));
  EXPECT_STREQ(Vexa_DNSClient_FailureText("busy.test"), "") << "it resolves";
}

TEST_F(SystemResolversTest, TheFileIsReadAgainWhenItChangesAndWithoutNameserversNothingIsAsked) {
  StartBoth("* a 10.0.0.2 60\n", "* a 10.0.0.3 60\n");
  ASSERT_TRUE(WriteTestFile("resolv.conf", "search example.net\n"));
  CaptureStdout();
  ASSERT_EQ(Vexa_DNSClient_InitializeSystem(), 0);
  EXPECT_EQ(Resolve("a.test"), VEXA_DNS_FAILED);
  EXPECT_EQ(Resolve("a.test"), VEXA_DNS_FAILED);
  ASSERT_TRUE(WriteTestFile("resolv.conf", "nameserver 127.0.0.3\n"));
  uint32_t ip = 0;
  ASSERT_EQ(Resolve("a.test"), VEXA_DNS_PENDING);
  TakeReply();
  EXPECT_EQ(Resolve("a.test", &ip), VEXA_DNS_RESOLVED);
  EXPECT_EQ(ip, Ip(10, 0, 0, 3));
  ASSERT_TRUE(WriteTestFile("resolv.conf", "nameserver 127.0.0.2 # the new one\n"));
  ASSERT_EQ(Resolve("b.test"), VEXA_DNS_PENDING);
  TakeReply();
  EXPECT_EQ(Resolve("b.test", &ip), VEXA_DNS_RESOLVED);
  EXPECT_EQ(ip, Ip(10, 0, 0, 2));
  std::string log = CapturedStdout();
  EXPECT_EQ(Count(log, "Vexa_DNSClient: no IPv4 nameserver line in resolv.conf: host names are not resolved"), 1u)
      << log;
  EXPECT_EQ(Count(log, "lookup of \"a.test\" failed: no resolver: no IPv4 nameserver line in resolv.conf"), 1u) << log;
  EXPECT_NE(log.find("resolvers from resolv.conf: 127.0.0.3:" + port_), std::string::npos) << log;
  EXPECT_NE(log.find("resolvers from resolv.conf: 127.0.0.2:" + port_), std::string::npos) << log;
  EXPECT_FALSE(dns_.Logged("\"a.test\"", 200)) << "asked only of the resolver the file named then";
}

TEST(DnsResolverSetting, AnAddressWithAnOptionalPortOrTheDefault) {
  struct Case {
    const char* text;
    int result;
    uint32_t address;
    uint16_t port;
  } cases[] = {
      // No text means the system's resolvers: the outputs stay as they were.
      {nullptr, 1, Ip(1, 1, 1, 1), 1},
      {"", 1, Ip(1, 1, 1, 1), 1},
      {"127.0.0.1", 0, Ip(127, 0, 0, 1), 53},
      {"127.0.0.1:40053", 0, Ip(127, 0, 0, 1), 40053},
      {"10.0.0.1:65535", 0, Ip(10, 0, 0, 1), 65535},
      // A failure leaves the outputs as they were (here 1.1.1.1:1).
      {"resolver.test", VEXA_DNS_RESOLVER_BAD_ADDRESS, Ip(1, 1, 1, 1), 1},
      {"127.0.0", VEXA_DNS_RESOLVER_BAD_ADDRESS, Ip(1, 1, 1, 1), 1},
      {" 127.0.0.1", VEXA_DNS_RESOLVER_BAD_ADDRESS, Ip(1, 1, 1, 1), 1},
      {":53", VEXA_DNS_RESOLVER_BAD_ADDRESS, Ip(1, 1, 1, 1), 1},
      {"255.255.255.255.1:53", VEXA_DNS_RESOLVER_BAD_ADDRESS, Ip(1, 1, 1, 1), 1},
      {"127.0.0.1:", VEXA_DNS_RESOLVER_BAD_PORT, Ip(1, 1, 1, 1), 1},
      {"127.0.0.1:0", VEXA_DNS_RESOLVER_BAD_PORT, Ip(1, 1, 1, 1), 1},
      {"127.0.0.1:65536", VEXA_DNS_RESOLVER_BAD_PORT, Ip(1, 1, 1, 1), 1},
      {"127.0.0.1:53x", VEXA_DNS_RESOLVER_BAD_PORT, Ip(1, 1, 1, 1), 1},
      {"127.0.0.1:53:54", VEXA_DNS_RESOLVER_BAD_PORT, Ip(1, 1, 1, 1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    uint32_t address = Ip(1, 1, 1, 1);
    uint16_t port = 1;
    EXPECT_EQ(Vexa_DNSClient_ParseResolver(c.text, &address, &port), c.result);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(port, c.port);
  }
}

// ---- the reply parser, on hand-made datagrams ----------------------------------------------

struct Datagram {
  std::vector<uint8_t> bytes;
  Datagram& U8(uint8_t v) { bytes.push_back(v); return *this; }
  Datagram& U16(uint16_t v) { return U8((uint8_t)(v >> 8)).U8((uint8_t)v); }
  Datagram& U32(uint32_t v) { return U16((uint16_t)(v >> 16)).U16((uint16_t)v); }
  Datagram& Header(uint16_t qd, uint16_t an) { return U16(0x1234).U16(0x8180).U16(qd).U16(an).U16(0).U16(0); }
  Datagram& Label(const std::string& s) {
    U8((uint8_t)s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Datagram& Name(std::initializer_list<const char*> labels) {
    for (const char* l : labels) Label(l);
    return U8(0);
  }
  Datagram& Pointer(uint16_t offset) { return U16((uint16_t)(0xC000 | offset)); }
  Datagram& Question() { return U16(1).U16(1); }
  Datagram& Fields(uint16_t type, uint16_t cls, uint16_t rdlength) { return U16(type).U16(cls).U32(60).U16(rdlength); }
  Datagram& Fill(size_t n, uint8_t v = 0) {
    bytes.insert(bytes.end(), n, v);
    return *this;
  }
};

int Parse(const Datagram& d, Vexa_DNSClient_Response** r) {
  CaptureStdout();
  int rc = Vexa_DNSClient_ParseResponse(d.bytes.data(), (uint32_t)d.bytes.size(), r);
  CapturedStdout();
  return rc;
}

TEST(DnsReplyParser, ACompressionPointerTo0x10CDecodesTheNameAtOffset268) {
  // A TXT record whose data places "far.example" at offset 268, then an A record named by a
  // pointer to it.
  Datagram d;
  d.Header(0, 2).U8(0).Fields(16, 1, 258);
  d.Fill(268 - d.bytes.size()).Name({"far", "example"});
  ASSERT_EQ(d.bytes.size(), 12u + 11u + 258u);
  d.U8(0xC1).U8(0x0C).Fields(1, 1, 4).U32(0x0A000001);
  Vexa_DNSClient_Response* r = nullptr;
  ASSERT_EQ(Parse(d, &r), 0);
  EXPECT_STREQ(r->answer.name, "far.example");
  EXPECT_EQ(r->answer.TYPE, 1);
  Vexa_DNSClient_DisposeResponse(&r);
  EXPECT_EQ(r, nullptr);
}

TEST(DnsReplyParser, TheFirstUsableARecordIsTakenAmongOtherRecords) {
  Datagram d;
  d.Header(1, 4).Name({"www", "test"}).Question();
  d.Pointer(12).Fields(5, 1, 2).Pointer(12);          // CNAME
  d.Pointer(12).Fields(1, 3, 4).U32(0x01010101);      // A of another class
  d.Pointer(12).Fields(1, 1, 4).U32(0x0A000009);      // the one
  d.Pointer(12).Fields(1, 1, 4).U32(0x0A00000A);
  Vexa_DNSClient_Response* r = nullptr;
  ASSERT_EQ(Parse(d, &r), 0);
  ASSERT_EQ(r->hasAnswer, 1);
  EXPECT_STREQ(r->questions[0].name, "www.test");
  EXPECT_STREQ(r->answer.name, "www.test");
  EXPECT_EQ(r->answer.CLASS, 1);
  EXPECT_EQ(std::vector<uint8_t>(r->answer.RDATA, r->answer.RDATA + 4), (std::vector<uint8_t>{10, 0, 0, 9}));
  Vexa_DNSClient_DisposeResponse(&r);
}

TEST(DnsReplyParser, RecordDataLongerThanTheRecordHoldsIsCut) {
  Datagram d;
  d.Header(0, 1).U8(0).Fields(16, 1, 600).Fill(600, 0xAB);
  Vexa_DNSClient_Response* r = nullptr;
  ASSERT_EQ(Parse(d, &r), 0);
  EXPECT_EQ(r->answer.RDLENGTH, 600);
  EXPECT_EQ(r->answer.RDATA[VEXA_DNSCLIENT_RDATA_CAPACITY - 1], 0xAB);
  Vexa_DNSClient_DisposeResponse(&r);
}

TEST(DnsReplyParser, ANameOf255CharactersIsTheLongestThatDecodes) {
  const std::string l63(63, 'x');
  // Four labels of 63 characters make 255 characters; one more label makes it too long.
  for (bool tooLong : {false, true}) {
    Datagram d;
    d.Header(1, 0);
    if (tooLong) d.Name({l63.c_str(), l63.c_str(), l63.c_str(), l63.c_str(), "y"});
    else d.Name({l63.c_str(), l63.c_str(), l63.c_str(), l63.c_str()});
    d.Question();
    Vexa_DNSClient_Response* r = nullptr;
    EXPECT_EQ(Parse(d, &r), tooLong ? -3 : 0);
    if (r) {
      EXPECT_EQ(strlen(r->questions[0].name), 255u);
    }
    Vexa_DNSClient_DisposeResponse(&r);
  }
}

struct RejectCase {
  const char* what;
  Datagram datagram;
  int expected;
};

TEST(DnsReplyParser, MalformedRepliesAreRejectedWithoutLooping) {
  const RejectCase cases[] = {
      {"short header", Datagram().Fill(11), -1},
      {"pointer to itself", Datagram().Header(1, 0).Pointer(12).Question(), -3},
      {"forward pointer", Datagram().Header(1, 0).Pointer(14).Name({"a"}).Question(), -3},
      {"label loop through a backward pointer", Datagram().Header(1, 0).Label("a").Pointer(12).Question(), -3},
      {"pointer loop in an answer", Datagram().Header(0, 1).Label("ab").Pointer(12).Fields(1, 1, 4).U32(1), -4},
      {"length byte 01xxxxxx", Datagram().Header(1, 0).U8(0x41).Fill(70).Question(), -3},
      {"length byte 10xxxxxx", Datagram().Header(1, 0).U8(0x81).Fill(140).Question(), -3},
      {"name past the end", Datagram().Header(1, 0).U8(9).Fill(4), -3},
      {"pointer cut in half", Datagram().Header(1, 0).Label("abcd").U8(0xC0), -3},
      {"question type cut off", Datagram().Header(1, 0).Name({"a"}).U16(1), -3},
      {"more questions than bytes", Datagram().Header(0xFFFF, 0).Name({"a"}).Question(), -3},
      {"answer fields cut off", Datagram().Header(0, 1).U8(0).U16(1).U16(1), -4},
      {"record data past the end", Datagram().Header(0, 1).U8(0).Fields(1, 1, 4).U16(1), -4},
  };
  for (const RejectCase& c : cases) {
    Vexa_DNSClient_Response* r = (Vexa_DNSClient_Response*)1;
    EXPECT_EQ(Parse(c.datagram, &r), c.expected) << c.what;
    EXPECT_EQ(r, nullptr) << c.what;
  }
}

}  // namespace
