// Private key records, their key files and the passphrase lock. See the header for the format.
#include "com/ComPrivateKey.h"

#include <cstdio>
#include <cstring>

#include "Libs/AtomicFile.h"
#include "Libs/Buffer.h"
#include "Libs/Encryption/Secret.h"
#include "Libs/Encryption/XKV_AESEncryption.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/MD5.h"
#include "Libs/StringBuffer.h"
#include "Libs/WAllocator.h"
#include "Libs/wrintf.h"
#include "com/ComPublicKey.h"
#include "com/KeyRecordFormat.h"

// Makes, locks, unlocks, serialises, stores and hashes private key records. A record carries its
// key as stored bytes, plain or encrypted according to lockType, and optionally as an imported key
// in memKey; locking and unlocking move it between these states. Generating and parsing build a
// scratch record and hand it to _Commit, so the caller's record changes only on success. Saving,
// loading, buffer calls and the record hash share one layout through ComPrivateKey_ToBytes and
// ComPrivateKey_FromBytes. The record owns memKey, so a key pointer returned by an unlock ends
// with the next lock, reload or dispose.
#define COMPRIVATEKEY_SEED 0xFAFA

// Builds the passphrase alphabet at compile time: 0x21 to 0x7D is 93 characters, and leaving out
// four gives 89. The extra element stays zero and ends the string.
static constexpr auto kCharacterSet = [] {
  struct {
    char c[COMPRIVATEKEY_CHARSET_SIZE + 1];
  } set{};
  int n = 0;
  for (int ch = 0x21; ch <= 0x7D; ch++)
    if (ch != 0x22 && ch != 0x25 && ch != 0x5C && ch != 0x60) set.c[n++] = (char)ch;
  return set;
}();
static_assert(kCharacterSet.c[COMPRIVATEKEY_CHARSET_SIZE - 1] == '}' && kCharacterSet.c[COMPRIVATEKEY_CHARSET_SIZE] == 0);

const char ComPrivateKey_CharacterSet[COMPRIVATEKEY_CHARSET_SIZE + 1] = {
#define C(i) kCharacterSet.c[i]
    C(0),  C(1),  C(2),  C(3),  C(4),  C(5),  C(6),  C(7),  C(8),  C(9),  C(10), C(11), C(12), C(13), C(14),
    C(15), C(16), C(17), C(18), C(19), C(20), C(21), C(22), C(23), C(24), C(25), C(26), C(27), C(28), C(29),
    C(30), C(31), C(32), C(33), C(34), C(35), C(36), C(37), C(38), C(39), C(40), C(41), C(42), C(43), C(44),
    C(45), C(46), C(47), C(48), C(49), C(50), C(51), C(52), C(53), C(54), C(55), C(56), C(57), C(58), C(59),
    C(60), C(61), C(62), C(63), C(64), C(65), C(66), C(67), C(68), C(69), C(70), C(71), C(72), C(73), C(74),
    C(75), C(76), C(77), C(78), C(79), C(80), C(81), C(82), C(83), C(84), C(85), C(86), C(87), C(88), 0};
#undef C

// The result points into the shared g_StringBuffer, so it holds only until something else writes
// there; copy it to keep it.
const char* ComPrivateKey_GetPath(const char* idText) {
  if (Folder_JoinChecked(g_StringBuffer, sizeof(g_StringBuffer), "certs", idText, ".private") != 0) return nullptr;
  return g_StringBuffer;
}

// out is made an empty string before anything can fail, so callers may read it after -1 too.
// Nothing is trimmed here: a line break within the first 64 characters becomes part of the
// passphrase.
int ComPrivateKey_ReadPassphraseFile(const char* idText, char out[COMPRIVATEKEY_PASSPHRASE_LENGTH + 1]) {
  out[0] = 0;
  char path[FOLDER_BUFFER_SIZE];
  if (Folder_JoinChecked(path, sizeof(path), nullptr, idText, ".pwd") != 0) return -1;
  char* content = File_LoadString(path);
  if (!content) return -1;
  size_t n = strnlen(content, COMPRIVATEKEY_PASSPHRASE_LENGTH);
  memcpy(out, content, n);
  out[n] = 0;
  zeromem(content, strlen(content));
  WAllocator_Free(content);
  return (int)n;
}

