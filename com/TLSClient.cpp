// TLS client over the non-blocking socket. Two decisions keep a failing connection from looking
// like a slow one: the transport functions report a socket error as an error (mbedtls would
// otherwise be told "try later" and a refused or reset connection would only end by time-out),
// and a stream the peer closed reads as end of stream. A client that connects again starts a
// fresh TLS session on its new socket. A failure is described once, at the point it happens,
// from what the library and the socket can still tell then.
#include "com/TLSClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mbedtls/oid.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "core/StateMachineWorker.h"
#include "core/Vexa_DNSClient.h"

namespace {

char g_DefaultCABundle[TLSCLIENT_CA_PATH_CAPACITY] = TLSCLIENT_SYSTEM_CA_BUNDLE;

// A handful of bundles at most: the system one and a configured one.
constexpr int kSharedChains = 4;
struct SharedChain {
  char path[TLSCLIENT_CA_PATH_CAPACITY];
  mbedtls_x509_crt chain;
  bool used;
};
SharedChain g_SharedChains[kSharedChains];

void CopyPath(char* to, const char* from) {
  size_t n = from ? strnlen(from, TLSCLIENT_CA_PATH_CAPACITY - 1) : 0;
  if (n) memcpy(to, from, n);
  to[n] = '\0';
}

// 0 when the socket has no pending error; the error (or -1 when it cannot be asked) otherwise.
int PendingError(const Socket* socket) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (!socket || socket->fd < 0 || getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  return error;
}

// The bio context is the client, so a failed transfer keeps the socket's errno for the report.
int tlsclient_bio_send(void* context, const unsigned char* data, size_t length) {
  auto* client = (TLSClient*)context;
  int n = Socket_Write(client->socket, data, length > UINT32_MAX ? UINT32_MAX : (uint32_t)length);
  if (n > 0) return n;
  if (n == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
  client->socketError = errno;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int tlsclient_bio_recv(void* context, unsigned char* buffer, size_t size) {
  auto* client = (TLSClient*)context;
  Socket* socket = client->socket;
  int n = Socket_Read(socket, buffer, size > UINT32_MAX ? UINT32_MAX : (uint32_t)size);
  if (n > 0) return n;
  if (n == 0) return socket->state == SOCKET_STATE_CLOSED ? 0 : MBEDTLS_ERR_SSL_WANT_READ;  // 0: end of stream
  client->socketError = errno;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// The failure just kept, with the host and port, once per connection, and not again for the next
// connection while it fails the same way (a link that tries again does not repeat the line).
void LogFailure(TLSClient* client) {
  if (!client->failureLogged && strcmp(client->failure, client->loggedFailure) != 0)
    wrintf("TLSClient: %s:%u: %s\r\n", client->host.str ? client->host.str : "", (unsigned)client->port,
           client->failure);
  snprintf(client->loggedFailure, sizeof(client->loggedFailure), "%s", client->failure);
  client->failureLogged = 1;
}

// Keeps what failed for the user; logs it unless log is false (the caller logs it).
void NoteFailure(TLSClient* client, bool log, const char* format, ...) __attribute__((format(printf, 3, 4)));
void NoteFailure(TLSClient* client, bool log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(client->failure, sizeof(client->failure), format, args);
  va_end(args);
  if (log) LogFailure(client);
  client->failureLogged = 1;
}

// A failed connect step: kept for the user and logged as every failure is.
void ConnectFailed(TLSClient* client, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ConnectFailed(TLSClient* client, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(client->failure, sizeof(client->failure), format, args);
  va_end(args);
  LogFailure(client);
}

int Fail(TLSClient* client) {
  client->state = TLSCLIENT_STATE_FAILED;
  return 3;
}

const char* AlertName(int description) {
  switch (description) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 90: return "user_canceled";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return "unknown alert";
  }
}

// Describes a failed read or write: the verification result, the server's alert, the socket's
// error, else the library's text.
void DescribeFailure(TLSClient* client, int rc) {
  client->lastError = rc;
  const char* phase = TLSShim_HandshakeOver(&client->ssl) ? "" : "handshake failed: ";
  if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    char info[192];
    uint32_t flags = mbedtls_ssl_get_verify_result(&client->ssl);
    int n = mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags);
    if (n < 0) snprintf(info, sizeof(info), "flags 0x%08x", (unsigned)flags);
    // One line: the library ends each reason with a line break.
    size_t length = strlen(info);
    while (length && (info[length - 1] == '\n' || info[length - 1] == ' ')) info[--length] = '\0';
    for (char* p = info; *p; ++p)
      if (*p == '\n') *p = ';';
    return NoteFailure(client, true, "%scertificate verification failed: %s", phase, info);
  }
  if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) {
    int alert = TLSShim_ReceivedAlert(&client->ssl);
    return NoteFailure(client, true, "%sthe server sent the fatal alert %d (%s)", phase, alert, AlertName(alert));
  }
#if defined(MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION)
  if (rc == MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION)
#else
  if (rc == MBEDTLS_ERR_SSL_BAD_PROTOCOL_VERSION)
#endif
    return NoteFailure(client, true, "%sthe server chose a protocol version below TLS 1.2", phase);
  if ((rc == MBEDTLS_ERR_NET_SEND_FAILED || rc == MBEDTLS_ERR_NET_RECV_FAILED) && client->socketError)
    return NoteFailure(client, true, "%sconnection failed: %s", phase, strerror(client->socketError));
  char text[128];
  mbedtls_strerror(rc, text, sizeof(text));
  NoteFailure(client, true, "%s%s (-0x%04X)", phase, text, (unsigned)-rc);
}

// True when the certificate names the literal: one of its IP address entries holds it. A
// certificate that names it as text, as the library's own check of a host name would have
// taken it (a DNS entry, or the common name when there are no entries), passes too.
bool CertificateNamesAddress(const TLSClient* client, const mbedtls_x509_crt* crt) {
  bool any = false;
  size_t hostLength = strlen(client->host.str);
  for (const mbedtls_x509_sequence* s = &crt->subject_alt_names; s && s->buf.p; s = s->next) {
    any = true;
    const mbedtls_x509_buf& b = s->buf;
    bool address = b.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7);
    if (address && b.len == client->ipLength && memcmp(b.p, client->ip, b.len) == 0)
      return true;
    if (b.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2) && b.len == hostLength &&
        strncasecmp((const char*)b.p, client->host.str, hostLength) == 0)
      return true;
  }
  if (any) return false;
  for (const mbedtls_x509_name* n = &crt->subject; n; n = n->next)
    if (n->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0 && n->val.len == hostLength &&
        strncasecmp((const char*)n->val.p, client->host.str, hostLength) == 0)
      return true;
  return false;
}

