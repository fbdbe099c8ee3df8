// TLS client: TLS 1.2 over a non-blocking TCP socket (the mbedtls 2.28 of Debian 12 has no
// TLS 1.3; a server that speaks only 1.3 cannot be reached), with the same step-by-step shape
// as the TCP client, so the HTTP client plugs either one into its request task. The handshake is
// not a step of its own; it runs inside the first reads and writes. The server certificate must
// verify against a CA bundle (the system bundle unless another is set) and match the host: a
// host name its DNS names (sent as SNI), an IPv4 or IPv6 literal one of its IP address entries
// (no SNI is sent for a literal, RFC 6066).
//
// Every failure is logged once per connection with its cause, and kept for the user
// (TLSClient_FailureText): the certificate's verification result, the alert the server sent,
// the socket's error (for one, "Connection refused"), or the library's error text.
//
// Parsing a CA bundle of a few hundred certificates costs milliseconds, so each bundle file is
// parsed once per process and the chain is shared, read-only, by every client.
//
// Transfer results follow the carriers' convention: a positive byte count; 0 when nothing can be
// moved now; a negative mbedtls code on failure. A peer that closes the connection (with or
// without close-notify) makes reads return a negative code (MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY or
// MBEDTLS_ERR_SSL_CONN_EOF), so users can tell the end of a stream from "nothing yet".
#pragma once
#include <cstdint>

#include "Libs/wString.h"
#include "com/TLSShim.h"
#include "core/Socket.h"

#define TLSCLIENT_STATE_CREATED 0
#define TLSCLIENT_STATE_CONNECTING 1
#define TLSCLIENT_STATE_READY 3
#define TLSCLIENT_STATE_DISCONNECTED 4
#define TLSCLIENT_STATE_FAILED -1

#define TLSCLIENT_CA_PATH_CAPACITY 256
#define TLSCLIENT_FAILURE_CAPACITY 256
#define TLSCLIENT_SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"

struct TLSClient {
  wString host;   // resolved, and verified against the server certificate
  uint16_t port;
  int32_t state;  // TLSCLIENT_STATE_*
  char caBundlePath[TLSCLIENT_CA_PATH_CAPACITY];
  Socket* socket;  // owned; none before the first connect step
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config config;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt* caChain;  // the shared chain of caBundlePath; not owned
  uint8_t drbgSeeded;
  uint8_t caLoaded;
  uint8_t configured;  // the configuration is set up (once per client)
  uint8_t mbedInitialized;
  uint8_t ipLength;     // 4 or 16 when the host is an IP literal, else 0
  uint8_t ip[16];       // the literal's address, checked against the certificate's IP entries
  uint8_t failureLogged;  // the failure of this connection was logged
  int32_t socketError;  // errno of the last failed socket transfer, 0 for none
  int32_t lastError;    // the library's code of the last failure, 0 for none
  char failure[TLSCLIENT_FAILURE_CAPACITY];  // what failed, "" while nothing did
  char loggedFailure[TLSCLIENT_FAILURE_CAPACITY];  // the failure logged last, "" after data arrived
};

// Copies host, state 0, empty CA path, no socket; initialises the mbedtls contexts.
// Results: 0; -1 the host string was not created.
int TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port);
// Results: 0; -1 no memory or no out pointer; -2 initialisation failed.
int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** client);
// Stores at most 255 characters of path.
void TLSClient_SetCABundle(TLSClient* client, const char* path);
// One connect step. Results: 0 ready (the TCP connection may still be completing: its outcome
// shows in the first read or write); 2 pending (the name is not resolved yet); 3 error, also
// when the socket reports a failed connection (for one, refused). Each error is logged.
int TLSClient_Connect(TLSClient* client);
// mbedtls_ssl_read / mbedtls_ssl_write (the first ones drive the handshake): bytes moved; 0 when
// the library wants more I/O; any other library result unchanged (negative: failed).
// A read that leaves input in the session (see TLSClient_Pending) reports more work to the task
// worker, so the loop does not sleep on bytes that are no longer in the socket.
int TLSClient_Read(TLSClient* client, uint8_t* buffer, uint32_t size);
// True when the session holds input that poll cannot see: read again without waiting.
bool TLSClient_Pending(const TLSClient* client);
int TLSClient_Write(TLSClient* client, const uint8_t* data, uint32_t length);
// What the last failure of the client was ("" while none): the verification result, the
// server's alert, the socket error or the library's error text.
const char* TLSClient_FailureText(const TLSClient* client);
// Sends close-notify when a session runs, disposes the socket, state 4. Always 1.
int TLSClient_Disconnect(TLSClient* client);
// Safe on a zeroed record and when called twice.
void TLSClient_Dispose(TLSClient* client);
void TLSClient_DisposePtr(TLSClient** client);

// ---- process-wide CA settings ---------------------------------------------------------------
// The bundle the HTTP clients give their TLS clients; the system bundle until set. Empty or
// none restores the system bundle. At most 255 characters are kept.
void TLSClient_SetDefaultCABundle(const char* path);
const char* TLSClient_GetDefaultCABundle(void);
// The shared chain parsed from path (parsed on the first call for that path). Results: the
// chain, or none when the file does not parse; *rc receives the library's code on failure.
mbedtls_x509_crt* TLSClient_SharedCAChain(const char* path, int* rc);
// Frees every shared chain. Only when no client exists any more (process end, tests).
void TLSClient_ReleaseSharedCAChains(void);
