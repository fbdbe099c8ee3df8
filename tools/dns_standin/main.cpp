// vexa_dns_standin: a DNS resolver on 127.0.0.1 (or another loopback address) that answers A queries from a script, so the
// controller's DNS client can be run against chosen answers, TTLs and failures. With an empty
// script it is the resolver of every controller the tests start (option dns=127.0.0.1:<port>):
// each name gets NXDOMAIN, and each query is logged.
//
//   vexa_dns_standin --script FILE [--port N] [--address A]
//
// Once ready it prints "vexa_dns_standin listening on <address>:<port>" (address 127.0.0.1 and
// port 0, the defaults, let the system choose the port; a second stand-in on 127.0.0.2 and the
// same port plays a second nameserver line of a resolv.conf), then one line per query it receives. Script lines read
// "<host> <action> [arguments]"; '#' starts a comment. The lines of one host are used for its
// queries in turn, and the last one stays. The host "*" stands for every host without lines of
// its own; a host that has neither gets NXDOMAIN. Actions:
//
//   a <ipv4> <ttl>              one A record (its name a compression pointer to the question)
//   cname <alias> <ipv4> <ttl>  a CNAME record to alias, then the A record of alias
//   nxdomain | servfail | refused  that response code and no answer
//   nodata                      NOERROR and no answer: the name has no A record
//   truncated                   NOERROR, the TC bit set and no answer
//   silent                      no reply at all
//   late <ms> <ipv4> <ttl>      an A reply sent <ms> milliseconds after the query arrived
//   previousid <ipv4> <ttl>     an A reply carrying the id of the previous query for this host
//   wrongid <ipv4> <ttl>        an A reply whose id differs from the query's
//   otherport <ipv4> <ttl>      an A reply sent from another port
//   noqr <ipv4> <ttl>           an A reply with the QR (response) bit clear
//   otherquestion <ipv4> <ttl>  an A reply whose question names another host
//
// A negative TTL is sent as its 32-bit two's complement, i.e. with the sign bit set.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Libs/Memory.h"
#include "Libs/wrintf.h"
#include "core/Vexa_DNSClient.h"

namespace {

struct Step {
  std::string action;
  std::string alias;
  long delayMs = 0;
  uint32_t address = 0;  // host byte order
  uint32_t ttl = 0;
};

struct Script {
  std::map<std::string, std::vector<Step>> steps;
  std::map<std::string, size_t> used;

  // The step for the next query of host; nullptr when the script has none.
  const Step* Next(const std::string& host) {
    auto it = steps.find(host);
    if (it == steps.end()) it = steps.find("*");
    if (it == steps.end() || it->second.empty()) return nullptr;
    size_t& n = used[it->first];
    const Step* step = &it->second[n < it->second.size() ? n : it->second.size() - 1];
    n++;
    return step;
  }
};

bool ParseAddress(const std::string& text, uint32_t* out) {
  struct in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool LoadScript(const char* path, Script* script) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    number++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string host;
    Step step;
    if (!(words >> host)) continue;
    if (!(words >> step.action)) {
      wrintf("line %i: no action\r\n", number);
      return false;
    }
    if (step.action == "cname") words >> step.alias;
    if (step.action == "late" && !(words >> step.delayMs)) {
      wrintf("line %i: expected a delay in milliseconds\r\n", number);
      return false;
    }
    static const char* const kNoAddress[] = {"nxdomain", "servfail", "refused", "nodata", "truncated", "silent"};
    bool needsAddress = true;
    for (const char* a : kNoAddress) needsAddress = needsAddress && step.action != a;
    if (needsAddress) {
      std::string address;
      long ttl = 0;
      if (!(words >> address >> ttl) || !ParseAddress(address, &step.address)) {
        wrintf("line %i: expected an address and a TTL\r\n", number);
        return false;
      }
      step.ttl = (uint32_t)ttl;
    }
    script->steps[host].push_back(step);
  }
  return true;
}

// Appends one resource record; the name is either a compression pointer or written out.
struct Writer {
  uint8_t data[1024];
  uint32_t pos = 0;

  void U16(uint16_t v) { pos += Memory_WriteUInt16(data + pos, v); }
  void U32(uint32_t v) { pos += Memory_WriteUInt32(data + pos, v); }
  void Record(uint16_t namePointer, uint16_t type, uint32_t ttl) {
    U16((uint16_t)(0xC000 | namePointer));
    U16(type);
    U16(1);
    U32(ttl);
  }
};

