// The controller's own resolver of host names to IPv4 addresses. It sends DNS queries for A
// records over UDP to the resolver the option dns= names, or else to the system's resolvers (the
// "nameserver" lines of /etc/resolv.conf, in order, read again when the file changes), keeps
// the answers in a table of 16 entries and never blocks: Vexa_DNSClient_Resolve answers at once from the table, or starts a query and tells
// the caller to ask again. Replies are taken in by the round-robin task "Vexa_DNSClient", which
// sleeps while no query is outstanding. A resolver that leaves a query unanswered, or answers
// SERVFAIL or REFUSED, hands the query to the next one. A failed lookup is logged once per name
// and change of cause, naming the resolver asked and the cause, and
// Vexa_DNSClient_FailureText gives the same words to the callers that report it.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "core/StateMachineWorker.h"

#define VEXA_DNSCLIENT_ENTRIES 16
#define VEXA_DNSCLIENT_NAME_CAPACITY 256   // 255 characters of dotted text and the terminator
#define VEXA_DNSCLIENT_RDATA_CAPACITY 258  // longer record data is cut
#define VEXA_DNSCLIENT_QUERY_TIMEOUT_MS 10000u
#define VEXA_DNSCLIENT_MIN_TTL 10u      // seconds
#define VEXA_DNSCLIENT_MAX_TTL 86400u   // seconds: answers are refreshed at least daily

// Results of Vexa_DNSClient_Resolve.
#define VEXA_DNS_PENDING 1   // a query is out, ask again
#define VEXA_DNS_RESOLVED 2  // the address is current
#define VEXA_DNS_STALE 3     // a query is out; the previous, expired address is returned
#define VEXA_DNS_FAILED 4    // no address and no query: bad name, table busy, or the name does not resolve

// Entry states.
#define VEXA_DNS_ENTRY_NEW 0
#define VEXA_DNS_ENTRY_QUERYING 1
#define VEXA_DNS_ENTRY_RESOLVED 2
#define VEXA_DNS_ENTRY_FAILED 4

// Response codes of a reply that fail an entry at once.
#define VEXA_DNS_RCODE_SERVFAIL 2
#define VEXA_DNS_RCODE_NXDOMAIN 3
#define VEXA_DNS_RCODE_REFUSED 5

#define VEXA_DNSCLIENT_MAX_HOST 253  // characters of text, a trailing dot not counted: 255 bytes on the wire
#define VEXA_DNSCLIENT_MAX_RESOLVERS 3  // as many nameserver lines as the system's own resolver takes
#define VEXA_DNSCLIENT_RESOLV_CONF "/etc/resolv.conf"
#define VEXA_DNSCLIENT_PATH_CAPACITY 256
#define VEXA_DNSCLIENT_FAILURES 16  // names whose failure was logged

// Why a lookup failed.
#define VEXA_DNS_CAUSE_NONE 0
#define VEXA_DNS_CAUSE_TIMEOUT 1      // no answer within the time-out
#define VEXA_DNS_CAUSE_NXDOMAIN 2     // the name does not exist
#define VEXA_DNS_CAUSE_SERVFAIL 3     // the resolver could not answer
#define VEXA_DNS_CAUSE_REFUSED 4      // the resolver refused to answer
#define VEXA_DNS_CAUSE_NO_ADDRESS 5   // the name exists without an IPv4 address
#define VEXA_DNS_CAUSE_NO_RESOLVER 6  // no resolver is configured
#define VEXA_DNS_CAUSE_NOT_SENT 7     // the query could not be sent

// A name whose failure was logged: the cause and the resolver it came from (a resolver index of
// the client, or 0xFF for none), so the same failure is not logged again.
struct Vexa_DNSClient_Failure {
  char host[VEXA_DNSCLIENT_MAX_HOST + 1];  // "" when the slot is free
  uint8_t cause;
  uint32_t resolver;  // host byte order; 0 for none
  uint16_t port;
};

