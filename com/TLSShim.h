// The few mbedtls calls whose form changed between the 2.28 line (Debian 12) and the 3.x line,
// so the TLS carriers build against both.
#pragma once
#include <mbedtls/version.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

// 2.28 has no private fields; 3.x names them through this macro.
#ifndef MBEDTLS_PRIVATE
#define MBEDTLS_PRIVATE(member) member
#endif

// The session holds input that poll cannot see: decrypted bytes a read did not take, or whole
// records already read from the socket. Its owner must read again without waiting for the
// descriptor, which may never become readable for them.
inline bool TLSShim_HoldsInput(const mbedtls_ssl_context* ssl) {
  return mbedtls_ssl_get_bytes_avail(ssl) > 0 || mbedtls_ssl_check_pending(ssl) != 0;
}

// Refuses every protocol version below TLS 1.2.
inline void TLSShim_MinimumTLS12(mbedtls_ssl_config* config) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_ssl_conf_min_tls_version(config, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

inline int TLSShim_ParseKeyFile(mbedtls_pk_context* key, const char* path, mbedtls_ctr_drbg_context* drbg) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_pk_parse_keyfile(key, path, nullptr, mbedtls_ctr_drbg_random, drbg);
#else
  (void)drbg;
  return mbedtls_pk_parse_keyfile(key, path, nullptr);
#endif
}

inline int TLSShim_ParseKey(mbedtls_pk_context* key, const unsigned char* data, size_t length,
                            mbedtls_ctr_drbg_context* drbg) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_pk_parse_key(key, data, length, nullptr, 0, mbedtls_ctr_drbg_random, drbg);
#else
  (void)drbg;
  return mbedtls_pk_parse_key(key, data, length, nullptr, 0);
#endif
}

// The handshake has completed.
inline bool TLSShim_HandshakeOver(mbedtls_ssl_context* ssl) {
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
  return mbedtls_ssl_is_handshake_over(ssl) != 0;
#else
  return ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER;
#endif
}

// The description of the alert the peer sent last (after MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE),
// or -1 when the last record read was no alert.
inline int TLSShim_ReceivedAlert(const mbedtls_ssl_context* ssl) {
  if (ssl->MBEDTLS_PRIVATE(in_msgtype) != MBEDTLS_SSL_MSG_ALERT || !ssl->MBEDTLS_PRIVATE(in_msg)) return -1;
  return ssl->MBEDTLS_PRIVATE(in_msg)[1];
}