// The check of the server's own certificate for an IP literal, which the library leaves out
// once no host name is set.
int VerifyAddress(void* context, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
  auto* client = (TLSClient*)context;
  if (depth == 0 && client->ipLength && !CertificateNamesAddress(client, crt))
    *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  return 0;
}

// The configuration depends only on the shared chain and the generator, so it is set up once.
int Configure(TLSClient* client) {
  if (client->configured) return 0;
  int rc = mbedtls_ssl_config_defaults(&client->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    wrintf("TLSClient: mbedtls_ssl_config_defaults failed: %d\n", rc);
    return rc;
  }
  mbedtls_ssl_conf_authmode(&client->config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&client->config, mbedtls_ctr_drbg_random, &client->drbg);
  mbedtls_ssl_conf_ca_chain(&client->config, client->caChain, nullptr);
  TLSShim_MinimumTLS12(&client->config);
  client->configured = 1;
  return 0;
}

}  // namespace

void TLSClient_SetDefaultCABundle(const char* path) {
  if (!path || !*path) path = TLSCLIENT_SYSTEM_CA_BUNDLE;
  CopyPath(g_DefaultCABundle, path);
}

const char* TLSClient_GetDefaultCABundle(void) { return g_DefaultCABundle; }

mbedtls_x509_crt* TLSClient_SharedCAChain(const char* path, int* rc) {
  if (rc) *rc = 0;
  if (!path || !*path) return nullptr;
  for (SharedChain& s : g_SharedChains)
    if (s.used && strcmp(s.path, path) == 0) return &s.chain;
  SharedChain* slot = nullptr;
  for (SharedChain& s : g_SharedChains)
    if (!s.used) {
      slot = &s;
      break;
    }
  if (!slot) {
    if (rc) *rc = -1;
    return nullptr;
  }
  mbedtls_x509_crt_init(&slot->chain);
  int result = mbedtls_x509_crt_parse_file(&slot->chain, path);
  // A positive result counts certificates of the bundle that did not parse; the rest is usable.
  if (result < 0 || slot->chain.version == 0) {
    mbedtls_x509_crt_free(&slot->chain);
    if (rc) *rc = result < 0 ? result : -1;
    return nullptr;
  }
  CopyPath(slot->path, path);
  slot->used = true;
  return &slot->chain;
}

