// Public key records and their key files. See the header for the format.
#include "com/ComPublicKey.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Libs/AtomicFile.h"
#include "Libs/Buffer.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Hex.h"
#include "Libs/MD5.h"
#include "Libs/StringBuffer.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/KeyRecordFormat.h"

// Signs, verifies, serialises, stores and finds public key records. The record owns an imported
// key, and the DER written out is exported from it each time. Signing and verifying both run over
// the block built by _SignedBlock, so both sides must see the same id, expiry and key. Loading,
// copying and buffer reads go through ComPublicKey_FromBytes, which parses into a scratch record
// and replaces the target only on success. Loading from a file has a side effect: a file that does
// not parse is deleted.
#define COMPUBLICKEY_SEED 0xAFAF
#define COMPUBLICKEY_BLOCK_MAX 2048

const char* ComPublicKey_GetPath(const char* idText) {
  if (Folder_JoinChecked(g_StringBuffer, sizeof(g_StringBuffer), "certs", idText, ".public") != 0) return nullptr;
  return g_StringBuffer;
}

// Overwrites the record without releasing anything, so it must be new or already disposed. With an
// id it also loads the default file, and that load removes a file that is empty or does not parse.
int ComPublicKey_Initialize(ComPublicKey* record, const char* idText) {
  if (!record) return -1;
  memset(record, 0, sizeof(*record));
  int rc = XKV_RSA_InitializeLib();
  if (rc != 0) {
    wrintf("XKV_RSA_InitializeLib: %i\r\n", rc);
    return -1;
  }
  if (!idText) return 0;
  if (uuid_Parse(&record->id, idText) != 0) {
    wrintf("uuid_Parse failed for id: \"%s\"\r\n", idText);
    return -2;
  }
  return ComPublicKey_LoadFromFile(record, nullptr) == 0 ? 1 : 0;
}

int ComPublicKey_InitializePtr(const char* idText, ComPublicKey** out) {
  return _KeyRecord_InitializePtr<ComPublicKey>(out, idText, ComPublicKey_Initialize, ComPublicKey_Dispose,
                                                "ComPublicKey_Initialize");
}

void ComPublicKey_Dispose(ComPublicKey* record) {
  if (!record) return;
  ComKey_DisposePtr(&record->key);
  uint8_t heap = record->heap;
  memset(record, 0, sizeof(*record));
  if (heap) WAllocator_Free(record);
}

void ComPublicKey_DisposePtr(ComPublicKey** record) {
  WAllocator_DisposePtr(record, [](ComPublicKey* r) {
    r->heap = 0;
    ComPublicKey_Dispose(r);
  });
}

// Depends on an imported key and not on keySize, so a record with only an id and a mail is not
// valid.
bool ComPublicKey_IsValid(const ComPublicKey* record) {
  return record && ComKey_GetKind(record->key) != ComKey_Kind_None;
}

ComKey* ComPublicKey_GetKey(const ComPublicKey* record) { return ComPublicKey_IsValid(record) ? record->key : nullptr; }

int ComPublicKey_SetMail(ComPublicKey* record, const char* mail) {
  if (!mail) mail = "";
  size_t n = strlen(mail);
  if (n > COMPUBLICKEY_MAIL_MAX) return -1;
  memcpy(record->mail, mail, n + 1);
  return 0;
}

// Zero stands for no usable signature. The size test comes first because signSize is then used as
// a table index.
static uint32_t _SignatureBytes(int32_t signSize) {
  return signSize == ComKey_Size_1024 || signSize == ComKey_Size_2048 ? ComKey_Sign_Size_Value[signSize] : 0;
}