void ComPrivateKey_GeneratePassphrase(char* buf, uint32_t len) {
  if (!buf) return;
  s_read_XKV_ChosenRandomFunc((uint8_t*)buf, len);
  // The random byte is reduced to an index by its remainder: byte 200 gives 200 - 178 = 22, which
  // is the character '9'. The cast keeps the index from going negative where char is signed.
  for (uint32_t i = 0; i < len; i++) buf[i] = ComPrivateKey_CharacterSet[(uint8_t)buf[i] % COMPRIVATEKEY_CHARSET_SIZE];
}

// Empties a record but keeps its heap flag, so a heap record can still be freed later. memKey must
// be released first, because zeroing the record would lose the pointer to it.
static void _Clear(ComPrivateKey* r) {
  ComKey_DisposePtr(&r->memKey);
  uint8_t heap = r->heap;
  zeromem(r, sizeof(*r));
  r->heap = heap;
}

// Overwrites the record without releasing anything, so it must be new or already disposed. A key
// file that does not load gives 0 and not an error: the id stays set, and ComPrivateKey_Generate
// can then make a key for it.
int ComPrivateKey_Initialize(ComPrivateKey* record, const char* idText) {
  if (!record) return -1;
  memset(record, 0, sizeof(*record));
  int rc = XKV_RSA_InitializeLib();
  if (rc != 0) {
    wrintf("XKV_RSA_InitializeLib: %i\r\n", rc);
    return -1;
  }
  if (!idText) return 0;
  if (uuid_Parse(&record->id, idText) != 0) return -2;
  return ComPrivateKey_LoadFromFile(record, nullptr) == 0 ? 1 : 0;
}

int ComPrivateKey_InitializePtr(const char* idText, ComPrivateKey** out) {
  return _KeyRecord_InitializePtr<ComPrivateKey>(out, idText, ComPrivateKey_Initialize, _Clear,
                                                 "ComPrivateKey_Initialize");
}

// The heap flag is read before the wipe and decides at the end whether the memory itself is freed,
// so one call serves stack and heap records.
void ComPrivateKey_Dispose(ComPrivateKey* record) {
  if (!record) return;
  uint8_t heap = record->heap;
  record->heap = 0;
  _Clear(record);
  if (heap) WAllocator_Free(record);
}

void ComPrivateKey_DisposePtr(ComPrivateKey** record) {
  WAllocator_DisposePtr(record, [](ComPrivateKey* r) {
    r->heap = 0;
    ComPrivateKey_Dispose(r);
  });
}

bool ComPrivateKey_IsValid(const ComPrivateKey* record) {
  return record && (record->keySize == ComKey_Size_1024 || record->keySize == ComKey_Size_2048);
}

// Goes by the key in memory and not by lockType: after a soft unlock this is true while lockType
// still says AES_256_CBC.
bool ComPrivateKey_IsUnlocked(const ComPrivateKey* record) {
  return record && ComKey_GetKind(record->memKey) == ComKey_Kind_Private;
}

// Counts the data part only, without header and checksum. The 22 fixed bytes are id 16, mail
// length 1, lock type 1, key bits 2 and key length 2. A locked record with a 10-character mail and
// 1200 key bytes gives 22 + 10 + 1200 + 80 = 1312.
static uint32_t _DataSize(const ComPrivateKey* r) {
  uint32_t n = 22 + (uint32_t)strnlen(r->mail, COMPRIVATEKEY_MAIL_MAX) + r->keyLength;
  if (r->lockType == ComPrivateKey_Lock_AES_256_CBC) n += 16 + COMPRIVATEKEY_SALT_LENGTH;
  return n;
}

uint32_t ComPrivateKey_GetBytesSize(const ComPrivateKey* record) { return _DataSize(record); }

int ComPrivateKey_SetMail(ComPrivateKey* record, const char* mail) {
  if (!mail) mail = "";
  size_t n = strlen(mail);
  if (n > COMPRIVATEKEY_MAIL_MAX) return -1;
  memcpy(record->mail, mail, n + 1);
  return 0;
}

// True when the in-memory key is a private key of the record's size.
static bool _Matches(const ComPrivateKey* r, const ComKey* key) {
  return ComKey_GetKind(key) == ComKey_Kind_Private && ComPrivateKey_IsValid(r) &&
         ComKey_GetBits(key) == ComKey_Size_Value[r->keySize];
}