// One table entry; all zero when free, in use while host is set.
struct Vexa_DNSClient_Entry {
  uint8_t stale;     // 1: address stems from an earlier answer and a refresh went unanswered
  char* host;        // the host name as the caller gave it (owned copy)
  int32_t state;     // VEXA_DNS_ENTRY_*
  uint16_t queryId;  // identifier of the last query sent for this entry
  uint64_t time;     // monotonic ms: entry made, answer applied, or failure
  uint32_t ttl;      // seconds the answer stays fresh, 10 to 86400
  uint32_t address;  // IPv4 address in host byte order, 0 when none is known
  uint64_t lastUsed; // monotonic ms of the last Resolve of this host; the eviction order
  uint8_t rcode;     // response code of the reply that failed the entry, 0 otherwise
  uint64_t sent;     // monotonic ms when the last query left; it is pending until sent + time-out
  uint8_t negative;  // 1: the resolver answered that the name has no address (until the entry expires)
  uint8_t told;      // 1: a Resolve was answered with the failure of an unanswered query
  uint8_t resolver;  // index of the resolver the last query went to
  uint8_t cause;     // VEXA_DNS_CAUSE_* of the failure, while the entry is failed
};

struct Vexa_DNSClient {
  uint32_t resolverAddress;  // the first resolver, host byte order; 0 when there is none
  uint16_t resolverPort;
  int32_t fd;  // non-blocking UDP socket
  struct sockaddr_in resolverSocketAddress;  // the first resolver, where every query goes first
  uint32_t resolvers[VEXA_DNSCLIENT_MAX_RESOLVERS];  // host byte order, in the order they are asked
  uint8_t resolverCount;
  uint8_t fromSystem;  // the resolvers come from the file resolvConf (port resolverPort)
  char resolvConf[VEXA_DNSCLIENT_PATH_CAPACITY];
  uint64_t resolvConfKey[4];  // device, inode, size and modification time (ns) as last read
  Vexa_DNSClient_Failure failures[VEXA_DNSCLIENT_FAILURES];
  uint8_t nextFailure;  // the slot a new name takes when none is free
  uint16_t nextQueryId;  // random, drawn anew for every query
  StateMachineTask* task;
  uint64_t nextWork;  // monotonic ms before which the task does nothing
  Vexa_DNSClient_Entry entries[VEXA_DNSCLIENT_ENTRIES];
};

extern Vexa_DNSClient* g_Vexa_DNSClient;

#define VEXA_DNSCLIENT_DEFAULT_PORT 53u

// Vexa_DNSClient_ParseResolver results.
#define VEXA_DNS_RESOLVER_BAD_ADDRESS -1  // not a dotted IPv4 address
#define VEXA_DNS_RESOLVER_BAD_PORT -2     // not 1 to 65535 in decimal digits

// Reads the resolver setting "address[:port]" (port 53 when none is given). Unless the result is
// 0 the outputs are left as they were.
// Results: 0; 1 no text (the system's resolvers are meant); VEXA_DNS_RESOLVER_ codes.
int Vexa_DNSClient_ParseResolver(const char* text, uint32_t* resolverIPv4, uint16_t* resolverPort);
// Creates the client, its socket and its task. A client that exists is disposed first.
// Results: 0; -1 no memory; -2 socket not created.
int Vexa_DNSClient_Initialize(uint32_t resolverIPv4, uint16_t resolverPort);
// As Vexa_DNSClient_Initialize with the system's resolvers: the "nameserver" lines (IPv4, at most
// three) of the file Vexa_DNSClient_SetSystemResolvers names, each asked on that port. The file
// is read again before a query when it has changed. Without one, every lookup fails (logged).
int Vexa_DNSClient_InitializeSystem(void);
// Where the system's resolvers are read from and their port: /etc/resolv.conf and 53 unless a
// test points them at a file and a stand-in of its own. Taken by the next InitializeSystem;
// none or empty restores the default path.
void Vexa_DNSClient_SetSystemResolvers(const char* path, uint16_t port);
// Why the last lookup of host failed, in words that name the resolver ("NXDOMAIN (no such
// name) from 127.0.0.1:53"); "" when no failure of it is known. The text lives until the next call.
const char* Vexa_DNSClient_FailureText(const char* host);
// host -> IPv4 address in host byte order (ipv4 may be NULL). "localhost" and dotted quads are
// answered at once without the table; one trailing dot is dropped ("a.test." is "a.test").
// Results: VEXA_DNS_RESOLVED, VEXA_DNS_PENDING, VEXA_DNS_STALE (a refresh is out and the
// expired address is in *ipv4, until the new one arrives or the refresh fails) or
// VEXA_DNS_FAILED. A query that the resolver leaves unanswered for the time-out, with no earlier
// address to fall back on, is answered VEXA_DNS_FAILED once; the Resolve after that asks again.
int Vexa_DNSClient_Resolve(const char* host, uint32_t* ipv4);
// Deletes the task, releases every entry and frees the client. Safe without a client. Must run
// before the task worker is disposed.
void Vexa_DNSClient_Dispose(void);