// Data part only, without header and checksum. The 31 fixed bytes are id 16, mail length 1, expiry
// 8, key bits 2, key length 2 and signature bits 2. With no mail, a 270-byte DER and a 256-byte
// signature the sum is 31 + 270 + 16 + 256 = 573.
static uint32_t _DataSize(const ComPublicKey* r, uint32_t keyLength) {
  uint32_t n = 31 + (uint32_t)strnlen(r->mail, COMPUBLICKEY_MAIL_MAX) + keyLength;
  uint32_t sig = _SignatureBytes(r->signSize);
  if (sig) n += 16 + sig;
  return n;
}

uint32_t ComPublicKey_GetBytesSize(const ComPublicKey* record) { return _DataSize(record, record->keyLength); }

// id, expires and the public DER: what a signature covers. Its length, or the -2 of the callers.
static int _SignedBlock(ComPublicKey* r, uint8_t* block, uint32_t* len) {
  memcpy(block, r->id.bytes, 16);
  // The expiry is laid out big-endian at offsets 16 to 23: 0x0102 puts 1 at block[22] and 2 at
  // block[23]. Signer and verifier must build the same bytes, so a change of this layout makes
  // existing signatures fail.
  for (int i = 0; i < 8; i++) block[16 + i] = (uint8_t)(r->expires >> (56 - 8 * i));
  uint32_t der = 0;
  int rc = ComKey_ToBytes(r->key, ComKey_Export_Public, block + 24, COMPUBLICKEY_BLOCK_MAX - 24, &der);
  if (rc != 0) {
    wrintf("ComKey_ToBytes(%i): %i\r\n", ComKey_Export_Public, rc);
    return -2;
  }
  *len = 24 + der;
  return 0;
}

// sign selects the half that runs. For signing, key is the signer's private key and signerId16 its
// 16-byte id; for verifying, key is the signer's public key, and expires and signerId16 are
// ignored.
int ComPublicKey_SignVerify(ComPublicKey* record, bool sign, uint64_t expires, const uint8_t* signerId16,
                            const ComKey* key) {
  if (!ComPublicKey_IsValid(record)) return -1;
  uint8_t block[COMPUBLICKEY_BLOCK_MAX];
  uint32_t blockLen = 0;
  if (sign) {
    // Must be stored before the block is built, because _SignedBlock takes the expiry from the
    // record.
    record->expires = expires;
    if (_SignedBlock(record, block, &blockLen) != 0) return -2;
    uint8_t sig[COMKEY_SIGNATURE_MAX];
    uint32_t sigLen = sizeof(sig);
    int rc = ComKey_CreateSignature(key, block, blockLen, sig, &sigLen);
    if (rc != 0) {
      wrintf("ComKey_CreateSignature(%i): %i\r\n", (int)blockLen, rc);
      return -3;
    }
    // signSize describes the signer's key, not this record's: a 1024-bit key signed with a
    // 2048-bit one gets a 256-byte signature and the size 2048. Other lengths have no size value
    // and give -4.
    ComKey_Size size = sigLen == 128 ? ComKey_Size_1024 : sigLen == 256 ? ComKey_Size_2048 : ComKey_Size_None;
    if (size == ComKey_Size_None) return -4;
    memset(record->signature, 0, sizeof(record->signature));
    memcpy(record->signature, sig, sigLen);
    record->signSize = size;
    uuid_SetData(&record->signID, signerId16, 16);
    record->isSigned = 1;
    record->isSelfSigned = uuid_Compare(&record->signID, &record->id) == 0;
    return 0;
  }
  if (_SignedBlock(record, block, &blockLen) != 0) return -2;
  uint32_t sigBytes = _SignatureBytes(record->signSize);
  if (!sigBytes) return -5;
  int rc = ComKey_VerifySignature(key, block, blockLen, record->signature, sigBytes);
  if (rc != 0) {
    wrintf("ComKey_VerifySignature: %i\r\n", rc);
    return -6;
  }
  // Set when the signature matches; the expiry is covered by it but not compared with the clock
  // here.
  record->isVerified = 1;
  record->isSelfSigned = uuid_Compare(&record->signID, &record->id) == 0;
  return 0;
}

