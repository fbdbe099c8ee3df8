// The DNS client against a real resolver: dnsmasq on 127.0.0.1, with its records given on the
// command line at test time, and every answer checked against what `dig` reports for the same
// name. The tests skip where dnsmasq or dig is missing or the resolver cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/StateMachineWorker.h"
#include "core/Vexa_DNSClient.h"
#include "tests/support/DnsStandIn.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Loopback.h"
#include "tests/support/Pty.h"

namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kDig = "/usr/bin/dig";

const std::string kLongName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(56, 'd') + ".test";  // 253 characters

uint32_t ParseIp(const std::string& text) {
  in_addr a = {};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

// What dig says about the A records of a name.
struct DigAnswer {
  std::string status;  // "NOERROR", "NXDOMAIN", ...; empty when dig got no reply
  std::vector<uint32_t> addresses;
  std::vector<long> ttls;
};

DigAnswer Dig(uint16_t port, const std::string& name) {
  DigAnswer answer;
  std::string command = std::string(kDig) + " @127.0.0.1 -p " + std::to_string(port) +
                        " +time=2 +tries=1 +noall +comments +answer " + name + " A 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return answer;
  char line[1024];
  while (fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    size_t status = text.find("status: ");
    if (status != std::string::npos) answer.status = text.substr(status + 8, text.find(',', status) - status - 8);
    std::istringstream words(text);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() >= 5 && w[2] == "IN" && w[3] == "A") {
      answer.ttls.push_back(std::stol(w[1]));
      answer.addresses.push_back(ParseIp(w[4]));
    }
  }
  pclose(pipe);
  return answer;
}

// dnsmasq in the foreground on a port of 127.0.0.1, answering only from its own records: names
// below "test" that it does not know are NXDOMAIN, names elsewhere are REFUSED.
class Dnsmasq {
 public:
  bool Start(uint16_t port) {
    std::vector<std::string> args = {
        kDnsmasq, "--keep-in-foreground", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
        "--no-poll", "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
        "--pid-file=", "--local=/test/",
        "--host-record=plain.test,10.1.0.1,300", "--cname=one.test,plain.test", "--cname=two.test,one.test",
        "--address=/multi.test/10.1.0.2", "--address=/multi.test/10.1.0.3", "--host-record=v6only.test,::1",
        "--host-record=zero.test,10.1.0.4,0", "--host-record=one-s.test,10.1.0.5,1",
        "--host-record=" + kLongName + ",10.1.0.6,300"};
    if (geteuid() == 0) args.push_back("--user=root");  // stays root instead of changing to "nobody"
    process_ = std::make_unique<PtyProcess>();
    if (!process_->Start(kDnsmasq, args) || !process_->WaitFor("started, version", 5000)) {
      process_.reset();
      return false;
    }
    port_ = port;
    return true;
  }
  void Stop() { process_.reset(); }  // kills it and waits for the exit
  uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<PtyProcess> process_;
  uint16_t port_ = 0;
};

uint16_t FreeUdpPort() {
  loopback::Udp probe;
  return probe.Port();
}

class DnsAgainstDnsmasq : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kDnsmasq, X_OK) != 0 || access(kDig, X_OK) != 0) GTEST_SKIP() << "dnsmasq or dig is not installed";
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; attempt++) started = dnsmasq_.Start(FreeUdpPort());
    if (!started) GTEST_SKIP() << "dnsmasq did not start on 127.0.0.1";
    FakeClock::Install();
    StateMachineWorker_Initialize();
    StateMachineWorker_SetSleep(NoSleep);
    ASSERT_EQ(Vexa_DNSClient_Initialize(loopback::kLocalhost, dnsmasq_.Port()), 0);
  }
  void TearDown() override {
    Vexa_DNSClient_Dispose();
    StateMachineWorker_Dispose();
    StateMachineWorker_SetSleep(nullptr);
    dnsmasq_.Stop();
  }
  static void NoSleep(uint32_t) {}

  // One query to the resolver and the client's result once the reply is in.
  int ResolveThroughReply(const std::string& host, uint32_t* ip) {
    int first = Vexa_DNSClient_Resolve(host.c_str(), ip);
    if (first != VEXA_DNS_PENDING && first != VEXA_DNS_STALE) return first;
    if (!DnsTakeReply(g_Vexa_DNSClient->fd)) return -1;
    return Vexa_DNSClient_Resolve(host.c_str(), ip);
  }
  Vexa_DNSClient_Entry* Entry(const std::string& host) {
    for (Vexa_DNSClient_Entry& e : g_Vexa_DNSClient->entries)
      if (e.host && host == e.host) return &e;
    return nullptr;
  }

  Dnsmasq dnsmasq_;
};

struct ResolverCase {
  std::string host;
  const char* status;  // what dig must report
  uint32_t address;    // the address dig must report first among those it reports, 0 for none
};