// Moves the scratch record's contents into record (keeping record's heap flag); scratch is left
// empty.
static void _Commit(ComPrivateKey* record, ComPrivateKey* scratch) {
  uint8_t heap = record->heap;
  ComKey_DisposePtr(&record->memKey);
  memcpy(record, scratch, sizeof(*record));
  record->heap = heap;
  // Ownership of the in-memory key moved with the copy. If this pointer stayed, a later clearing
  // of the scratch record would release the key just handed over.
  scratch->memKey = nullptr;
  zeromem(scratch, sizeof(*scratch));
}

// The steps that can fail work on local buffers, and the record is written only after the
// encryption succeeded, so an error leaves the plain key in place. It needs both lockType None and
// a key in memory; after ComPrivateKey_SoftLock it answers -2.
int ComPrivateKey_Lock(ComPrivateKey* record, const char* passphrase) {
  if (record->lockType != ComPrivateKey_Lock_None) return -1;
  if (!ComPrivateKey_IsUnlocked(record)) return -2;
  uint8_t salt[COMPRIVATEKEY_SALT_LENGTH];
  s_read_XKV_ChosenRandomFunc(salt, sizeof(salt));
  XKV_AESKey aes;
  memset(&aes, 0, sizeof(aes));
  XKV_WipeOnExit<XKV_AESKey> wipeKey{&aes};
  int rc = XKV_AESKeyGenerateFromPassphrase((const uint8_t*)(passphrase ? passphrase : ""),
                                            (uint32_t)(passphrase ? strlen(passphrase) : 0), salt, sizeof(salt),
                                            COMPRIVATEKEY_ITERATIONS, &aes);
  if (rc != 0) {
    wrintf("XKV_AESKeyGenerateFromPassphrase: %i\r\n", rc);
    return -3;
  }
  // Salt and IV are drawn anew for each lock, so locking the same key twice with one passphrase
  // gives different bytes. Both are stored, because unlocking needs them to repeat the derivation
  // and the decryption.
  uint8_t iv[16];
  s_read_XKV_ChosenRandomFunc(iv, sizeof(iv));
  XKV_AESKey_SetIV(&aes, iv);
  uint8_t cipher[COMPRIVATEKEY_KEY_MAX];
  uint32_t n = sizeof(cipher);
  rc = XKV_AESEncryption_QuickEncrypt(&aes, record->key, record->keyLength, cipher, &n);
  if (rc != 0) {
    wrintf("XKV_AESEncryption_QuickEncrypt(%i): %i\r\n", (int)record->keyLength, rc);
    return -5;
  }
  zeromem(record->key, sizeof(record->key));
  memcpy(record->key, cipher, n);
  record->keyLength = (uint16_t)n;
  memcpy(record->salt, salt, sizeof(salt));
  memcpy(record->iv, iv, sizeof(iv));
  record->lockType = ComPrivateKey_Lock_AES_256_CBC;
  // The plain in-memory key goes too; pointers obtained earlier from an unlock call are invalid
  // from here.
  ComKey_DisposePtr(&record->memKey);
  return 0;
}

// The id is chosen in this order: idText, the record's own id, a newly generated one. The mail is
// carried over, and the old key is replaced.
int ComPrivateKey_Generate(ComPrivateKey* record, ComKey_Size size, const char* idText, const char* passphrase) {
  if ((int32_t)size > 2 || (int32_t)size < 0) return -1;
  ComPrivateKey scratch;
  memset(&scratch, 0, sizeof(scratch));
  // Clears the scratch record on every return, so a failure leaves no key behind. After _Commit it
  // finds the record already empty.
  struct Guard {
    ComPrivateKey* s;
    ~Guard() { _Clear(s); }
  } guard{&scratch};
  uuid_Copy(&scratch.id, &record->id);
  memcpy(scratch.mail, record->mail, sizeof(scratch.mail));
  if (idText) {
    if (uuid_Parse(&scratch.id, idText) != 0) return -1;
  } else if (uuid_IsEmpty(&scratch.id)) {
    uuid_Generate(&scratch.id);
  }
  int rc = ComKey_InitializePtr(&scratch.memKey);
  if (rc != 0) {
    wrintf("ComKey_InitializePtr: %i\r\n", rc);
    return -2;
  }
  rc = ComKey_Generate(scratch.memKey, size);
  if (rc != 0) {
    wrintf("ComKey_Generate: %i\r\n", rc);
    return -3;
  }
  uint32_t n = 0;
  rc = ComKey_ToBytes(scratch.memKey, ComKey_Export_Private, scratch.key, sizeof(scratch.key), &n);
  if (rc != 0) {
    wrintf("ComKey_ToBytes(%i): %i\r\n", ComKey_Export_Private, rc);
    return -4;
  }
  scratch.keyLength = (uint16_t)n;
  scratch.keySize = size;
  if (passphrase) {
    rc = ComPrivateKey_Lock(&scratch, passphrase);
    if (rc != 0) {
      wrintf("ComPrivateKey_Lock: %i\r\n", rc);
      return -5;
    }
  }
  _Commit(record, &scratch);
  return 0;
}

