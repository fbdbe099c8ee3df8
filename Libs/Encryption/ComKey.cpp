// RSA keys over libtomcrypt with libtommath. The library is set up once per process: libtommath
// as its math provider, yarrow seeded from the system's random source for padding and key
// generation, and libtommath's own random source bound to the same system source.
#include "Libs/Encryption/ComKey.h"

#include <cstdlib>
#include <cstring>

#include <tommath.h>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

const char* const ComKey_Size_Pri[ComKey_Size_Count] = {"None", "1024", "2048"};
const uint16_t ComKey_Size_Value[ComKey_Size_Count] = {0, 1024, 2048};
const uint16_t ComKey_Sign_Size_Value[ComKey_Size_Count] = {0, 128, 256};

ComKey_Size ComKey_SizeFromBits(uint32_t bits) {
  if (bits == 1024) return ComKey_Size_1024;
  if (bits == 2048) return ComKey_Size_2048;
  return ComKey_Size_None;
}

uint32_t g_XKV_RSALib_Initialized = 0;

struct XKV_Internal {
  prng_state yarrow;
  int prngIndex;
  int hashIndex;
};
static XKV_Internal g_XKV_Internal;

int s_read_XKV_ChosenRandomFunc(uint8_t* buf, uint64_t len) {
  if (buf && len) arc4random_buf(buf, (size_t)len);
  return 0;
}

static mp_err _BigNumberRandom(void* out, size_t size) {
  s_read_XKV_ChosenRandomFunc((uint8_t*)out, size);
  return MP_OKAY;
}

int XKV_RSA_InitializeLib(void) {
  if (g_XKV_RSALib_Initialized) return 0;
  wrintf("XKV_RSA_InitializeLib\r\n");
  ltc_mp = ltm_desc;
  mp_rand_source(_BigNumberRandom);
  memset(&g_XKV_Internal, 0, sizeof(g_XKV_Internal));
  // The indices the registrations return are the ones to use (the library matches entries by
  // their ID, so a name lookup can miss an entry registered under another name).
  g_XKV_Internal.prngIndex = register_prng(&yarrow_desc);
  if (g_XKV_Internal.prngIndex == -1) return -1;
  g_XKV_Internal.hashIndex = register_hash(&sha1_desc);
  if (g_XKV_Internal.hashIndex == -1) return -2;
  uint8_t seed[16];
  s_read_XKV_ChosenRandomFunc(seed, sizeof(seed));
  int err = yarrow_start(&g_XKV_Internal.yarrow);
  if (err == CRYPT_OK) err = yarrow_add_entropy(seed, sizeof(seed), &g_XKV_Internal.yarrow);
  if (err == CRYPT_OK) err = yarrow_ready(&g_XKV_Internal.yarrow);
  zeromem(seed, sizeof(seed));
  if (err != CRYPT_OK) {
    wrintf("yarrow_start: %i\r\n", err);
    return -1;
  }
  g_XKV_RSALib_Initialized = 1;
  return 0;
}

// libtomcrypt aborts the process on a null argument (LTC_ARGCHK), also for an empty input: empty
// inputs are passed as this byte, and missing outputs are refused before any library call.
static const uint8_t kNothing[1] = {0};
static const uint8_t* _In(const uint8_t* p) { return p ? p : kNothing; }

static void _MarkNone(ComKey* key) {
  memset(&key->key, 0, sizeof(key->key));
  key->key.type = ComKey_Kind_None;
}

// A zeroed record has type 0 (public) but no components; only what the library made counts.
static bool _HasKey(const ComKey* key) { return key && key->key.type != ComKey_Kind_None && key->key.N; }

static void _Release(ComKey* key) {
  if (_HasKey(key)) rsa_free(&key->key);
  _MarkNone(key);
}

int ComKey_Initialize(ComKey* key) {
  if (!key) return -1;
  key->heap = 0;
  _MarkNone(key);
  int rc = XKV_RSA_InitializeLib();
  if (rc != 0) {
    wrintf("XKV_RSA_InitializeLib: %i\r\n", rc);
    return -1;
  }
  return 0;
}

int ComKey_InitializePtr(ComKey** out) {
  int rc = WAllocator_InitializePtr(out, [](ComKey* k) {
    int r = ComKey_Initialize(k);
    if (r != 0) wrintf("ComKey_Initialize: %i\r\n", r);
    return r;
  });
  if (rc == WAllocator_INIT_NO_MEMORY) return -1;
  if (rc != 0) return -2;
  (*out)->heap = 1;
  return 0;
}

void ComKey_Dispose(ComKey* key) {
  if (!key) return;
  _Release(key);
  if (key->heap) {
    key->heap = 0;
    WAllocator_Free(key);
  }
}

void ComKey_DisposePtr(ComKey** key) {
  // The record is freed by the shared helper, so Dispose must not free it a second time.
  WAllocator_DisposePtr(key, [](ComKey* k) {
    k->heap = 0;
    ComKey_Dispose(k);
  });
}

int ComKey_GetKind(const ComKey* key) { return _HasKey(key) ? key->key.type : ComKey_Kind_None; }

uint32_t ComKey_GetBits(const ComKey* key) {
  if (ComKey_GetKind(key) == ComKey_Kind_None) return 0;
  return (uint32_t)ltc_mp.count_bits(key->key.N);
}

int ComKey_Generate(ComKey* key, ComKey_Size size) {
  if ((int32_t)size > 2 || (int32_t)size < 0) return -1;
  if (size == ComKey_Size_None) return -2;
  _Release(key);
  rsa_key made;
  int err = rsa_make_key(&g_XKV_Internal.yarrow, g_XKV_Internal.prngIndex, ComKey_Size_Value[size] / 8, 65537, &made);
  if (err != CRYPT_OK) {
    // The library has already released what it made.
    wrintf("rsa_make_key: %i\r\n", err);
    _MarkNone(key);
    return -1;
  }
  key->key = made;
  return 0;
}