int ComPublicKey_Sign(ComPublicKey* record, uint64_t expires, const uint8_t* signerId16, const ComKey* signerPrivateKey) {
  return ComPublicKey_SignVerify(record, true, expires, signerId16, signerPrivateKey);
}

int ComPublicKey_Verify(ComPublicKey* record, const ComKey* verifierKey) {
  return ComPublicKey_SignVerify(record, false, 0, nullptr, verifierKey);
}

int ComPublicKey_ToBytes(ComPublicKey* record, uint8_t* out, uint32_t* len) {
  if (!ComPublicKey_IsValid(record)) return -1;
  if (!out || !len) return -3;
  uint8_t der[COMKEY_DER_MAX];
  uint32_t derLen = 0;
  int rc = ComKey_ToBytes(record->key, ComKey_Export_Public, der, sizeof(der), &derLen);
  if (rc != 0) {
    wrintf("ComKey_ToBytes(%i): %i\r\n", ComKey_Export_Public, rc);
    return -4;
  }
  // Falls back to the size of the key itself when keySize is unset: a record with keySize None and
  // a 2048-bit key is still written as 2048.
  ComKey_Size size = record->keySize == ComKey_Size_1024 || record->keySize == ComKey_Size_2048
                         ? (ComKey_Size)record->keySize
                         : ComKey_SizeFromBits(ComKey_GetBits(record->key));
  if (size == ComKey_Size_None) return -4;
  uint32_t dataSize = _DataSize(record, derLen);
  uint32_t total = dataSize + KEYRECORD_HEADER + KEYRECORD_TRAILER;
  if (*len < total) return -3;
  record->keyLength = (uint16_t)derLen;
  _KeyRecordWriter w{out, total, 0};
  w.Begin(dataSize);
  w.Bytes(record->id.bytes, 16);
  w.Mail(record->mail);
  w.U64(record->expires);
  w.U16(ComKey_Size_Value[size]);
  w.U16((uint16_t)derLen);
  w.Bytes(der, derLen);
  uint32_t sig = _SignatureBytes(record->signSize);
  // Zero bits mark an unsigned record, and the reader then expects no signer id or signature.
  w.U16(sig ? ComKey_Size_Value[record->signSize] : 0);
  if (sig) {
    w.Bytes(record->signID.bytes, 16);
    w.Bytes(record->signature, sig);
  }
  int64_t written = w.End(COMPUBLICKEY_SEED);
  if (written != (int64_t)total) {
    wrintf("resultSize: %i, totalSize: %i\r\n", (int)written, (int)total);
    return -5;
  }
  *len = total;
  return (int)total;
}