void TLSClient_ReleaseSharedCAChains(void) {
  for (SharedChain& s : g_SharedChains) {
    if (!s.used) continue;
    mbedtls_x509_crt_free(&s.chain);
    s.used = false;
    s.path[0] = '\0';
  }
}

int TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port) {
  if (!client) return -1;
  memset(client, 0, sizeof(*client));
  client->port = port;
  client->state = TLSCLIENT_STATE_CREATED;
  mbedtls_ssl_init(&client->ssl);
  mbedtls_ssl_config_init(&client->config);
  mbedtls_ctr_drbg_init(&client->drbg);
  mbedtls_entropy_init(&client->entropy);
  client->mbedInitialized = 1;
  if (wString_Initialize(&client->host, 8) != 0 || wString_Set(&client->host, host) != 0) return -1;
  return 0;
}

int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** client) {
  int rc = WAllocator_InitializePtr(client, [&](TLSClient* c) {
    int r = TLSClient_Initialize(c, host, port);
    if (r != 0) TLSClient_Dispose(c);
    return r;
  });
  if (rc == WAllocator_INIT_FAILED) wrintf("TLSClient_Initialize: %i\r\n", -1);
  return rc;
}

void TLSClient_SetCABundle(TLSClient* client, const char* path) {
  if (client) CopyPath(client->caBundlePath, path);
}

int TLSClient_Connect(TLSClient* client) {
  if (!client || !client->mbedInitialized) return 3;
  if (client->state == TLSCLIENT_STATE_READY) return 0;
  // A new attempt: nothing of an earlier failure is reported for it.
  client->failure[0] = '\0';
  client->failureLogged = 0;
  client->socketError = 0;
  client->lastError = 0;
  if (!client->drbgSeeded) {
    static const char personalisation[] = "tlsclient";
    int rc = mbedtls_ctr_drbg_seed(&client->drbg, mbedtls_entropy_func, &client->entropy,
                                   (const unsigned char*)personalisation, sizeof(personalisation) - 1);
    if (rc != 0) {
      ConnectFailed(client, "mbedtls_ctr_drbg_seed failed: %d", rc);
      return Fail(client);
    }
    client->drbgSeeded = 1;
  }
  if (!client->caLoaded) {
    if (!client->caBundlePath[0]) {
      ConnectFailed(client, "CA bundle path not set");
      return Fail(client);
    }
    int rc = 0;
    client->caChain = TLSClient_SharedCAChain(client->caBundlePath, &rc);
    if (!client->caChain) {
      if (access(client->caBundlePath, R_OK) != 0)
        ConnectFailed(client, "the CA bundle \"%s\" (option ca_bundle) cannot be read: %s", client->caBundlePath,
                      strerror(errno));
      else
        ConnectFailed(client, "the CA bundle \"%s\" (option ca_bundle) holds no certificate that parses (mbedtls -0x%04X)",
                      client->caBundlePath, (unsigned)-rc);
      return Fail(client);
    }
    client->caLoaded = 1;
  }
  uint32_t ipv4 = 0;
  int resolved = Vexa_DNSClient_Resolve(client->host.str, &ipv4);
  if (resolved == VEXA_DNS_PENDING) {
    client->state = TLSCLIENT_STATE_CONNECTING;
    return 2;
  }
  if (resolved != VEXA_DNS_RESOLVED && resolved != VEXA_DNS_STALE) {
    const char* why = Vexa_DNSClient_FailureText(client->host.str);
    if (*why) ConnectFailed(client, "%s", why);
    else ConnectFailed(client, "the name \"%s\" does not resolve", wrintf_Quote(client->host.str));
    return Fail(client);
  }
  Socket_DisposePtr(&client->socket);
  int rc = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, ipv4, client->port, nullptr, &client->socket);
  if (rc != 0) {
    ConnectFailed(client, "Socket_InitializePtr failed: %d", rc);
    return Fail(client);
  }
  // A connection the peer refused at once is a failure now, not a wait for the time-out.
  int pending = PendingError(client->socket);
  if (pending != 0) {
    ConnectFailed(client, "connection failed: %s", pending > 0 ? strerror(pending) : "unknown");
    Socket_DisposePtr(&client->socket);
    return Fail(client);
  }
  // The handshake is several small writes in a row; with Nagle's algorithm each would wait for
  // the peer's delayed acknowledgement.
  Socket_SetNoDelay(client->socket->fd);
  if (Configure(client) != 0) return Fail(client);
  // A fresh session for the new socket; nothing of an earlier connection carries over.
  mbedtls_ssl_free(&client->ssl);
  mbedtls_ssl_init(&client->ssl);
  rc = mbedtls_ssl_setup(&client->ssl, &client->config);
  if (rc != 0) {
    ConnectFailed(client, "mbedtls_ssl_setup failed: %d", rc);
    return Fail(client);
  }
  // An IP literal is no host name: no SNI (RFC 6066), and the certificate is checked for the
  // address by the verification callback instead of the library's name check.
  client->ipLength = 0;
  if (inet_pton(AF_INET, client->host.str, client->ip) == 1) client->ipLength = 4;
  else if (inet_pton(AF_INET6, client->host.str, client->ip) == 1) client->ipLength = 16;
  if (client->ipLength) {
    rc = mbedtls_ssl_set_hostname(&client->ssl, nullptr);
    mbedtls_ssl_set_verify(&client->ssl, VerifyAddress, client);
  } else {
    rc = mbedtls_ssl_set_hostname(&client->ssl, client->host.str);
  }
  if (rc != 0) {
    ConnectFailed(client, "mbedtls_ssl_set_hostname failed: %d", rc);
    return Fail(client);
  }
  mbedtls_ssl_set_bio(&client->ssl, client, tlsclient_bio_send, tlsclient_bio_recv, nullptr);
  client->state = TLSCLIENT_STATE_READY;
  return 0;
}

