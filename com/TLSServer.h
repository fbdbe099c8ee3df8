// TLS server: a non-blocking listening socket on all local addresses (or one, TLSServer_ListenOn)
// whose Work accepts one connection per call and hands it, with its own TLS session, to a
// callback; the HTTP server runs on it when it is given a certificate and key. The handshake
// starts in Work and finishes in the connection's first reads. Client certificates are not
// requested.
//
// TLS 1.2 or higher, with forward secrecy and an AEAD cipher only: in TLS 1.2 ECDHE (RSA or
// ECDSA certificates) with AES-GCM or ChaCha20-Poly1305, in TLS 1.3 (where the library has it)
// its AES-GCM and ChaCha20-Poly1305 suites. A client that offers none of them (CBC, SHA-1 MACs,
// static RSA or DHE key exchange) fails its handshake.
//
// Connection transfer results: a positive byte count; 0 while the handshake or the transfer
// wants more I/O; a negative mbedtls code on failure or when the peer closed the connection.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "com/TLSShim.h"
#include "core/Socket.h"

struct TLSServer_Connection {
  Socket* socket;  // owned
  mbedtls_ssl_context ssl;
  uint8_t handshakeDone;
};

// Receives an accepted connection. 0: the callback keeps it and disposes it later
// (TLSServer_Connection_DisposePtr); anything else: the server disposes it right after the call.
typedef int (*TLSServer_OnConnection)(TLSServer_Connection* connection, void* user);

struct TLSServer {
  uint16_t port;  // the listening port (the one the system chose for port 0)
  int32_t fd;     // listening descriptor, -1 when closed
  struct sockaddr_in address;
  TLSServer_OnConnection onConnection;
  void* user;
  mbedtls_ssl_config config;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt ownCertificate;
  mbedtls_pk_context ownKey;
  uint8_t drbgSeeded;
  uint8_t certificateLoaded;
  uint8_t mbedInitialized;
  uint8_t quiet;  // set by the owner: failures are returned without a log line
};

// Creates the non-blocking, close-on-exec stream socket (SO_REUSEADDR when reuseAddress is 1) and
// initialises the mbedtls contexts. Results: 0; -1 no socket.
int TLSServer_Initialize(TLSServer* server, uint8_t reuseAddress, void* user);
// Results: 0; -1 no memory; -2 initialisation failed (logged "TLSServer_Initialize: %i").
int TLSServer_InitializePtr(uint8_t reuseAddress, void* user, TLSServer** server);
// Parses the certificate chain (PEM or DER) and the unencrypted private key. Results: 0; -1 the
// certificate did not parse; -2 the key did not parse (each logged with the library's code).
int TLSServer_SetCertificate(TLSServer* server, const char* certificatePath, const char* keyPath);
int TLSServer_SetCertificateData(TLSServer* server, const uint8_t* certificate, uint32_t certificateLength,
                                 const uint8_t* key, uint32_t keyLength);
// Seeds the generator, configures TLS 1.2 or higher with the own certificate and the suites
// above, binds 0.0.0.0:port and listens. Results: 0; -1 generator not seeded; -2 no certificate
// loaded; -3 configuration defaults refused; -4 own certificate refused; -5 bind failed; -6
// listen failed (the descriptor is closed then).
int TLSServer_Listen(TLSServer* server, uint16_t port, TLSServer_OnConnection onConnection);
// As TLSServer_Listen on one local IPv4 address (network byte order; INADDR_ANY for all).
int TLSServer_ListenOn(TLSServer* server, uint32_t address, uint16_t port, TLSServer_OnConnection onConnection);
// The suites offered: a list ending in 0, as mbedtls takes it.
const int* TLSServer_Ciphersuites(void);
// Accepts at most one waiting connection, takes the first handshake step and hands it over.
// Results: 0 a connection was accepted (whatever became of it); 1 nothing was waiting.
int TLSServer_Work(TLSServer* server);
// A read that leaves input in the session reports more work to the task worker, as the
// client's does.
int TLSServer_Connection_Read(TLSServer_Connection* connection, uint8_t* buffer, uint32_t size);
// True when the session holds input that poll cannot see: read again without waiting.
bool TLSServer_Connection_Pending(const TLSServer_Connection* connection);
int TLSServer_Connection_Write(TLSServer_Connection* connection, const uint8_t* data, uint32_t length);
// Sends close-notify (once the handshake is done) and disposes the socket.
void TLSServer_Connection_Disconnect(TLSServer_Connection* connection);
void TLSServer_Connection_Dispose(TLSServer_Connection* connection);
void TLSServer_Connection_DisposePtr(TLSServer_Connection** connection);
void TLSServer_Disconnect(TLSServer* server);
// Safe on a zeroed record and when called twice.
void TLSServer_Dispose(TLSServer* server);
void TLSServer_DisposePtr(TLSServer** server);
