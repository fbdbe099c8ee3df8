// AES in CBC mode with PKCS #7 padding over libtomcrypt, and PBKDF2-HMAC-MD5 key derivation.
// The private key record locks its DER with a key derived from the device's passphrase; the
// session layer encrypts message bodies with a random 32-byte session key and a random IV per
// message. Both always use 32-byte keys (AES-256).
//
// A working state (XKV_AESEncrypt) serves one direction and one message: Initialize, any number
// of bytes steps (the CBC chain continues across them), one finish, Dispose. The state and every
// temporary block are wiped before they are freed.
//
// Byte counts passed by address are in-out: the output's capacity on entry, the bytes written on
// return; they are written only on success. The failure codes of the key derivation and of the
// streaming functions are positive, so callers test `!= 0`.
#pragma once

#include <cstdint>

#define XKV_AES_BLOCK 16
#define XKV_AES_KEY_MAX 32

struct XKV_AESKey {
  uint8_t key[XKV_AES_KEY_MAX];
  int64_t length;  // 16, 24 or 32 valid key bytes; the system always sets 32
  uint8_t iv[XKV_AES_BLOCK];
};

struct XKV_AESEncrypt;

// Copies len key bytes when len is at most 32 and sets the length to len in any case (a longer
// key therefore fails at set-up).
void XKV_AESKey_SetKey(XKV_AESKey* key, const uint8_t* bytes, int64_t len);
uint8_t* XKV_AESKey_GetKey(XKV_AESKey* key);
uint8_t* XKV_AESKey_GetIV(XKV_AESKey* key);
void XKV_AESKey_SetIV(XKV_AESKey* key, const uint8_t iv[XKV_AES_BLOCK]);
// Wipes the whole record (key, length and IV).
void XKV_AESKey_Clear(XKV_AESKey* key);

// PBKDF2 (PKCS #5 v2) with HMAC-MD5 into 32 key bytes (length 32; the IV is left alone).
// 0; 1 no key record, MD5 cannot be registered or the derivation failed.
int XKV_AESKeyGenerateFromPassphrase(const uint8_t* passphrase, uint32_t passphraseLen, const uint8_t* salt,
                                     uint32_t saltLen, uint32_t iterations, XKV_AESKey* key);

// Allocates a state and starts CBC with the record's key, length and IV. 0; 1 the cipher cannot
// be registered or started (for instance a length other than 16, 24 or 32), or no memory.
int XKV_AESEncrypt_Initialize(XKV_AESEncrypt** state, const XKV_AESKey* key);
// Encrypts every whole block; a partial block stays pending. 0; 1 the cipher failed; 3 the output
// has no room for the blocks this call completes.
int XKV_AESEncrypt_EncryptBytes(XKV_AESEncrypt* state, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                uint32_t* outLen);
// Pads the pending 0 to 15 bytes to one block and encrypts it. 0; 1 padding failed; 2 the cipher
// failed; 3 no room for the last block.
int XKV_AESEncrypt_FinishEncryption(XKV_AESEncrypt* state, uint8_t* out, uint32_t* outLen);
// Decrypts every whole block except the last, which is held back for the finish. 0; 1 no bytes
// while nothing is pending, or the cipher failed; 3 no room for the blocks this call completes.
int XKV_AESEncrypt_DecryptBytes(XKV_AESEncrypt* state, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                uint32_t* outLen);
// Decrypts the held block and strips the padding. 0; 1 the held bytes are not one whole block;
// 2 the padding is not valid (a count of 0, above 16, or bytes that do not carry it); 3 no room
// for the plain bytes.
int XKV_AESEncrypt_FinishDecryption(XKV_AESEncrypt* state, uint8_t* out, uint32_t* outLen);
// Ends and wipes the state, frees it and nulls the pointer. 0; 1 the pointer was already null.
int XKV_AESEncrypt_Dispose(XKV_AESEncrypt** state);

// One-shot forms over a whole buffer; the caller sets the IV first. 0 and the byte count;
// -1 set-up failed; -2 the bytes step failed; -3 the finish failed; -4 releasing the state failed.
int XKV_AESEncryption_QuickEncrypt(const XKV_AESKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                   uint32_t* outLen);
int XKV_AESEncryption_QuickDecrypt(const XKV_AESKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                   uint32_t* outLen);