// Reads the whole form into the scratch record s (zeroed by the caller). 0 or the negative code.
static int _Parse(ComPublicKey* s, const uint8_t* in, uint32_t avail) {
  uint8_t version;
  _KeyRecordReader r;
  int rc = _KeyRecord_Open(in, avail, COMPUBLICKEY_SEED, &version, &r);
  if (rc != 0) return rc;
  uint8_t id[16];
  uint16_t bits, keyLen, signBits;
  const uint8_t* der;
  if (!r.Bytes(id, 16) || !r.Mail(version, s->mail) || !r.U64(&s->expires) || !r.U16(&bits)) return -3;
  uuid_SetData(&s->id, id, 16);
  s->keySize = ComKey_SizeFromBits(bits);
  if (s->keySize == ComKey_Size_None) return -5;
  if (!r.U16(&keyLen) || !r.Take(keyLen, &der)) return -3;
  rc = ComKey_InitializePtr(&s->key);
  if (rc != 0) {
    wrintf("ComKey_InitializePtr: %i\r\n", rc);
    return -6;
  }
  rc = ComKey_FromBytes(s->key, der, keyLen);
  if (rc != 0) {
    wrintf("ComKey_FromBytes(%u): %i\r\n", (unsigned)keyLen, rc);
    return -7;
  }
  // A record names the kind and size of its key; a private DER or another size is not this record.
  if (ComKey_GetKind(s->key) != ComKey_Kind_Public || ComKey_GetBits(s->key) != ComKey_Size_Value[s->keySize]) {
    wrintf("ComKey_FromBytes(%u): %i\r\n", (unsigned)keyLen, -1);
    return -7;
  }
  s->keyLength = keyLen;
  if (!r.U16(&signBits)) return -3;
  if (signBits == 0) {
    s->signSize = ComKey_Size_None;
  } else {
    s->signSize = ComKey_SizeFromBits(signBits);
    if (s->signSize == ComKey_Size_None) return -8;
  }
  uint32_t sig = _SignatureBytes(s->signSize);
  if (sig) {
    uint8_t signer[16];
    if (!r.Bytes(signer, 16) || !r.Bytes(s->signature, sig)) return -3;
    uuid_SetData(&s->signID, signer, 16);
    s->isSigned = 1;
    // Only a self-signed record can be checked here, as its own key is the signer's. A mismatch
    // does not fail the parse; it just leaves isVerified 0. The call must follow the import and
    // the other fields, which the signed block needs. Records signed by others wait for a
    // ComPublicKey_Verify with the signer's key.
    if (uuid_Compare(&s->signID, &s->id) == 0) ComPublicKey_Verify(s, s->key);
  }
  // Gives the total length, which ComPublicKey_FromBytes hands on through *len; failures are
  // negative.
  return (int)(r.size + KEYRECORD_HEADER + KEYRECORD_TRAILER);
}

int ComPublicKey_FromBytes(ComPublicKey* record, const uint8_t* in, uint32_t* len) {
  if (!record || !len) return -1;
  ComPublicKey scratch;
  memset(&scratch, 0, sizeof(scratch));
  int rc = _Parse(&scratch, in, *len);
  if (rc < 0) {
    // _Parse can fail after creating the key object, so it is released here.
    ComKey_DisposePtr(&scratch.key);
    return rc;
  }
  uint8_t heap = record->heap;
  // The old key is released, then the struct copy passes the new one to record. scratch must not
  // be disposed afterwards, as both point to the same key.
  ComKey_DisposePtr(&record->key);
  *record = scratch;
  record->heap = heap;
  *len = (uint32_t)rc;
  return rc;
}

int ComPublicKey_ToBuffer(ComPublicKey* record, Buffer* buffer, uint32_t* len) {
  if (!ComPublicKey_IsValid(record)) return -1;
  uint8_t bytes[COMPUBLICKEY_FILE_MAX];
  uint32_t n = sizeof(bytes);
  int rc = ComPublicKey_ToBytes(record, bytes, &n);
  if (rc < 0) {
    wrintf("1. ComPublicKey_ToBytes: %i\r\n", rc);
    return -5;
  }
  if (len) *len = n;
  rc = Buffer_AddBuffer(buffer, bytes, n);
  if (rc == -1) return -3;
  if (rc != 0) return -4;
  return 0;
}

int ComPublicKey_FromBuffer(ComPublicKey* record, Buffer* buffer) {
  return _KeyRecord_FromBuffer(
      record, buffer, [](void* r, const uint8_t* in, uint32_t* n) { return ComPublicKey_FromBytes((ComPublicKey*)r, in, n); },
      "ComPublicKey_FromBytes");
}

// Goes through the serialised form, which gives dst a key object of its own. isVerified is not
// part of that form: for a record signed by someone else it is 0 in the copy even if src was
// verified.
int ComPublicKey_Copy(ComPublicKey* dst, ComPublicKey* src) {
  uint8_t bytes[COMPUBLICKEY_FILE_MAX];
  uint32_t n = sizeof(bytes);
  int rc = ComPublicKey_ToBytes(src, bytes, &n);
  if (rc < 0) return rc;
  rc = ComPublicKey_FromBytes(dst, bytes, &n);
  return rc < 0 ? rc : 0;
}