int TLSClient_Read(TLSClient* client, uint8_t* buffer, uint32_t size) {
  if (!client || client->state != TLSCLIENT_STATE_READY || !client->socket) return -1;
  int n = mbedtls_ssl_read(&client->ssl, buffer, size);
  if (TLSClient_Pending(client)) StateMachineWorker_MoreWork(nullptr);
  if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  // mbedtls reports the end of the stream as 0; callers see it as a closed connection.
  if (n == 0 && size > 0) n = MBEDTLS_ERR_SSL_CONN_EOF;
  if (n > 0) client->loggedFailure[0] = '\0';  // the session works: the next failure is news
  // The end of a stream after the handshake is no failure; during it, it is one.
  if (n < 0 && !((n == MBEDTLS_ERR_SSL_CONN_EOF || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) &&
                 TLSShim_HandshakeOver(&client->ssl))) {
    if (n == MBEDTLS_ERR_SSL_CONN_EOF) NoteFailure(client, true, "handshake failed: the server closed the connection");
    else DescribeFailure(client, n);
  }
  return n;
}

bool TLSClient_Pending(const TLSClient* client) {
  return client && client->state == TLSCLIENT_STATE_READY && client->socket && TLSShim_HoldsInput(&client->ssl);
}

int TLSClient_Write(TLSClient* client, const uint8_t* data, uint32_t length) {
  if (!client || client->state != TLSCLIENT_STATE_READY || !client->socket) return -1;
  int n = mbedtls_ssl_write(&client->ssl, data, length);
  if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  if (n == MBEDTLS_ERR_SSL_CONN_EOF) NoteFailure(client, true, "%sthe server closed the connection",
                                                TLSShim_HandshakeOver(&client->ssl) ? "" : "handshake failed: ");
  else if (n < 0) DescribeFailure(client, n);
  return n;
}

int TLSClient_Disconnect(TLSClient* client) {
  if (!client) return 1;
  if (client->socket && client->state == TLSCLIENT_STATE_READY) (void)mbedtls_ssl_close_notify(&client->ssl);
  Socket_DisposePtr(&client->socket);
  client->state = TLSCLIENT_STATE_DISCONNECTED;
  return 1;
}

const char* TLSClient_FailureText(const TLSClient* client) { return client ? client->failure : ""; }

void TLSClient_Dispose(TLSClient* client) {
  if (!client) return;
  TLSClient_Disconnect(client);
  if (client->mbedInitialized) {
    mbedtls_ssl_free(&client->ssl);
    mbedtls_ssl_config_free(&client->config);
    mbedtls_ctr_drbg_free(&client->drbg);
    mbedtls_entropy_free(&client->entropy);
  }
  wString_Dispose(&client->host);
  memset(client, 0, sizeof(*client));
}

void TLSClient_DisposePtr(TLSClient** client) { WAllocator_DisposePtr(client, TLSClient_Dispose); }
