// AES-256-CBC with PKCS #7 and PBKDF2-HMAC-MD5 over libtomcrypt. libtomcrypt 1.18 has no padding
// helpers, so the padding is ours: encryption always appends 1 to 16 bytes of the pad count, so
// the ciphertext is (plain / 16 + 1) * 16 bytes; decryption holds the last block back until the
// finish and checks the whole pad without branching on its bytes.
#include "Libs/Encryption/XKV_AESEncryption.h"

#include <cstring>

#include <tomcrypt.h>

#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"

struct XKV_AESEncrypt {
  symmetric_CBC cbc;
  int cipher;
  uint8_t in[XKV_AES_BLOCK];   // bytes received but not yet processed
  uint8_t out[XKV_AES_BLOCK];  // the last processed block
  uint32_t pending;            // bytes in `in`, 0 to 16
};

void XKV_AESKey_SetKey(XKV_AESKey* key, const uint8_t* bytes, int64_t len) {
  if (!key) return;
  if (len >= 0 && len <= XKV_AES_KEY_MAX && bytes) memcpy(key->key, bytes, (size_t)len);
  key->length = len;
}

uint8_t* XKV_AESKey_GetKey(XKV_AESKey* key) { return key ? key->key : nullptr; }
uint8_t* XKV_AESKey_GetIV(XKV_AESKey* key) { return key ? key->iv : nullptr; }

void XKV_AESKey_SetIV(XKV_AESKey* key, const uint8_t iv[XKV_AES_BLOCK]) {
  if (key && iv) memcpy(key->iv, iv, XKV_AES_BLOCK);
}

void XKV_AESKey_Clear(XKV_AESKey* key) {
  if (key) zeromem(key, sizeof(*key));
}

int XKV_AESKeyGenerateFromPassphrase(const uint8_t* passphrase, uint32_t passphraseLen, const uint8_t* salt,
                                     uint32_t saltLen, uint32_t iterations, XKV_AESKey* key) {
  if (!key) return 1;
  int md5 = register_hash(&md5_desc);
  if (md5 == -1) {
    wrintf("Could not register MD5 hash!\r\n");
    return 1;
  }
  static const uint8_t kNothing[1] = {0};
  uint8_t derived[XKV_AES_KEY_MAX];
  unsigned long n = sizeof(derived);
  int err = pkcs_5_alg2(passphrase ? passphrase : kNothing, passphrase ? passphraseLen : 0, salt ? salt : kNothing,
                        salt ? saltLen : 0, (int)iterations, md5, derived, &n);
  if (err != CRYPT_OK || n != sizeof(derived)) {
    zeromem(derived, sizeof(derived));
    wrintf("Could not derive key/iv from passphrase!\r\n");
    return 1;
  }
  memcpy(key->key, derived, sizeof(derived));
  key->length = XKV_AES_KEY_MAX;
  zeromem(derived, sizeof(derived));
  return 0;
}

int XKV_AESEncrypt_Initialize(XKV_AESEncrypt** state, const XKV_AESKey* key) {
  if (!state || !key) return 1;
  *state = nullptr;
  if (key->length != 16 && key->length != 24 && key->length != 32) return 1;
  // The library registers ciphers by their ID: when yarrow has already registered "rijndael",
  // registering "aes" returns that slot, and find_cipher("aes") would find nothing. The index
  // returned is the one to use.
  int cipher = register_cipher(&aes_desc);
  if (cipher == -1) return 1;
  auto* st = (XKV_AESEncrypt*)WAllocator_Calloc((uint32_t)sizeof(XKV_AESEncrypt));
  if (!st) return 1;
  st->cipher = cipher;
  if (cbc_start(st->cipher, key->iv, key->key, (int)key->length, 0, &st->cbc) != CRYPT_OK) {
    zeromem(st, sizeof(*st));
    WAllocator_Free(st);
    return 1;
  }
  *state = st;
  return 0;
}