static const char* _PathOf(ComPublicKey* record, const char* path, char* own, size_t size) {
  if (path) return path;
  return Folder_JoinChecked(own, size, "certs", record->id.text, ".public") == 0 ? own : nullptr;
}

static void _RemoveInvalid(const char* path) {
  if (File_Remove(path) == 0) {
    wrintf("File removed: %s\r\n", path);
  } else {
    wrintf("Failed to remove file: %s\r\n", path);
  }
}

// Removes a file with no usable size or one that does not parse, and this holds for a path given
// by the caller as well. The private key loader keeps its files. The record is unchanged on
// failure.
int ComPublicKey_LoadFromFile(ComPublicKey* record, const char* path) {
  char own[FOLDER_BUFFER_SIZE];
  path = _PathOf(record, path, own, sizeof(own));
  uint8_t bytes[COMPUBLICKEY_FILE_MAX];
  uint32_t n = 0;
  int64_t size = 0;
  int rc = _KeyRecord_ReadFile(path, bytes, sizeof(bytes), &n, &size);
  if (rc == -2) {
    wrintf("File size is %i, deleting file!\r\n", (int)size);
    File_Remove(path);
  }
  if (rc != 0) return rc;
  rc = ComPublicKey_FromBytes(record, bytes, &n);
  if (rc < 0) {
    wrintf("ComPublicKey_FromBytes: %i\r\n", rc);
    _RemoveInvalid(path);
    return -5;
  }
  return 0;
}

int ComPublicKey_Load(ComPublicKey* record) { return ComPublicKey_LoadFromFile(record, nullptr); }

// The file is written only once the record has been serialised, so -2 leaves an existing file as
// it was.
int ComPublicKey_SaveToFile(ComPublicKey* record, const char* path) {
  char own[FOLDER_BUFFER_SIZE];
  path = _PathOf(record, path, own, sizeof(own));
  if (!path) return -1;
  wrintf("Writing public key to: \"%s\"", path);
  uint8_t bytes[COMPUBLICKEY_FILE_MAX];
  uint32_t n = sizeof(bytes);
  int rc = ComPublicKey_ToBytes(record, bytes, &n);
  if (rc < 0) {
    wrintf("2. ComPublicKey_ToBytes: %i\r\n", rc);
    return -2;
  }
  return _KeyRecord_WriteFile(path, bytes, n);
}

int ComPublicKey_Save(ComPublicKey* record) { return ComPublicKey_SaveToFile(record, nullptr); }

// Covers the serialised form, so a new mail, expiry or signature changes the hash, while
// isVerified does not count.
int ComPublicKey_GetHash(ComPublicKey* record, uint8_t out16[16]) {
  memset(out16, 0, 16);
  uint8_t bytes[COMPUBLICKEY_FILE_MAX];
  uint32_t n = sizeof(bytes);
  int rc = ComPublicKey_ToBytes(record, bytes, &n);
  if (rc < 0) {
    wrintf("3. ComPublicKey_ToBytes: %i\r\n", rc);
    return -1;
  }
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, bytes, n);
  MD5_Final(out16, &ctx);
  return 0;
}

int ComPublicKey_GetHashFromFile(const char* idText, uint8_t out16[16]) {
  return _KeyRecord_HashFile(ComPublicKey_GetPath(idText), out16);
}

int ComPublicKey_ValidateHashFromFile(const char* idText, const uint8_t md5[16]) {
  return _KeyRecord_ValidateFile(ComPublicKey_GetPath(idText), md5);
}