// Shared by both unlock calls. It takes the stored bytes, decrypts them if locked, imports them
// and checks the key against the record before storing anything. With soft set only memKey
// changes; otherwise the plain DER also replaces the ciphertext.
static ComKey* _Unlock(ComPrivateKey* record, const char* passphrase, bool soft) {
  wrintf("Unlocking private key %s...\r\n", record->id.text);
  if (record->memKey && ComPrivateKey_IsUnlocked(record)) {
    // A key already in memory is enough for a soft unlock, or for a record whose bytes are plain.
    // A full unlock of a locked record has to decrypt again to get the plain bytes, so a
    // passphrase is needed once more.
    if (soft || record->lockType != ComPrivateKey_Lock_AES_256_CBC) return record->memKey;
    ComKey_DisposePtr(&record->memKey);
  }
  if (!ComPrivateKey_IsValid(record)) return nullptr;

  XKV_Secret<COMPRIVATEKEY_KEY_MAX> plain;
  uint32_t plainLen = 0;
  if (record->lockType != ComPrivateKey_Lock_AES_256_CBC) {
    // An unlocked record whose in-memory key was dropped: its bytes are the DER itself.
    memcpy(plain.bytes, record->key, record->keyLength);
    plainLen = record->keyLength;
  } else {
    XKV_Secret<COMPRIVATEKEY_PASSPHRASE_LENGTH + 1> pass;  // the passphrase file's, wiped on return
    if (passphrase && passphrase[0]) {
      wrintf("Unlocking private key %s from passphrase...\r\n", record->id.text);
    } else {
      wrintf("No passphrase provided. Trying to load from password file \"%s.pwd\"...\r\n", record->id.text);
      if (ComPrivateKey_ReadPassphraseFile(record->id.text, pass.text()) > 0)
        wrintf("Unlocking from password file \"%s.pwd\"...\r\n", record->id.text);
    }
    // When the caller gives none, the file's text is used; it is empty if the file is missing, so
    // the one test below covers both sources.
    const char* use = passphrase && passphrase[0] ? passphrase : pass.text();
    if (!use[0]) {
      wrintf("No passphrase provided and no password file found for private key %s!\r\n", record->id.text);
      return nullptr;
    }
    XKV_AESKey aes;
    memset(&aes, 0, sizeof(aes));
    XKV_WipeOnExit<XKV_AESKey> wipeKey{&aes};
    int rc = XKV_AESKeyGenerateFromPassphrase((const uint8_t*)use, (uint32_t)strlen(use), record->salt,
                                              sizeof(record->salt), COMPRIVATEKEY_ITERATIONS, &aes);
    if (rc != 0) {
      wrintf("XKV_AESKeyGenerateFromPassphrase: %i\r\n", rc);
      return nullptr;
    }
    XKV_AESKey_SetIV(&aes, record->iv);
    plainLen = sizeof(plain.bytes);
    rc = XKV_AESEncryption_QuickDecrypt(&aes, record->key, record->keyLength, plain.bytes, &plainLen);
    if (rc != 0) {
      wrintf("XKV_AESEncryption_QuickDecrypt(%i): %i\r\n", (int)record->keyLength, rc);
      wrintf("Failed to unlock private key %s!\r\n", record->id.text);
      return nullptr;
    }
  }

  ComKey* key = nullptr;
  int rc = ComKey_InitializePtr(&key);
  if (rc != 0) {
    wrintf("ComKey_InitializePtr: %i\r\n", rc);
    return nullptr;
  }
  rc = ComKey_FromBytes(key, plain.bytes, plainLen);
  // Bytes that import are still refused unless they form a private key of the stated size; a
  // 1024-bit key in a record marked 2048 fails here.
  if (rc == 0 && !_Matches(record, key)) rc = -1;
  if (rc != 0) {
    ComKey_DisposePtr(&key);
    wrintf("ComKey_FromBytes: %i\r\n", rc);
    return nullptr;
  }
  if (!soft) {
    // plain is a separate copy, so clearing record->key loses nothing even when the bytes came
    // from there.
    zeromem(record->key, sizeof(record->key));
    memcpy(record->key, plain.bytes, plainLen);
    record->keyLength = (uint16_t)plainLen;
    record->lockType = ComPrivateKey_Lock_None;
    zeromem(record->iv, sizeof(record->iv));
    zeromem(record->salt, sizeof(record->salt));
  }
  record->memKey = key;
  wrintf("Private key %s unlocked!\r\n", record->id.text);
  return key;
}