int XKV_AESEncrypt_Dispose(XKV_AESEncrypt** state) {
  if (!state || !*state) return 1;
  XKV_AESEncrypt* st = *state;
  *state = nullptr;
  cbc_done(&st->cbc);
  zeromem(st, sizeof(*st));
  WAllocator_Free(st);
  return 0;
}

// Moves input into the pending block until it is full or the input ends.
static void _Fill(XKV_AESEncrypt* st, const uint8_t** in, uint32_t* inLen) {
  uint32_t take = XKV_AES_BLOCK - st->pending;
  if (take > *inLen) take = *inLen;
  memcpy(st->in + st->pending, *in, take);
  st->pending += take;
  *in += take;
  *inLen -= take;
}

int XKV_AESEncrypt_EncryptBytes(XKV_AESEncrypt* st, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                uint32_t* outLen) {
  if (!st || (inLen && !in)) return 1;
  uint64_t blocks = ((uint64_t)st->pending + inLen) / XKV_AES_BLOCK;
  uint64_t capacity = outLen ? *outLen : 0;
  if (blocks * XKV_AES_BLOCK > capacity) return 3;
  uint32_t written = 0;
  while (inLen) {
    if (st->pending == 0 && inLen >= XKV_AES_BLOCK) {
      // Whole blocks straight from the input.
      uint32_t bulk = inLen - inLen % XKV_AES_BLOCK;
      if (cbc_encrypt(in, out + written, bulk, &st->cbc) != CRYPT_OK) return 1;
      memcpy(st->out, out + written + bulk - XKV_AES_BLOCK, XKV_AES_BLOCK);
      written += bulk;
      in += bulk;
      inLen -= bulk;
      continue;
    }
    _Fill(st, &in, &inLen);
    if (st->pending == XKV_AES_BLOCK) {
      if (cbc_encrypt(st->in, st->out, XKV_AES_BLOCK, &st->cbc) != CRYPT_OK) return 1;
      memcpy(out + written, st->out, XKV_AES_BLOCK);
      written += XKV_AES_BLOCK;
      st->pending = 0;
    }
  }
  zeromem(st->in + st->pending, XKV_AES_BLOCK - st->pending);
  if (outLen) *outLen = written;
  return 0;
}

int XKV_AESEncrypt_FinishEncryption(XKV_AESEncrypt* st, uint8_t* out, uint32_t* outLen) {
  if (!st || st->pending >= XKV_AES_BLOCK) return 1;
  if (!outLen || *outLen < XKV_AES_BLOCK) return 3;
  uint8_t pad = (uint8_t)(XKV_AES_BLOCK - st->pending);
  memset(st->in + st->pending, pad, pad);
  int err = cbc_encrypt(st->in, st->out, XKV_AES_BLOCK, &st->cbc);
  zeromem(st->in, sizeof(st->in));
  st->pending = 0;
  if (err != CRYPT_OK) return 2;
  memcpy(out, st->out, XKV_AES_BLOCK);
  *outLen = XKV_AES_BLOCK;
  return 0;
}

int XKV_AESEncrypt_DecryptBytes(XKV_AESEncrypt* st, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                uint32_t* outLen) {
  if (!st || (inLen && !in)) return 1;
  if (inLen == 0 && st->pending == 0) {
    wrintf("aesEncryptState->m_I->bufIndex: %i\r\n", (int)st->pending);
    return 1;
  }
  // The last whole block stays pending for the finish, which strips the padding.
  uint64_t total = (uint64_t)st->pending + inLen;
  uint64_t blocks = total == 0 ? 0 : (total - 1) / XKV_AES_BLOCK;
  uint64_t capacity = outLen ? *outLen : 0;
  if (blocks * XKV_AES_BLOCK > capacity) return 3;
  uint32_t written = 0;
  while (inLen) {
    if (st->pending == XKV_AES_BLOCK) {
      int err = cbc_decrypt(st->in, out + written, XKV_AES_BLOCK, &st->cbc);
      if (err != CRYPT_OK) {
        wrintf("cbc_decrypt: %i\r\n", err);
        return 1;
      }
      written += XKV_AES_BLOCK;
      st->pending = 0;
    }
    _Fill(st, &in, &inLen);
  }
  if (outLen) *outLen = written;
  return 0;
}