// Builds the reply to a query as the step says; false when there is nothing to send.
// previousId is the id of the host's query before this one.
bool BuildReply(const Vexa_DNSClient_Response& query, const Step* step, uint16_t previousId, Writer* w) {
  const std::string action = step ? step->action : "nxdomain";
  if (action == "silent") return false;
  const char* name = query.questions[0].name;
  std::string asked = action == "otherquestion" ? std::string("other.") + name : std::string(name);

  uint16_t rcode = action == "nxdomain" ? 3 : action == "servfail" ? 2 : action == "refused" ? 5 : 0;
  bool empty = rcode || action == "nodata" || action == "truncated";
  uint16_t answers = empty ? 0 : action == "cname" ? 2 : 1;
  Vexa_DNSClient_Header h = {query.header.ID, (uint16_t)(0x8180 | rcode), 1, answers, 0, 0};
  if (action == "truncated") h.flags |= 0x0200;
  if (action == "wrongid") h.ID = (uint16_t)(h.ID ^ 0x5A5A);
  if (action == "previousid") h.ID = previousId;
  if (action == "noqr") h.flags &= (uint16_t)~0x8000;
  if (Vexa_DNSClient_WriteHeader(w->data, sizeof(w->data), &w->pos, &h) != 0 ||
      Vexa_DNSClient_WriteQuestion(w->data, sizeof(w->data), &w->pos, asked.c_str(), 1, 1) != 0)
    return false;
  if (!answers) return true;

  uint16_t addressOwner = 12;  // the question's name
  if (action == "cname") {
    w->Record(12, 5, step->ttl);
    uint32_t lengthAt = w->pos;
    w->U16(0);
    uint32_t aliasAt = w->pos;
    if (Vexa_DNSClient_WriteName(w->data, sizeof(w->data), &w->pos, step->alias.c_str()) != 0) return false;
    Memory_WriteUInt16(w->data + lengthAt, (uint16_t)(w->pos - aliasAt));
    addressOwner = (uint16_t)aliasAt;
  }
  w->Record(addressOwner, 1, step->ttl);
  w->U16(4);
  w->U32(step->address);
  return true;
}

int BoundUdp(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  struct sockaddr_in a = {};
  socklen_t len = sizeof(a);
  getsockname(fd, (struct sockaddr*)&a, &len);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* scriptPath = nullptr;
  long port = 0;
  const char* addressText = "127.0.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--script") == 0) scriptPath = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0) port = strtol(argv[i + 1], nullptr, 10);
    else if (strcmp(argv[i], "--address") == 0) addressText = argv[i + 1];
  }
  Script script;
  std::map<std::string, uint16_t> lastIds;  // the id of each host's latest query
  struct in_addr address;
  if (!scriptPath || port < 0 || port > 65535 || inet_pton(AF_INET, addressText, &address) != 1 ||
      (ntohl(address.s_addr) >> 24) != 127 || !LoadScript(scriptPath, &script)) {
    fprintf(stderr, "usage: vexa_dns_standin --script FILE [--port N] [--address 127.x.y.z]\n");
    return 2;
  }
  int fd = BoundUdp(address.s_addr, (uint16_t)port);
  int other = BoundUdp(address.s_addr, 0);
  if (fd < 0 || other < 0) {
    wrintf("vexa_dns_standin: cannot bind %s:%ld\r\n", addressText, port);
    return 1;
  }
  wrintf("vexa_dns_standin listening on %s:%u\r\n", addressText, (unsigned)PortOf(fd));

  for (;;) {
    uint8_t buffer[2048];
    struct sockaddr_in from = {};
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, (struct sockaddr*)&from, &fromLength);
    if (n < 0) continue;
    Vexa_DNSClient_Response* query = nullptr;
    if (Vexa_DNSClient_ParseResponse(buffer, (uint32_t)n, &query) != 0) continue;
    if (query->header.QDCOUNT >= 1) {
      const std::string host = query->questions[0].name;
      const Step* step = script.Next(host);
      Writer reply;
      bool send = BuildReply(*query, step, lastIds[host], &reply);
      lastIds[host] = query->header.ID;
      wrintf("query %u \"%s\": %s\r\n", (unsigned)query->header.ID, query->questions[0].name,
             step ? step->action.c_str() : "nxdomain");
      int replyFd = step && step->action == "otherport" ? other : fd;
      if (send && step && step->delayMs > 0) usleep((useconds_t)step->delayMs * 1000);
      if (send) sendto(replyFd, reply.data, reply.pos, 0, (struct sockaddr*)&from, fromLength);
    }
    Vexa_DNSClient_DisposeResponse(&query);
  }
}
