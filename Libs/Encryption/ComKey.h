// ComKey: one RSA key (public or private) held in libtomcrypt's form over libtommath, with the
// few operations the controller needs: 1024- or 2048-bit generation with exponent 65537, DER
// import (PKCS #1 public or private, X.509 SubjectPublicKeyInfo) and PKCS #1 export,
// RSAES-PKCS1-v1_5 encryption, and PKCS #1 v1.5 signatures over a bare SHA-256 digest (no
// DigestInfo in front of it; the peers verify exactly that form).
//
// The module also owns the one-time library set-up and the system's one source of random bytes
// for keys, salts, IVs, session keys and challenges (s_read_XKV_ChosenRandomFunc).
//
// Results are 0 on success and negative per failure point; a failed call leaves the caller's
// output length untouched, and after a failed generation or import the record holds no key.
#pragma once

#include <cstdint>

#include <tomcrypt.h>

enum ComKey_Size : int32_t {
  ComKey_Size_None = 0,
  ComKey_Size_1024 = 1,
  ComKey_Size_2048 = 2,
};
#define ComKey_Size_Count 3

// Indexed by ComKey_Size: the name, the key bits and the signature bytes.
extern const char* const ComKey_Size_Pri[ComKey_Size_Count];
extern const uint16_t ComKey_Size_Value[ComKey_Size_Count];
extern const uint16_t ComKey_Sign_Size_Value[ComKey_Size_Count];
// The ComKey_Size of a bit count (1024 or 2048); ComKey_Size_None for any other count.
ComKey_Size ComKey_SizeFromBits(uint32_t bits);

// The key's kind as the library marks it, with a value of our own for "no key".
#define ComKey_Kind_Public 0   // PK_PUBLIC
#define ComKey_Kind_Private 1  // PK_PRIVATE
#define ComKey_Kind_None 0xFFFF

// ComKey_ToBytes kinds.
#define ComKey_Export_Public 1
#define ComKey_Export_Private 2

// Largest DER forms the controller handles (a 2048-bit private key is about 1190 bytes).
#define COMKEY_DER_MAX 1224
#define COMKEY_SIGNATURE_MAX 256

struct ComKey {
  uint8_t heap;  // 1 when made by ComKey_InitializePtr
  rsa_key key;   // key.type is ComKey_Kind_None while no key is held
};

extern uint32_t g_XKV_RSALib_Initialized;

// 0 (also when already done); -1 registering the generator failed; -2 registering the hash
// failed.
int XKV_RSA_InitializeLib(void);
// Fills len bytes from the operating system's random source. Always 0.
int s_read_XKV_ChosenRandomFunc(uint8_t* buf, uint64_t len);

// 0; -1 the library set-up failed.
int ComKey_Initialize(ComKey* key);
// 0 and a new record; -1 no memory; -2 set-up failed.
int ComKey_InitializePtr(ComKey** out);
// Releases a held key; frees a heap record. Safe on a zeroed record and twice.
void ComKey_Dispose(ComKey* key);
void ComKey_DisposePtr(ComKey** key);

// ComKey_Kind_None, ComKey_Kind_Public or ComKey_Kind_Private.
int ComKey_GetKind(const ComKey* key);
// The modulus's bit count; 0 without a key.
uint32_t ComKey_GetBits(const ComKey* key);

// 0; -1 size above 2 or generation failed; -2 size None.
int ComKey_Generate(ComKey* key, ComKey_Size size);
// 0; -1 the bytes are not a key the library can import.
int ComKey_FromBytes(ComKey* key, const uint8_t* der, uint32_t len);
// kind ComKey_Export_Public or ComKey_Export_Private. 0 and *len; -1 kind not 1 or 2; -2 no
// key; -3 export failed (private export of a public key, or capacity too small).
int ComKey_ToBytes(const ComKey* key, int kind, uint8_t* out, uint32_t capacity, uint32_t* len);
// *outLen: capacity in, bytes written out. 0; -1 no key; -2 encryption failed.
int ComKey_Encrypt(const ComKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
// 0; -1 no key; -2 decryption failed (an invalid padding included); -3 the library returned
// without marking the block valid.
int ComKey_Decrypt(const ComKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen);
// *sigLen: capacity in, signature length out. 0; -1 not a private key; -2, -3, -4 SHA-256
// start, update or finish failed; -5 signing failed.
int ComKey_CreateSignature(const ComKey* key, const uint8_t* data, uint32_t len, uint8_t* sig, uint32_t* sigLen);
// 0 valid; -1 not a public key; -2, -3, -4 SHA-256 failures; -5 the library reported an error;
// -6 the signature does not match.
int ComKey_VerifySignature(const ComKey* key, const uint8_t* data, uint32_t len, const uint8_t* sig, uint32_t sigLen);
