// TLS server. The generator of the server is shared by all its connections; they run in the
// same thread, so no lock is needed. A connection whose handshake fails is released at once.
#include "com/TLSServer.h"

#include <cstring>
#include <mbedtls/ssl_ciphersuites.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/StateMachineWorker.h"

// TLSServer_Work accepts one connection per call, so a burst of clients waits in the kernel's
// queue. The kernel cuts this number to its own limit, so the real queue may be shorter.
#define TLSSERVER_BACKLOG 4096

namespace {

// Translates the socket's convention into the library's: 0 (nothing moved now) must become
// WANT_WRITE so the session keeps its output and tries again later. Lengths above 32 bits are
// clamped, which is harmless because the library accepts a partial send.
int tlsserver_bio_send(void* context, const unsigned char* data, size_t length) {
  int n = Socket_Write((Socket*)context, data, length > UINT32_MAX ? UINT32_MAX : (uint32_t)length);
  if (n > 0) return n;
  if (n == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
  return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int tlsserver_bio_recv(void* context, unsigned char* buffer, size_t size) {
  auto* socket = (Socket*)context;
  int n = Socket_Read(socket, buffer, size > UINT32_MAX ? UINT32_MAX : (uint32_t)size);
  if (n > 0) return n;
  // The socket returns 0 both for "nothing yet" and for a closed peer, so its state decides.
  // Reporting WANT_READ for a closed socket would leave a handshake waiting for bytes that cannot
  // come.
  if (n == 0) return socket->state == SOCKET_STATE_CLOSED ? 0 : MBEDTLS_ERR_SSL_WANT_READ;  // 0: end of stream
  return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// Forward secrecy and AEAD only; the strongest first, ChaCha20 for clients without AES hardware.
const int kCiphersuites[] = {
#if defined(MBEDTLS_SSL_PROTO_TLS1_3)
    MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
    MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS1_3_AES_128_GCM_SHA256,
#endif
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    0,
};

// Either code can come out of a read as well as a write, since a handshake moves data both ways;
// neither is a failure.
bool Wants(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE; }

// One handshake step: 1 done, 0 wants more, negative failed.
int HandshakeStep(TLSServer_Connection* connection) {
  // Work, Read and Write all pass through here, so whichever runs next carries the handshake on.
  // Once it is done the step costs one test.
  if (connection->handshakeDone) return 1;
  int rc = mbedtls_ssl_handshake(&connection->ssl);
  if (rc == 0) {
    connection->handshakeDone = 1;
    return 1;
  }
  if (Wants(rc)) return 0;
  wrintf("TLSServer: mbedtls_ssl_handshake failed: %d\r\n", rc);
  return rc;
}

// Runs before the listener is created, so a server whose socket failed can still go through
// TLSServer_Dispose. The flag tells Dispose and the setters that the contexts may be used or
// freed.
void InitializeContexts(TLSServer* server) {
  mbedtls_ssl_config_init(&server->config);
  mbedtls_ctr_drbg_init(&server->drbg);
  mbedtls_entropy_init(&server->entropy);
  mbedtls_x509_crt_init(&server->ownCertificate);
  mbedtls_pk_init(&server->ownKey);
  server->mbedInitialized = 1;
}

// A failure line, unless the owner retries and logs once itself.
#define TLSSERVER_LOG(server, ...)               \
  do {                                           \
    if (!(server)->quiet) wrintf(__VA_ARGS__);   \
  } while (0)

// The key parser of 3.x needs a generator, so it is seeded before any key is read.
int Seed(TLSServer* server) {
  if (server->drbgSeeded) return 0;
  static const char personalisation[] = "tlsserver";
  // The length leaves out the terminating zero: sizeof gives 10 for "tlsserver", so 9 bytes are
  // mixed in.
  int rc = mbedtls_ctr_drbg_seed(&server->drbg, mbedtls_entropy_func, &server->entropy,
                                 (const unsigned char*)personalisation, sizeof(personalisation) - 1);
  if (rc != 0) {
    TLSSERVER_LOG(server, "TLSServer: mbedtls_ctr_drbg_seed failed: %d\r\n", rc);
    return -1;
  }
  server->drbgSeeded = 1;
  return 0;
}

// Drops a half-loaded certificate so a later load starts clean.
void ClearCertificate(TLSServer* server) {
  // Freeing and initialising again makes the contexts fit for another parse. With the flag at 0,
  // TLSServer_ListenOn refuses with -2 until a complete pair is loaded.
  mbedtls_x509_crt_free(&server->ownCertificate);
  mbedtls_pk_free(&server->ownKey);
  mbedtls_x509_crt_init(&server->ownCertificate);
  mbedtls_pk_init(&server->ownKey);
  server->certificateLoaded = 0;
}

}  // namespace

int TLSServer_Initialize(TLSServer* server, uint8_t reuseAddress, void* user) {
  if (!server) return -1;
  memset(server, 0, sizeof(*server));
  server->user = user;
  InitializeContexts(server);
  server->fd = Socket_CreateListener(reuseAddress);
  return server->fd < 0 ? -1 : 0;
}

int TLSServer_InitializePtr(uint8_t reuseAddress, void* user, TLSServer** server) {
  return WAllocator_InitializePtr(server, [&](TLSServer* s) {
    int rc = TLSServer_Initialize(s, reuseAddress, user);
    if (rc != 0) {
      wrintf("TLSServer_Initialize: %i\r\n", rc);
      // The contexts already exist when only the listener failed, so the record is disposed here
      // to release them.
      TLSServer_Dispose(s);
    }
    return rc;
  });
}

int TLSServer_SetCertificate(TLSServer* server, const char* certificatePath, const char* keyPath) {
  if (!server || !server->mbedInitialized || !certificatePath || !keyPath) return -1;
  // The old pair goes before the new one is read: after a failed load the server has no
  // certificate, not the previous one.
  ClearCertificate(server);
  if (Seed(server) != 0) return -2;
  int rc = mbedtls_x509_crt_parse_file(&server->ownCertificate, certificatePath);
  // The library returns a positive count when some certificates of a file did not parse. Testing
  // for non-zero refuses such a partial chain too.
  if (rc != 0) {
    TLSSERVER_LOG(server, "TLSServer: mbedtls_x509_crt_parse_file failed: %d\r\n", rc);
    ClearCertificate(server);
    return -1;
  }
  rc = TLSShim_ParseKeyFile(&server->ownKey, keyPath, &server->drbg);
  if (rc != 0) {
    TLSSERVER_LOG(server, "TLSServer: mbedtls_pk_parse_keyfile failed: %d\r\n", rc);
    ClearCertificate(server);
    return -2;
  }
  server->certificateLoaded = 1;
  return 0;
}

int TLSServer_SetCertificateData(TLSServer* server, const uint8_t* certificate, uint32_t certificateLength,
                                 const uint8_t* key, uint32_t keyLength) {
  if (!server || !server->mbedInitialized || !certificate || !key) return -1;
  ClearCertificate(server);
  if (Seed(server) != 0) return -2;
  // For PEM data the library expects certificateLength to include the terminating zero byte; DER
  // data is taken at its exact length. The same holds for the key below.
  int rc = mbedtls_x509_crt_parse(&server->ownCertificate, certificate, certificateLength);
  if (rc != 0) {
    TLSSERVER_LOG(server, "TLSServer: mbedtls_x509_crt_parse failed: %d\r\n", rc);
    ClearCertificate(server);
    return -1;
  }
  rc = TLSShim_ParseKey(&server->ownKey, key, keyLength, &server->drbg);
  if (rc != 0) {
    TLSSERVER_LOG(server, "TLSServer: mbedtls_pk_parse_key failed: %d\r\n", rc);
    ClearCertificate(server);
    return -2;
  }
  server->certificateLoaded = 1;
  return 0;
}

const int* TLSServer_Ciphersuites(void) { return kCiphersuites; }

int TLSServer_Listen(TLSServer* server, uint16_t port, TLSServer_OnConnection onConnection) {
  return TLSServer_ListenOn(server, htonl(INADDR_ANY), port, onConnection);
}

// The TLS configuration is completed before the socket is touched, so results -1 to -4 leave the
// descriptor open, while -5 and -6 come after it was closed.
int TLSServer_ListenOn(TLSServer* server, uint32_t address, uint16_t port, TLSServer_OnConnection onConnection) {
  if (!server || !server->mbedInitialized) return -1;
  TLSSERVER_LOG(server, "TLSServer_Listen(%u);\r\n", (unsigned)port);
  if (Seed(server) != 0) return -1;
  if (!server->certificateLoaded) {
    TLSSERVER_LOG(server, "TLSServer: certificate not loaded\r\n");
    return -2;
  }
  int rc = mbedtls_ssl_config_defaults(&server->config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    TLSSERVER_LOG(server, "TLSServer: mbedtls_ssl_config_defaults failed: %d\r\n", rc);
    return -3;
  }
  // The configuration keeps pointers to the generator, the suite list, the certificate and the
  // key, not copies. They must stay in place as long as the server or one of its connections uses
  // the configuration.
  mbedtls_ssl_conf_rng(&server->config, mbedtls_ctr_drbg_random, &server->drbg);
  TLSShim_MinimumTLS12(&server->config);
  mbedtls_ssl_conf_ciphersuites(&server->config, kCiphersuites);
  mbedtls_ssl_conf_authmode(&server->config, MBEDTLS_SSL_VERIFY_NONE);
  rc = mbedtls_ssl_conf_own_cert(&server->config, &server->ownCertificate, &server->ownKey);
  if (rc != 0) {
    TLSSERVER_LOG(server, "TLSServer: mbedtls_ssl_conf_own_cert failed: %d\r\n", rc);
    return -4;
  }
  rc = Socket_ListenOn(server->fd, address, port, TLSSERVER_BACKLOG, &server->address);
  if (rc != 0) {
    TLSServer_Disconnect(server);
    return rc == -1 ? -5 : -6;
  }
  // Read back from the bound address, because for port 0 the argument does not tell which port the
  // system chose.
  server->port = ntohs(server->address.sin_port);
  // Set last: until then TLSServer_Work returns 1 without accepting.
  server->onConnection = onConnection;
  return 0;
}

int TLSServer_Work(TLSServer* server) {
  if (!server || server->fd < 0 || !server->onConnection) return 1;
  Socket* socket = nullptr;
  int accepted = Socket_Accept(server->fd, &socket);
  // A negative accept result is reported as 0, like the failures further down; a positive one
  // means nothing was waiting.
  if (accepted != 0) return accepted < 0 ? 0 : 1;
  auto* connection = (TLSServer_Connection*)WAllocator_Calloc(sizeof(TLSServer_Connection));
  if (!connection) {
    Socket_DisposePtr(&socket);
    return 0;
  }
  // From here the connection owns the socket, so the failure paths below dispose the connection
  // alone. The session is initialised before setup so that it can be freed even when setup fails.
  connection->socket = socket;
  mbedtls_ssl_init(&connection->ssl);
  // The session refers to the server's configuration, so connections must be disposed before the
  // server is.
  int rc = mbedtls_ssl_setup(&connection->ssl, &server->config);
  if (rc != 0) {
    wrintf("TLSServer: mbedtls_ssl_setup failed: %d\r\n", rc);
    TLSServer_Connection_DisposePtr(&connection);
    return 0;
  }
  mbedtls_ssl_set_bio(&connection->ssl, connection->socket, tlsserver_bio_send, tlsserver_bio_recv, nullptr);
  // Usually the client's first message has not arrived and the step gives 0. The connection is
  // handed over all the same, and its reads and writes finish the handshake.
  if (HandshakeStep(connection) < 0) {
    TLSServer_Connection_DisposePtr(&connection);
    return 0;
  }
  if (server->onConnection(connection, server->user) != 0) TLSServer_Connection_DisposePtr(&connection);
  return 0;
}

int TLSServer_Connection_Read(TLSServer_Connection* connection, uint8_t* buffer, uint32_t size) {
  if (!connection || !connection->socket) return -1;
  int step = HandshakeStep(connection);
  if (step < 0) return -1;
  if (step == 0) return 0;
  int n = mbedtls_ssl_read(&connection->ssl, buffer, size);
  // Example: a record carries 100 bytes and the buffer takes 16. The other 84 are already out of
  // the socket, so without this call the loop could sleep on them.
  if (TLSServer_Connection_Pending(connection)) StateMachineWorker_MoreWork(nullptr);
  if (Wants(n)) return 0;
  // The library reports an end of stream without close-notify as 0, which callers here would take
  // for "nothing yet". A read of size 0 may rightly return 0 and is left alone.
  if (n == 0 && size > 0) return MBEDTLS_ERR_SSL_CONN_EOF;
  return n;
}

bool TLSServer_Connection_Pending(const TLSServer_Connection* connection) {
  return connection && connection->socket && TLSShim_HoldsInput(&connection->ssl);
}

int TLSServer_Connection_Write(TLSServer_Connection* connection, const uint8_t* data, uint32_t length) {
  if (!connection || !connection->socket) return -1;
  int step = HandshakeStep(connection);
  if (step < 0) return -1;
  if (step == 0) return 0;
  // May take fewer bytes than length, so the caller sends the rest itself. After a 0 the caller
  // must repeat the call with the same data and length, because the library may still hold that
  // record half sent.
  int n = mbedtls_ssl_write(&connection->ssl, data, length);
  return Wants(n) ? 0 : n;
}

void TLSServer_Connection_Disconnect(TLSServer_Connection* connection) {
  if (!connection) return;
  // Must come before the socket is disposed, since the session sends through it. The result is
  // ignored: the connection ends either way.
  if (connection->socket && connection->handshakeDone) (void)mbedtls_ssl_close_notify(&connection->ssl);
  Socket_DisposePtr(&connection->socket);
}

void TLSServer_Connection_Dispose(TLSServer_Connection* connection) {
  if (!connection) return;
  TLSServer_Connection_Disconnect(connection);
  mbedtls_ssl_free(&connection->ssl);
}

void TLSServer_Connection_DisposePtr(TLSServer_Connection** connection) {
  WAllocator_DisposePtr(connection, TLSServer_Connection_Dispose);
}

void TLSServer_Disconnect(TLSServer* server) {
  if (!server) return;
  // A zeroed record never opened a descriptor: its fd 0 is not ours to close.
  if (server->mbedInitialized && server->fd >= 0) Socket_CloseListener(server->fd);
  // Makes a second call harmless and keeps TLSServer_Work from accepting.
  server->fd = -1;
}

void TLSServer_Dispose(TLSServer* server) {
  if (!server) return;
  TLSServer_Disconnect(server);
  if (server->mbedInitialized) {
    mbedtls_pk_free(&server->ownKey);
    mbedtls_x509_crt_free(&server->ownCertificate);
    mbedtls_ssl_config_free(&server->config);
    mbedtls_ctr_drbg_free(&server->drbg);
    mbedtls_entropy_free(&server->entropy);
  }
  // Clearing the record also clears mbedInitialized, so a second Dispose frees nothing twice. The
  // descriptor is set to -1 again because 0 is a valid one.
  memset(server, 0, sizeof(*server));
  server->fd = -1;
}

void TLSServer_DisposePtr(TLSServer** server) { WAllocator_DisposePtr(server, TLSServer_Dispose); }