TEST_F(DnsAgainstDnsmasq, EachNameResolvesAsDigReportsIt) {
  const ResolverCase cases[] = {
      {"plain.test", "NOERROR", 0x0A010001},
      {"PLAIN.Test", "NOERROR", 0x0A010001},
      {"plain.test.", "NOERROR", 0x0A010001},
      {"one.test", "NOERROR", 0x0A010001},  // CNAME to plain.test
      {"two.test", "NOERROR", 0x0A010001},  // CNAME to one.test
      {"multi.test", "NOERROR", 0},         // two A records
      {kLongName, "NOERROR", 0x0A010006},
      {"nope.test", "NXDOMAIN", 0},
      {"v6only.test", "NOERROR", 0},        // no A record
      {"elsewhere.example", "REFUSED", 0},
  };
  ASSERT_EQ(kLongName.size(), (size_t)VEXA_DNSCLIENT_MAX_HOST);
  for (const ResolverCase& c : cases) {
    DigAnswer dig = Dig(dnsmasq_.Port(), c.host);
    ASSERT_EQ(dig.status, c.status) << c.host;
    if (c.address) {
      ASSERT_FALSE(dig.addresses.empty()) << c.host;
      EXPECT_EQ(dig.addresses.front(), c.address) << c.host;
    }
    uint32_t ip = 0;
    int result = ResolveThroughReply(c.host, &ip);
    if (dig.status == "NOERROR" && !dig.addresses.empty()) {
      EXPECT_EQ(result, VEXA_DNS_RESOLVED) << c.host;
      EXPECT_NE(std::find(dig.addresses.begin(), dig.addresses.end(), ip), dig.addresses.end()) << c.host;
    } else {
      EXPECT_EQ(result, VEXA_DNS_FAILED) << c.host;
    }
  }
}

// Answers of 0 and 1 s are kept for the client's least time, then asked for again.
TEST_F(DnsAgainstDnsmasq, ShortTtlsAreKeptTenSecondsAndThenRefreshed) {
  const struct {
    const char* host;
    long ttl;
    uint32_t address;
  } cases[] = {{"zero.test", 0, 0x0A010004}, {"one-s.test", 1, 0x0A010005}};
  for (const auto& c : cases) {
    DigAnswer dig = Dig(dnsmasq_.Port(), c.host);
    ASSERT_EQ(dig.ttls, std::vector<long>{c.ttl}) << c.host;
    uint32_t ip = 0;
    ASSERT_EQ(ResolveThroughReply(c.host, &ip), VEXA_DNS_RESOLVED) << c.host;
    EXPECT_EQ(ip, dig.addresses.front()) << c.host;
    EXPECT_EQ(Entry(c.host)->ttl, VEXA_DNSCLIENT_MIN_TTL) << c.host;
    FakeClock::Advance(VEXA_DNSCLIENT_MIN_TTL * 1000 - 1);
    EXPECT_EQ(Vexa_DNSClient_Resolve(c.host, &ip), VEXA_DNS_RESOLVED) << c.host;
    FakeClock::Advance(1);
    ip = 0;
    EXPECT_EQ(ResolveThroughReply(c.host, &ip), VEXA_DNS_RESOLVED) << c.host;
    EXPECT_EQ(ip, c.address) << c.host;
  }
}

// While the resolver is away the old address is handed out; once it is back, the next refresh
// brings the address in again.
TEST_F(DnsAgainstDnsmasq, AResolverStoppedAndStartedAgainRefreshesTheStaleAddress) {
  uint32_t ip = 0;
  ASSERT_EQ(ResolveThroughReply("one-s.test", &ip), VEXA_DNS_RESOLVED);
  uint16_t port = dnsmasq_.Port();
  dnsmasq_.Stop();
  FakeClock::Advance(VEXA_DNSCLIENT_MIN_TTL * 1000);
  EXPECT_EQ(Vexa_DNSClient_Resolve("one-s.test", &ip), VEXA_DNS_PENDING);
  DnsWorkerRound(VEXA_DNSCLIENT_QUERY_TIMEOUT_MS);
  ASSERT_EQ(Entry("one-s.test")->stale, 1);
  if (!dnsmasq_.Start(port)) GTEST_SKIP() << "dnsmasq did not start again on its port";
  ip = 0;
  EXPECT_EQ(Vexa_DNSClient_Resolve("one-s.test", &ip), VEXA_DNS_STALE);
  EXPECT_EQ(ip, 0x0A010005u);
  ASSERT_TRUE(DnsTakeReply(g_Vexa_DNSClient->fd));
  EXPECT_EQ(Vexa_DNSClient_Resolve("one-s.test", &ip), VEXA_DNS_RESOLVED);
  EXPECT_EQ(Entry("one-s.test")->stale, 0);
  EXPECT_EQ(ip, Dig(port, "one-s.test").addresses.front());
}

}  // namespace