// ---- DNS messages (RFC 1035), used by the client and by the stand-in resolver --------------

struct Vexa_DNSClient_Header {
  uint16_t ID, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT;
};

struct Vexa_DNSClient_Question {
  char name[VEXA_DNSCLIENT_NAME_CAPACITY];
  uint16_t QTYPE, QCLASS;
};

struct Vexa_DNSClient_Answer {
  char name[VEXA_DNSCLIENT_NAME_CAPACITY];
  uint16_t TYPE, CLASS;
  int32_t TTL;
  uint16_t RDLENGTH;  // as on the wire; at most VEXA_DNSCLIENT_RDATA_CAPACITY bytes are kept
  uint8_t RDATA[VEXA_DNSCLIENT_RDATA_CAPACITY];
};

// A decoded reply: the header, every question, and one answer record: the first A record of
// class IN with four bytes of data, or the first record when there is none.
struct Vexa_DNSClient_Response {
  Vexa_DNSClient_Header header;
  Vexa_DNSClient_Question* questions;  // QDCOUNT records
  uint8_t hasAnswer;
  Vexa_DNSClient_Answer answer;
};

// Decodes a datagram into a new response (*response, freed with Vexa_DNSClient_DisposeResponse).
// Results: 0; -1 header too short; -2 no memory; -3 a question does not decode, or the datagram
// is too short for the number of questions it claims; -4 an answer record does not decode.
// Every failure is logged and leaves *response NULL.
int Vexa_DNSClient_ParseResponse(const uint8_t* data, uint32_t length, Vexa_DNSClient_Response** response);
void Vexa_DNSClient_DisposeResponse(Vexa_DNSClient_Response** response);
// Decodes a possibly compressed name at *pos into name (dotted text) and moves *pos past it.
// Results: 0; -1 (logged) for a name past the end, longer than 255 characters, with a reserved
// length byte, or with a pointer that does not point to an earlier position.
int Vexa_DNSClient_ParseName(const uint8_t* data, uint32_t length, uint32_t* pos,
                             char name[VEXA_DNSCLIENT_NAME_CAPACITY]);

// Writers append at *pos within capacity and move *pos on.
// Header: 0; -1 fewer than 12 bytes left.
int Vexa_DNSClient_WriteHeader(uint8_t* buffer, uint32_t capacity, uint32_t* pos, const Vexa_DNSClient_Header* h);
// Name as length-prefixed labels and a zero byte; one trailing dot ends the name. Results: 0;
// -1 a label before the last dot is longer than 63 characters; -2 the last label is; -3 no
// room; -4 an empty label (an empty name, a leading dot or two dots in a row).
int Vexa_DNSClient_WriteName(uint8_t* buffer, uint32_t capacity, uint32_t* pos, const char* name);
// Name, QTYPE and QCLASS: 0, WriteName's codes, or -3 no room.
int Vexa_DNSClient_WriteQuestion(uint8_t* buffer, uint32_t capacity, uint32_t* pos, const char* name,
                                 uint16_t qtype, uint16_t qclass);