int XKV_AESEncrypt_FinishDecryption(XKV_AESEncrypt* st, uint8_t* out, uint32_t* outLen) {
  if (!st) return 1;
  if (st->pending != XKV_AES_BLOCK) {
    wrintf("cbc_decrypt: %i\r\n", CRYPT_INVALID_ARG);
    return 1;
  }
  int err = cbc_decrypt(st->in, st->out, XKV_AES_BLOCK, &st->cbc);
  zeromem(st->in, sizeof(st->in));
  st->pending = 0;
  if (err != CRYPT_OK) {
    wrintf("cbc_decrypt: %i\r\n", err);
    return 1;
  }
  // The pad count must be 1..16 and the last `count` bytes must all carry it. The check reads
  // every byte of the block alike, so its time says nothing about where the pad went wrong.
  uint32_t count = st->out[XKV_AES_BLOCK - 1];
  uint32_t bad = (uint32_t)(count == 0) | (uint32_t)(count > XKV_AES_BLOCK);
  for (uint32_t i = 0; i < XKV_AES_BLOCK; i++) {
    uint32_t inPad = (uint32_t)(XKV_AES_BLOCK - i <= count);
    bad |= inPad & (uint32_t)(st->out[i] != count);
  }
  if (bad) {
    zeromem(st->out, sizeof(st->out));
    wrintf("padding_depad: %i\r\n", CRYPT_INVALID_PACKET);
    return 2;
  }
  uint32_t plain = XKV_AES_BLOCK - count;
  if (!outLen || *outLen < plain) {
    zeromem(st->out, sizeof(st->out));
    return 3;
  }
  memcpy(out, st->out, plain);
  zeromem(st->out, sizeof(st->out));
  *outLen = plain;
  return 0;
}

// The one-shot body of both directions: set-up, one bytes step over the whole input, the finish
// into the rest of the output, release. Encryption logs only a failed finish, decryption every
// failed step.
static int _Quick(bool encrypt, const XKV_AESKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                  uint32_t* outLen) {
  if (!outLen) return -2;
  XKV_AESEncrypt* st = nullptr;
  int rc = XKV_AESEncrypt_Initialize(&st, key);
  if (rc != 0) {
    if (!encrypt) wrintf("XKV_AESEncrypt_Initialize: %i\r\n", rc);
    return -1;
  }
  struct Release {
    XKV_AESEncrypt** st;
    ~Release() { XKV_AESEncrypt_Dispose(st); }
  } release{&st};
  uint32_t first = *outLen;
  rc = encrypt ? XKV_AESEncrypt_EncryptBytes(st, in, inLen, out, &first)
               : XKV_AESEncrypt_DecryptBytes(st, in, inLen, out, &first);
  if (rc != 0) {
    if (!encrypt) wrintf("XKV_AESEncrypt_DecryptBytes: %i\r\n", rc);
    return -2;
  }
  uint32_t last = *outLen - first;
  rc = encrypt ? XKV_AESEncrypt_FinishEncryption(st, out + first, &last)
               : XKV_AESEncrypt_FinishDecryption(st, out + first, &last);
  if (rc != 0) {
    if (encrypt) {
      wrintf("XKV_AESEncrypt_FinishEncryption: %i", rc);
    } else {
      wrintf("XKV_AESEncrypt_FinishDecryption: %i\r\n", rc);
    }
    return -3;
  }
  if (XKV_AESEncrypt_Dispose(&st) != 0) return -4;
  *outLen = first + last;
  return 0;
}

int XKV_AESEncryption_QuickEncrypt(const XKV_AESKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                   uint32_t* outLen) {
  return _Quick(true, key, in, inLen, out, outLen);
}

int XKV_AESEncryption_QuickDecrypt(const XKV_AESKey* key, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                   uint32_t* outLen) {
  return _Quick(false, key, in, inLen, out, outLen);
}
