// ComPublicKey: the record of one RSA public key named by a UUID (the ComID text of the device or
// peer that owns it), with an optional mail address, an expiry and an optional signature by a
// signer key. Its serialised form is the key file "certs/<id>.public" and the payload of the
// auth exchanges, version 2, big-endian, with a CRC-16 masked by 0xAFAF:
//   version(1) dataSize(2) id(16) mailLen(1) mail expires(8) keyBits(2) keyLen(2) DER
//   signBits(2) [signID(16) signature(128|256)] crc(2)
// (version 1 has no mail fields). The signature covers id, expires and the PKCS #1 public DER.
//
// Reading parses into a scratch record and replaces the caller's record only when the whole form
// is valid, so a record that fails to load keeps what it held. Key files are written with the
// atomic writer (owner-only); a failed save leaves the old file whole.
#pragma once

#include <cstdint>

#include "Libs/Encryption/ComKey.h"
#include "Libs/uuid.h"

struct Buffer;

#define COMPUBLICKEY_MAIL_MAX 64
#define COMPUBLICKEY_FILE_MAX 4096

struct ComPublicKey {
  uint8_t heap;
  uuid id;
  char mail[COMPUBLICKEY_MAIL_MAX + 1];
  uint64_t expires;  // epoch ms, UTC; 0 when never set
  int32_t keySize;   // ComKey_Size
  uint16_t keyLength;
  ComKey* key;  // owned; null while the record holds no key
  uuid signID;
  int32_t signSize;  // ComKey_Size of the signer: 0 unsigned
  uint8_t signature[COMKEY_SIGNATURE_MAX];
  uint8_t isSigned;
  uint8_t isVerified;
  uint8_t isSelfSigned;
};

// "certs/<idText>.public" in g_StringBuffer; none when idText is not a safe name.
const char* ComPublicKey_GetPath(const char* idText);

// 1 loaded from the record's key file; 0 not loaded (or no idText); -1 library set-up failed;
// -2 idText is not a UUID.
int ComPublicKey_Initialize(ComPublicKey* record, const char* idText);
// The Initialize result (0 or 1) and a heap record; -1 no memory; -2 initialisation failed.
int ComPublicKey_InitializePtr(const char* idText, ComPublicKey** out);
void ComPublicKey_Dispose(ComPublicKey* record);
void ComPublicKey_DisposePtr(ComPublicKey** record);

bool ComPublicKey_IsValid(const ComPublicKey* record);
ComKey* ComPublicKey_GetKey(const ComPublicKey* record);
// 0; -1 longer than 64 characters (nothing changed).
int ComPublicKey_SetMail(ComPublicKey* record, const char* mail);
// dataSize of the serialised form.
uint32_t ComPublicKey_GetBytesSize(const ComPublicKey* record);

// The shared body of signing and verifying. -1 no key; -2 the DER export failed; signing: -3
// signing failed, -4 the signature is neither 128 nor 256 bytes; verifying: -5 not signed, -6
// verification failed.
int ComPublicKey_SignVerify(ComPublicKey* record, bool sign, uint64_t expires, const uint8_t* signerId16,
                            const ComKey* key);
int ComPublicKey_Sign(ComPublicKey* record, uint64_t expires, const uint8_t* signerId16, const ComKey* signerPrivateKey);
int ComPublicKey_Verify(ComPublicKey* record, const ComKey* verifierKey);

// *len: capacity in, total out. The total (positive); -1 no key; -3 capacity too small; -4 the
// DER export failed; -5 the written length differs from the computed one.
int ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* out, uint32_t* len);
// *len: available in, consumed out. The bytes consumed (positive); -1 fewer than 5 bytes; -2
// version not 1 or 2; -3 a field runs past the data; -4 checksum mismatch; -5 key bits not 1024
// or 2048; -6 no key object; -7 the DER does not import as a public key of the stated size; -8
// sign bits not 0, 1024 or 2048.
int ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* in, uint32_t* len);
// 0; -1 no key; -3 no room in a buffer that may not grow; -4 growing failed; -5 serialisation
// failed; -6 advancing the write position failed.
int ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, uint32_t* len);
// Parses at the read position and consumes. 0; -1 parse failed; -2 consuming failed.
int ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer);
// 0, or the failing FromBytes/ToBytes code.
int ComPublicKey_Copy(ComPublicKey* dst, ComPublicKey* src);

// Default path: the record's key file. 0; -1 cannot be opened; -2 empty (removed); -4 short
// read; -5 not a valid record (removed). Files named after the device or the auth server are
// never removed.
int ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path);
int ComPublicKey_Load(ComPublicKey* record);
// 0; -1 cannot be created; -2 serialisation failed (file untouched); -3 write error (old file
// whole).
int ComPublicKey_SaveToFile(ComPublicKey* record, const char* path);
int ComPublicKey_Save(ComPublicKey* record);
// MD5 of the serialised form. 0; -1 serialisation failed.
int ComPublicKey_GetHash(ComPublicKey* record, uint8_t out16[16]);

// MD5 of the key file named by idText (File_Hash). 0; -1 the file cannot be hashed.
int ComPublicKey_GetHashFromFile(const char* idText, uint8_t out16[16]);
// 0 when the key file's MD5 equals md5; -1 otherwise.
int ComPublicKey_ValidateHashFromFile(const char* idText, const uint8_t md5[16]);
// Finds the key file in "certs" whose record carries exactly this mail. 0 and the id; 1 none; -1
// the scratch record cannot be made. Invalid key files met on the way are removed.
int ComPublicKey_MailToID(const char* mail, uuid* outId);

// Framed dump of the public fields.
void ComPublicKey_Printf(const char* title, ComPublicKey* record);