ComKey* ComPrivateKey_SoftUnlock(ComPrivateKey* record, const char* passphrase) {
  return record ? _Unlock(record, passphrase, true) : nullptr;
}

ComKey* ComPrivateKey_Unlock(ComPrivateKey* record, const char* passphrase) {
  return record ? _Unlock(record, passphrase, false) : nullptr;
}

// A locked record then needs its passphrase for the next unlock; one with lockType None can be
// imported again from its plain bytes.
void ComPrivateKey_SoftLock(ComPrivateKey* record) {
  if (record) ComKey_DisposePtr(&record->memKey);
}

// The soft unlock uses the key in memory or the passphrase file, and the key stays in memory
// afterwards. pub must be initialised, as its key object is reused when present. Its mail, expiry
// and signature fields are not touched.
int ComPrivateKey_ExportPublicKey(ComPrivateKey* record, ComPublicKey* pub) {
  ComKey* key = ComPrivateKey_SoftUnlock(record, nullptr);
  if (!key) return -1;
  uint8_t der[COMKEY_DER_MAX];
  uint32_t n = 0;
  int rc = ComKey_ToBytes(key, ComKey_Export_Public, der, sizeof(der), &n);
  if (rc != 0) {
    wrintf("ComKey_Export: %i\r\n", rc);
    return -2;
  }
  uuid_Copy(&pub->id, &record->id);
  pub->keySize = record->keySize;
  if (!pub->key) {
    rc = ComKey_InitializePtr(&pub->key);
    if (rc != 0) {
      wrintf("ComKey_InitializePtr: %i\r\n", rc);
      return -3;
    }
  }
  rc = ComKey_FromBytes(pub->key, der, n);
  if (rc != 0) {
    wrintf("ComKey_FromBytes: %i\r\n", rc);
    return -4;
  }
  pub->keyLength = (uint16_t)n;
  return 0;
}

int ComPrivateKey_ToBytes(const ComPrivateKey* record, uint8_t* out, uint32_t* len) {
  if (!ComPrivateKey_IsValid(record)) return -1;
  uint32_t dataSize = _DataSize(record);
  uint32_t total = dataSize + KEYRECORD_HEADER + KEYRECORD_TRAILER;
  if (!out || !len || *len < total) return -3;
  bool locked = record->lockType == ComPrivateKey_Lock_AES_256_CBC;
  _KeyRecordWriter w{out, total, 0};
  w.Begin(dataSize);
  w.Bytes(record->id.bytes, 16);
  w.Mail(record->mail);
  // Any other lockType is written as None, which agrees with the IV and salt being left out below.
  w.U8(locked ? ComPrivateKey_Lock_AES_256_CBC : ComPrivateKey_Lock_None);
  w.U16(ComKey_Size_Value[record->keySize]);
  w.U16(record->keyLength);
  w.Bytes(record->key, record->keyLength);
  if (locked) {
    w.Bytes(record->iv, sizeof(record->iv));
    w.Bytes(record->salt, sizeof(record->salt));
  }
  int64_t written = w.End(COMPRIVATEKEY_SEED);
  // Holds _DataSize and the writes above together: a field added to one and not to the other ends
  // here with -4.
  if (written != (int64_t)total) {
    wrintf("resultSize: %i, dataSize: %i\r\n", (int)written, (int)total);
    return -4;
  }
  *len = total;
  return (int)total;
}

