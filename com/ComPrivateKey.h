// ComPrivateKey: the record of one RSA private key named by a UUID, with an optional mail
// address, the key as PKCS #1 DER (plain, or locked with AES-256-CBC under a key derived from a
// passphrase with PBKDF2-HMAC-MD5, 64-byte salt, 1024 iterations) and, while usable, the key in
// memory. Its serialised form is the key file "certs/<id>.private" and the payload of the auth
// exchanges, version 2, big-endian, with a CRC-16 masked by 0xFAFA:
//   version(1) dataSize(2) id(16) mailLen(1) mail lockType(1) keyBits(2) keyLen(2) key
//   [IV(16) salt(64) when locked] crc(2)
// (version 1 has no mail fields). Unknown lock types read as None.
//
// The device's passphrase lives in "<id>.pwd" in the working directory; every reader takes its
// first 64 characters (ComPrivateKey_ReadPassphraseFile). Passphrases, plain DER and AES keys are
// wiped after use and never logged; Printf shows no key bytes, salt or IV.
//
// Reading parses into a scratch record and replaces the caller's record only when the whole
// form is valid (an unlocked key must import as a private key of the stated size). Key files are
// written with the atomic writer (owner-only) and never removed on a failed load.
#pragma once

#include <cstdint>

#include "Libs/Encryption/ComKey.h"
#include "Libs/uuid.h"

struct Buffer;
struct ComPublicKey;

#define COMPRIVATEKEY_MAIL_MAX 64
#define COMPRIVATEKEY_KEY_MAX 1224
#define COMPRIVATEKEY_PASSPHRASE_LENGTH 64
#define COMPRIVATEKEY_SALT_LENGTH 64
#define COMPRIVATEKEY_ITERATIONS 1024
#define COMPRIVATEKEY_FILE_MAX 4096
#define COMPRIVATEKEY_CHARSET_SIZE 89

enum ComPrivateKey_LockType : int32_t {
  ComPrivateKey_Lock_None = 0,
  ComPrivateKey_Lock_AES_256_CBC = 1,
};

// The passphrase characters: printable ASCII 0x21..0x7D without '"', '%', '\\' and '`'.
extern const char ComPrivateKey_CharacterSet[COMPRIVATEKEY_CHARSET_SIZE + 1];

struct ComPrivateKey {
  uint8_t heap;
  uuid id;
  char mail[COMPRIVATEKEY_MAIL_MAX + 1];
  int32_t keySize;  // ComKey_Size; 1 or 2 while the record holds a key
  uint16_t keyLength;
  uint8_t key[COMPRIVATEKEY_KEY_MAX];  // DER, or its ciphertext when locked
  ComKey* memKey;                       // the usable key; none while locked
  int32_t lockType;
  uint8_t iv[16];
  uint8_t salt[COMPRIVATEKEY_SALT_LENGTH];
};

// "certs/<idText>.private" in g_StringBuffer; none when idText is not a safe name.
const char* ComPrivateKey_GetPath(const char* idText);
// Reads the passphrase file "<idText>.pwd": at most its first 64 characters into out (65 bytes,
// terminated). The length (0 for an empty file); -1 the file cannot be read or idText is unsafe.
int ComPrivateKey_ReadPassphraseFile(const char* idText, char out[COMPRIVATEKEY_PASSPHRASE_LENGTH + 1]);

// 1 loaded from the record's key file; 0 not loaded (or no idText); -1 library set-up failed;
// -2 idText is not a UUID.
int ComPrivateKey_Initialize(ComPrivateKey* record, const char* idText);
// The Initialize result (0 or 1) and a heap record; -1 no memory; -2 initialisation failed.
int ComPrivateKey_InitializePtr(const char* idText, ComPrivateKey** out);
void ComPrivateKey_Dispose(ComPrivateKey* record);
void ComPrivateKey_DisposePtr(ComPrivateKey** record);

bool ComPrivateKey_IsValid(const ComPrivateKey* record);
bool ComPrivateKey_IsUnlocked(const ComPrivateKey* record);
uint32_t ComPrivateKey_GetBytesSize(const ComPrivateKey* record);
// 0; -1 longer than 64 characters (nothing changed).
int ComPrivateKey_SetMail(ComPrivateKey* record, const char* mail);
// len random characters of the set (no terminator).
void ComPrivateKey_GeneratePassphrase(char* buf, uint32_t len);

// 0; -1 size above 2 or idText not a UUID; -2 no key object; -3 generation failed (size None
// included); -4 export failed; -5 locking failed. On failure the record is as it was.
int ComPrivateKey_Generate(ComPrivateKey* record, ComKey_Size size, const char* idText, const char* passphrase);
// 0; -1 already locked; -2 no in-memory key; -3 key derivation failed; -5 encryption failed.
int ComPrivateKey_Lock(ComPrivateKey* record, const char* passphrase);
// The usable key, or none. No passphrase (or an empty one): the passphrase file is read. The
// stored bytes and lock type stay as they are.
ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record, const char* passphrase);
// Releases the in-memory key; the stored bytes stay.
void ComPrivateKey_SoftLock(ComPrivateKey* record);
// As SoftUnlock, and then stores the plain DER with lock type None (only once the key imported).
ComKey* ComPrivateKey_Unlock(ComPrivateKey* record, const char* passphrase);
// 0; -1 no usable key; -2 export failed; -3 no key object in the public record; -4 import failed.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* publicRecord);

// *len: capacity in, total out. The total (positive); -1 no key; -3 capacity too small; -4 the
// written length differs from the computed one.
int ComPrivateKey_ToBytes(const ComPrivateKey* record, uint8_t* out, uint32_t* len);
// *len: available in, consumed out. The bytes consumed (positive); -1 fewer than 5 bytes; -2
// version not 1 or 2; -3 a field runs past the data; -4 checksum mismatch; -5 key bits not 1024
// or 2048; -6 key length above 1224; -7 an unlocked key does not import as a private key of the
// stated size.
int ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* in, uint32_t* len);
// 0; -2 no room in a buffer that may not grow; -3 growing failed; -4 no write position; -5
// serialisation failed; -6 advancing the write position failed.
int ComPrivateKey_ToBuffer(const ComPrivateKey* record, Buffer* buffer, uint32_t* len);
// 0; -1 parse failed; -2 consuming failed.
int ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer);

// Default path: the record's key file. 0; -1 cannot be opened; -2 empty or size unknown; -4
// short read; -5 not a valid record. The file is never removed.
int ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path);
int ComPrivateKey_Load(ComPrivateKey* record);
// 0; -1 cannot be created; -2 serialisation failed (file untouched); -3 write error (old file
// whole).
int ComPrivateKey_SaveToFile(const ComPrivateKey* record, const char* path);
int ComPrivateKey_Save(const ComPrivateKey* record);
// MD5 of the serialised form. 0; -1 serialisation failed.
int ComPrivateKey_GetHash(const ComPrivateKey* record, uint8_t out16[16]);

// MD5 of the key file named by idText (File_Hash). 0; -1 the file cannot be hashed.
int ComPrivateKey_GetHashFromFile(const char* idText, uint8_t out16[16]);
// 0 when the key file's MD5 equals md5; -1 otherwise.
int ComPrivateKey_ValidateHashFromFile(const char* idText, const uint8_t md5[16]);

// Framed dump: id, mail and lock type; never key bytes, salt or IV.
void ComPrivateKey_Printf(const char* title, const ComPrivateKey* record);