// Searches the key files one by one and gives 0 for a match, 1 for none or when the folder cannot
// be opened, and -1 without a scratch record. Candidates are read with ComPublicKey_LoadFromFile,
// so invalid .public files are removed during a search.
int ComPublicKey_MailToID(const char* mail, uuid* outId) {
  ComPublicKey* scratch = nullptr;
  int rc = ComPublicKey_InitializePtr(nullptr, &scratch);
  if (rc != 0) {
    wrintf("ComPublicKey_Initialize: %i", rc);
    return -1;
  }
  int result = 1;
  tinydir_cursor dir;
  if (Folder_Open(&dir, "certs") == 0) {
    // Stops at the first match; if two records share a mail, the order in which the folder is read
    // decides.
    for (; result == 1 && Folder_HasNext(&dir); Folder_Next(&dir)) {
      FolderItem item;
      if (Folder_ReadItem(&dir, &item) != 0 || item.isFolder) continue;
      size_t len = strlen(item.itemName);
      // The ending has 7 characters, so a name needs at least one more before it.
      if (len <= 7 || strcmp(item.itemName + len - 7, ".public") != 0) continue;
      wrintf("File name found: %s\r\n", item.itemName);
      char path[FOLDER_BUFFER_SIZE];
      if (Folder_JoinChecked(path, sizeof(path), "certs", item.itemName, nullptr) != 0) continue;
      int loaded = ComPublicKey_LoadFromFile(scratch, path);
      wrintf("ComPublicKey_LoadFromFile: %i\r\n", loaded);
      if (loaded != 0) continue;
      wrintf("\"%s\" > \"%s\"\r\n", scratch->mail, mail ? mail : "");
      // The comparison is exact and case-sensitive. An empty mail matches the first record stored
      // without one, and a null mail matches nothing.
      if (mail && strcmp(scratch->mail, mail) == 0) {
        wrintf("ComPublicKey_LoadFromFile(%s): %i\r\n", item.itemName, loaded);
        if (outId) uuid_Copy(outId, &scratch->id);
        result = 0;
      }
    }
    Folder_Close(&dir);
  }
  ComPublicKey_DisposePtr(&scratch);
  return result;
}

// The range is checked before the table is indexed, since the size fields are plain integers.
static const char* _SizeName(int32_t size) { return size >= 0 && size <= 2 ? ComKey_Size_Pri[size] : "Unknown"; }

void ComPublicKey_Printf(const char* title, ComPublicKey* record) {
  wrintf("--------------%s--------------\r\n", title ? title : "ComPublicKey");
  wrintf("id: %s\r\n", record->id.text);
  wrintf("mail: %s\r\n", record->mail);
  wrintf("expires: %s\r\n", ms_time_to_string("%Y-%m-%d", record->expires, 1, nullptr, 0));
  if (record->keySize == ComKey_Size_None) {
    wrintf("keySize: NONE\r\n");
  } else {
    wrintf("keySize: %sbits\r\n", _SizeName(record->keySize));
  }
  wrintf("isSigned: %s\r\n", record->isSigned ? "True" : "False");
  wrintf("isVerified: %s\r\n", record->isVerified ? "True" : "False");
  wrintf("isSelfSigned: %s\r\n", record->isSelfSigned ? "True" : "False");
  if (record->isSigned) {
    wrintf("signID: %s\r\n", record->signID.text);
    uint32_t sig = _SignatureBytes(record->signSize);
    if (sig) {
      wrintf("signSize: %sbits\r\n", _SizeName(record->signSize));
      printf("signature: ");
      hex_printf(record->signature, sig);
      printf("\r\n");
    } else {
      wrintf("signSize: Unknown!\r\n");
    }
  }
  if (ComPublicKey_IsValid(record)) {
    uint8_t der[COMKEY_DER_MAX];
    uint32_t n = 0;
    int rc = ComKey_ToBytes(record->key, ComKey_Export_Public, der, sizeof(der), &n);
    if (rc != 0) {
      wrintf("ComKey_Export: %i\r\n", rc);
      return;
    }
    printf("\r\nKey: ");
    hex_printf(der, n);
    printf("\r\n");
  } else {
    wrintf("Key: NULL\r\n");
  }
  wrintf("----------------------------------------\r\n");
}