// Reads the whole form into the zeroed scratch record s. The total length or the negative code.
static int _Parse(ComPrivateKey* s, const uint8_t* in, uint32_t avail) {
  uint8_t version;
  _KeyRecordReader r;
  int rc = _KeyRecord_Open(in, avail, COMPRIVATEKEY_SEED, &version, &r);
  if (rc == -2) wrintf("ComPrivateKey_FromBytes: version read = %u current = %u\r\n", (unsigned)version, 2u);
  if (rc != 0) return rc;
  uint8_t id[16], lock;
  uint16_t bits, keyLen;
  if (!r.Bytes(id, 16) || !r.Mail(version, s->mail) || !r.U8(&lock) || !r.U16(&bits)) return -3;
  uuid_SetData(&s->id, id, 16);
  // An unknown lock type is read as None, so its bytes must then import as a plain key or the
  // record is refused with -7.
  s->lockType = lock == ComPrivateKey_Lock_AES_256_CBC ? ComPrivateKey_Lock_AES_256_CBC : ComPrivateKey_Lock_None;
  s->keySize = ComKey_SizeFromBits(bits);
  if (s->keySize == ComKey_Size_None) return -5;
  if (!r.U16(&keyLen)) return -3;
  // keyLen comes from the input and can be as large as 65535, so it is checked against the fixed
  // array before the copy.
  if (keyLen > COMPRIVATEKEY_KEY_MAX) return -6;
  if (!r.Bytes(s->key, keyLen)) return -3;
  s->keyLength = keyLen;
  // A locked key cannot be checked yet; _Unlock makes the same test of kind and size once it is
  // decrypted.
  if (s->lockType == ComPrivateKey_Lock_AES_256_CBC) {
    if (!r.Bytes(s->iv, sizeof(s->iv)) || !r.Bytes(s->salt, sizeof(s->salt))) return -3;
  } else {
    rc = ComKey_InitializePtr(&s->memKey);
    if (rc != 0) {
      wrintf("ComKey_InitializePtr: %i\r\n", rc);
      return -7;
    }
    rc = ComKey_FromBytes(s->memKey, s->key, keyLen);
    if (rc == 0 && !_Matches(s, s->memKey)) rc = -1;
    if (rc != 0) {
      wrintf("ComKey_FromBytes: %i\r\n", rc);
      return -7;
    }
  }
  return (int)(r.size + KEYRECORD_HEADER + KEYRECORD_TRAILER);
}

// On failure the scratch record is cleared, with whatever key bytes and key object it holds, and
// the caller's record and *len stay as they were.
int ComPrivateKey_FromBytes(ComPrivateKey* record, const uint8_t* in, uint32_t* len) {
  if (!record || !len) return -1;
  ComPrivateKey scratch;
  memset(&scratch, 0, sizeof(scratch));
  int rc = _Parse(&scratch, in, *len);
  if (rc < 0) {
    _Clear(&scratch);
    return rc;
  }
  _Commit(record, &scratch);
  *len = (uint32_t)rc;
  return rc;
}

// Appends after the buffer's existing data. len receives the needed total even when the call then
// fails, so a caller can learn the size.
int ComPrivateKey_ToBuffer(const ComPrivateKey* record, Buffer* buffer, uint32_t* len) {
  uint32_t total = ComPrivateKey_GetBytesSize(record) + KEYRECORD_HEADER + KEYRECORD_TRAILER;
  if (len) *len = total;
  if (!buffer || !buffer->data) return -4;
  uint32_t offset = buffer->length;
  if (buffer->size - offset < total) {
    if (!buffer->autoExpand) return -2;
    if (Buffer_ExpandTo(buffer, offset + total) != 0) return -3;
  }
  uint32_t n = total;
  // buffer->data is read only now because growing may have moved the storage.
  int rc = ComPrivateKey_ToBytes(record, buffer->data + offset, &n);
  if (rc < 0) {
    wrintf("ComPrivateKey_ToBytes: %i\r\n", rc);
    return -5;
  }
  rc = Buffer_ForwardWrite(buffer, n);
  if (rc != 0) {
    wrintf("Buffer_ForwardWrite: %i\r\n", rc);
    return -6;
  }
  return 0;
}