int ComKey_FromBytes(ComKey* key, const uint8_t* der, uint32_t len) {
  _Release(key);
  if (!der || len == 0) {
    wrintf("rsa_import: %i\r\n", CRYPT_INVALID_ARG);
    return -1;
  }
  rsa_key imported;
  memset(&imported, 0, sizeof(imported));
  int err = rsa_import(der, len, &imported);
  if (err != CRYPT_OK) {
    wrintf("rsa_import: %i\r\n", err);
    return -1;
  }
  key->key = imported;
  return 0;
}

int ComKey_ToBytes(const ComKey* key, int kind, uint8_t* out, uint32_t capacity, uint32_t* len) {
  if (kind != ComKey_Export_Public && kind != ComKey_Export_Private) return -1;
  if (ComKey_GetKind(key) == ComKey_Kind_None) return -2;
  if (!out) return -3;
  if (kind == ComKey_Export_Private && key->key.type != PK_PRIVATE) {
    wrintf("rsa_export: %i\r\n", CRYPT_PK_NOT_PRIVATE);
    return -3;
  }
  unsigned long n = capacity;
  int err = rsa_export(out, &n, kind == ComKey_Export_Private ? PK_PRIVATE : PK_PUBLIC, (rsa_key*)&key->key);
  if (err != CRYPT_OK) {
    wrintf("rsa_export: %i\r\n", err);
    return -3;
  }
  if (len) *len = (uint32_t)n;
  return 0;
}

int ComKey_Encrypt(const ComKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (ComKey_GetKind(key) == ComKey_Kind_None) return -1;
  if (!out || !outLen) return -2;
  unsigned long n = *outLen;
  int err = rsa_encrypt_key_ex(_In(in), inLen, out, &n, nullptr, 0, &g_XKV_Internal.yarrow, g_XKV_Internal.prngIndex,
                               g_XKV_Internal.hashIndex, LTC_PKCS_1_V1_5, (rsa_key*)&key->key);
  if (err != CRYPT_OK) {
    wrintf("rsa_encrypt_key_ex: %i\r\n", err);
    return -2;
  }
  *outLen = (uint32_t)n;
  return 0;
}

int ComKey_Decrypt(const ComKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) {
  if (ComKey_GetKind(key) == ComKey_Kind_None) return -1;
  if (!out || !outLen) return -2;
  unsigned long n = *outLen;
  int stat = 0;
  int err = rsa_decrypt_key_ex(_In(in), inLen, out, &n, nullptr, 0, g_XKV_Internal.hashIndex, LTC_PKCS_1_V1_5, &stat,
                               (rsa_key*)&key->key);
  if (err != CRYPT_OK) {
    wrintf("rsa_decrypt_key_ex: %i\r\n", err);
    return -2;
  }
  if (stat != 1) return -3;
  *outLen = (uint32_t)n;
  return 0;
}

// SHA-256 of the data; 0 or the failure code of the step (-2 start, -3 update, -4 finish).
static int _Digest(const uint8_t* data, uint32_t len, uint8_t digest[32]) {
  hash_state md;
  int err = sha256_init(&md);
  if (err != CRYPT_OK) {
    wrintf("sha256_init: %i\r\n", err);
    return -2;
  }
  err = sha256_process(&md, data, len);
  if (err != CRYPT_OK) {
    wrintf("sha256_process: %i\r\n", err);
    return -3;
  }
  err = sha256_done(&md, digest);
  if (err != CRYPT_OK) {
    wrintf("sha256_done: %i\r\n", err);
    return -4;
  }
  return 0;
}

int ComKey_CreateSignature(const ComKey* key, const uint8_t* data, uint32_t len, uint8_t* sig, uint32_t* sigLen) {
  if (ComKey_GetKind(key) != ComKey_Kind_Private) return -1;
  uint8_t digest[32];
  int rc = _Digest(_In(data), data ? len : 0, digest);
  if (rc != 0) return rc;
  if (!sig || !sigLen) return -5;
  unsigned long n = *sigLen;
  int err = rsa_sign_hash_ex(digest, sizeof(digest), sig, &n, LTC_PKCS_1_V1_5_NA1, &g_XKV_Internal.yarrow,
                             g_XKV_Internal.prngIndex, g_XKV_Internal.hashIndex, 0, (rsa_key*)&key->key);
  if (err != CRYPT_OK) {
    wrintf("rsa_sign_hash_ex: %i\r\n", err);
    return -5;
  }
  *sigLen = (uint32_t)n;
  return 0;
}

int ComKey_VerifySignature(const ComKey* key, const uint8_t* data, uint32_t len, const uint8_t* sig, uint32_t sigLen) {
  if (ComKey_GetKind(key) != ComKey_Kind_Public) return -1;
  uint8_t digest[32];
  int rc = _Digest(_In(data), data ? len : 0, digest);
  if (rc != 0) return rc;
  int stat = 0;
  int err = rsa_verify_hash_ex(_In(sig), sig ? sigLen : 0, digest, sizeof(digest), LTC_PKCS_1_V1_5_NA1, g_XKV_Internal.hashIndex, 0,
                               &stat, (rsa_key*)&key->key);
  if (err != CRYPT_OK) {
    wrintf("rsa_verify_hash_ex: %i\r\n", err);
    return -5;
  }
  return stat == 1 ? 0 : -6;
}