int ComPrivateKey_FromBuffer(ComPrivateKey* record, Buffer* buffer) {
  return _KeyRecord_FromBuffer(
      record, buffer,
      [](void* r, const uint8_t* in, uint32_t* n) { return ComPrivateKey_FromBytes((ComPrivateKey*)r, in, n); },
      "ComPrivateKey_FromBytes");
}

static const char* _PathOf(const ComPrivateKey* record, const char* path, char* own, size_t size) {
  if (path) return path;
  return Folder_JoinChecked(own, size, "certs", record->id.text, ".private") == 0 ? own : nullptr;
}

int ComPrivateKey_LoadFromFile(ComPrivateKey* record, const char* path) {
  char own[FOLDER_BUFFER_SIZE];
  path = _PathOf(record, path, own, sizeof(own));
  XKV_Secret<COMPRIVATEKEY_FILE_MAX> bytes;
  uint32_t n = 0;
  int64_t size = 0;
  int rc = _KeyRecord_ReadFile(path, bytes.bytes, sizeof(bytes.bytes), &n, &size);
  if (rc == -2) wrintf("File_GetSize: %i\r\n", (int)size);
  if (rc != 0) return rc;
  rc = ComPrivateKey_FromBytes(record, bytes.bytes, &n);
  if (rc < 0) {
    wrintf("ComPrivateKey_FromBytes: %i\r\n", rc);
    return -5;
  }
  return 0;
}

int ComPrivateKey_Load(ComPrivateKey* record) { return ComPrivateKey_LoadFromFile(record, nullptr); }

int ComPrivateKey_SaveToFile(const ComPrivateKey* record, const char* path) {
  char own[FOLDER_BUFFER_SIZE];
  path = _PathOf(record, path, own, sizeof(own));
  if (!path) return -1;
  wrintf("Writing private key to: \"%s\"", path);
  // The largest record has 22 + 64 + 1224 + 80 data bytes and 5 of framing, 1395 in all, so the
  // 4096 bytes suffice.
  XKV_Secret<COMPRIVATEKEY_FILE_MAX> bytes;
  uint32_t n = sizeof(bytes.bytes);
  int rc = ComPrivateKey_ToBytes(record, bytes.bytes, &n);
  if (rc < 0) {
    wrintf("ComPrivateKey_ToBytes: %i\r\n", rc);
    return -2;
  }
  return _KeyRecord_WriteFile(path, bytes.bytes, n);
}

int ComPrivateKey_Save(const ComPrivateKey* record) { return ComPrivateKey_SaveToFile(record, nullptr); }

// Hashes the stored form, so the lock state counts: locking a key changes the hash, and locking it
// again with the same passphrase gives another one through the new salt and IV. out16 is all zero
// after a failure.
int ComPrivateKey_GetHash(const ComPrivateKey* record, uint8_t out16[16]) {
  memset(out16, 0, 16);
  XKV_Secret<COMPRIVATEKEY_FILE_MAX> bytes;
  uint32_t n = sizeof(bytes.bytes);
  if (ComPrivateKey_ToBytes(record, bytes.bytes, &n) < 0) return -1;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, bytes.bytes, n);
  MD5_Final(out16, &ctx);
  return 0;
}

int ComPrivateKey_GetHashFromFile(const char* idText, uint8_t out16[16]) {
  return _KeyRecord_HashFile(ComPrivateKey_GetPath(idText), out16);
}

int ComPrivateKey_ValidateHashFromFile(const char* idText, const uint8_t md5[16]) {
  return _KeyRecord_ValidateFile(ComPrivateKey_GetPath(idText), md5);
}

void ComPrivateKey_Printf(const char* title, const ComPrivateKey* record) {
  wrintf("--------------%s--------------\r\n", title ? title : "ComPrivateKey");
  wrintf("id: %s\r\n", record->id.text);
  wrintf("mail: %s\r\n", record->mail);
  if (!ComPrivateKey_IsValid(record)) {
    wrintf("key: NO KEY!\r\n");
  } else if (record->lockType == ComPrivateKey_Lock_None) {
    wrintf("lock_type: None\r\n");
  } else if (record->lockType == ComPrivateKey_Lock_AES_256_CBC) {
    wrintf("lock_type: AES_256_CBC\r\n");
  } else {
    wrintf("lock_type: Unknown!\r\n");
  }
  wrintf("----------------------------------------\r\n");
}
