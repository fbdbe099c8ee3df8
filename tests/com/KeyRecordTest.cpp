// Private and public key records: byte-identical round trips of every form (unlocked, locked,
// signed, self-signed, version 1), malformed records mapped to their codes with the previous
// record kept, the passphrase lock, and key files that a failed save leaves whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/CRC.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Hex.h"
#include "com/ComPrivateKey.h"
#include "com/ComPublicKey.h"
#include "tests/support/Capture.h"
#include "tests/support/TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* kId = "0a1b2c3d-0000-4000-8000-112233445566";
const char* kSigner = "5e1f0000-0000-4000-8000-aabbccddeeff";

// Two generated 1024-bit pairs shared by the binary: the device's and a signer's.
struct Fixture {
  ComPrivateKey device{}, signer{};
  ComPublicKey devicePub{}, signerPub{};
  Bytes devicePrivBytes;
  Fixture() {
    ComPrivateKey_Initialize(&device, nullptr);
    ComPrivateKey_Initialize(&signer, nullptr);
    ComPublicKey_Initialize(&devicePub, nullptr);
    ComPublicKey_Initialize(&signerPub, nullptr);
    if (ComPrivateKey_Generate(&device, ComKey_Size_1024, kId, nullptr) != 0) abort();
    if (ComPrivateKey_Generate(&signer, ComKey_Size_1024, kSigner, nullptr) != 0) abort();
    if (ComPrivateKey_ExportPublicKey(&device, &devicePub) != 0) abort();
    if (ComPrivateKey_ExportPublicKey(&signer, &signerPub) != 0) abort();
    devicePrivBytes.resize(COMPRIVATEKEY_FILE_MAX);
    uint32_t n = (uint32_t)devicePrivBytes.size();
    if (ComPrivateKey_ToBytes(&device, devicePrivBytes.data(), &n) <= 0) abort();
    devicePrivBytes.resize(n);
  }
};
Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

Bytes PrivBytes(const ComPrivateKey* r) {
  Bytes b(COMPRIVATEKEY_FILE_MAX);
  uint32_t n = (uint32_t)b.size();
  EXPECT_GT(ComPrivateKey_ToBytes(r, b.data(), &n), 0);
  b.resize(n);
  return b;
}

Bytes PubBytes(ComPublicKey* r) {
  Bytes b(COMPUBLICKEY_FILE_MAX);
  uint32_t n = (uint32_t)b.size();
  EXPECT_GT(ComPublicKey_ToBytes(r, b.data(), &n), 0);
  b.resize(n);
  return b;
}

Bytes DER(const ComKey* k, int kind) {
  Bytes b(COMKEY_DER_MAX);
  uint32_t n = 0;
  EXPECT_EQ(ComKey_ToBytes(k, kind, b.data(), (uint32_t)b.size(), &n), 0);
  b.resize(n);
  return b;
}

// A record envelope around the data bytes: version, dataSize, data, the masked CRC.
Bytes Envelope(uint8_t version, const Bytes& data, uint16_t seed) {
  Bytes out = {version, (uint8_t)(data.size() >> 8), (uint8_t)data.size()};
  out.insert(out.end(), data.begin(), data.end());
  uint16_t crc = crc16(seed, data.data(), (int32_t)data.size());
  out.push_back((uint8_t)(crc >> 8));
  out.push_back((uint8_t)crc);
  return out;
}
// Recomputes the checksum after a test changed the data bytes.
void Reseal(Bytes* rec, uint16_t seed) {
  uint32_t size = ((uint32_t)(*rec)[1] << 8) | (*rec)[2];
  uint16_t crc = crc16(seed, rec->data() + 3, (int32_t)size);
  (*rec)[3 + size] = (uint8_t)(crc >> 8);
  (*rec)[4 + size] = (uint8_t)crc;
}
void Put16(Bytes* b, uint16_t v) {
  b->push_back((uint8_t)(v >> 8));
  b->push_back((uint8_t)v);
}
void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

Bytes IdBytes(const char* text) {
  uuid id;
  uuid_Parse(&id, text);
  return Bytes(id.bytes, id.bytes + 16);
}

// Private record data: id, [mail], lock type, bits, key length, key, [iv, salt].
Bytes PrivateData(uint8_t version, const std::string& mail, uint8_t lock, uint16_t bits, const Bytes& key,
                  int mailLength = -1) {
  Bytes d = IdBytes(kId);
  if (version >= 2) {
    d.push_back((uint8_t)(mailLength >= 0 ? mailLength : (int)mail.size()));
    d.insert(d.end(), mail.begin(), mail.end());
  }
  d.push_back(lock);
  Put16(&d, bits);
  Put16(&d, (uint16_t)key.size());
  Append(&d, key);
  if (lock == 1) Append(&d, Bytes(80, 0x11));
  return d;
}

struct PublicRecord : ComPublicKey {
  PublicRecord() { ComPublicKey_Initialize(this, nullptr); }
  ~PublicRecord() { ComPublicKey_Dispose(this); }
};
struct PrivateRecord : ComPrivateKey {
  PrivateRecord() { ComPrivateKey_Initialize(this, nullptr); }
  ~PrivateRecord() { ComPrivateKey_Dispose(this); }
};

int ReadPrivate(ComPrivateKey* r, const Bytes& b) {
  uint32_t n = (uint32_t)b.size();
  return ComPrivateKey_FromBytes(r, b.data(), &n);
}
int ReadPublic(ComPublicKey* r, const Bytes& b) {
  uint32_t n = (uint32_t)b.size();
  return ComPublicKey_FromBytes(r, b.data(), &n);
}

mode_t Mode(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (st.st_mode & 0777) : 0;
}

// ---- public records ----------------------------------------------------------------------------

TEST(ComPublicKeyTest, DeviceRecordIs176BytesAndRoundTripsByteForByte) {
  Bytes b = PubBytes(&F().devicePub);
  EXPECT_EQ(b.size(), 176u);
  EXPECT_EQ(ComPublicKey_GetBytesSize(&F().devicePub), 171u);
  PublicRecord r;
  ASSERT_EQ(ReadPublic(&r, b), 176);
  EXPECT_FALSE(r.isSigned);
  EXPECT_EQ(PubBytes(&r), b);
}

TEST(ComPublicKeyTest, SelfSignedAndForeignSignedRecordsRoundTripWithTheirFlags) {
  PublicRecord self;
  ASSERT_EQ(ComPublicKey_Copy(&self, &F().devicePub), 0);
  ComPublicKey_SetMail(&self, "owner@example.com");
  ASSERT_EQ(ComPublicKey_Sign(&self, 1893456000000ull, self.id.bytes, F().device.memKey), 0);
  Bytes b = PubBytes(&self);
  PublicRecord back;
  ASSERT_EQ(ReadPublic(&back, b), (int)b.size());
  EXPECT_TRUE(back.isSigned && back.isVerified && back.isSelfSigned);
  EXPECT_EQ(back.expires, 1893456000000ull);
  EXPECT_STREQ(back.mail, "owner@example.com");
  EXPECT_EQ(PubBytes(&back), b);

  PublicRecord foreign;
  ASSERT_EQ(ComPublicKey_Copy(&foreign, &F().devicePub), 0);
  ASSERT_EQ(ComPublicKey_Sign(&foreign, 5, F().signerPub.id.bytes, F().signer.memKey), 0);
  Bytes fb = PubBytes(&foreign);
  PublicRecord read;
  ASSERT_EQ(ReadPublic(&read, fb), (int)fb.size());
  EXPECT_TRUE(read.isSigned);
  EXPECT_FALSE(read.isVerified);
  EXPECT_EQ(ComPublicKey_Verify(&read, F().devicePub.key), -6);  // not the signer
  EXPECT_FALSE(read.isVerified);
  EXPECT_EQ(ComPublicKey_Verify(&read, F().signerPub.key), 0);
  EXPECT_TRUE(read.isVerified);
  EXPECT_FALSE(read.isSelfSigned);
  EXPECT_EQ(PubBytes(&read), fb);

  // Reading an unsigned form into a signed record leaves it unsigned.
  ASSERT_GT(ReadPublic(&read, PubBytes(&F().devicePub)), 0);
  EXPECT_EQ(read.signSize, 0);
  EXPECT_FALSE(read.isSigned);
}

TEST(ComPublicKeyTest, WhatTheSignatureCoversAndWhatItDoesNot) {
  PublicRecord r;
  ASSERT_EQ(ComPublicKey_Copy(&r, &F().devicePub), 0);
  EXPECT_EQ(ComPublicKey_Verify(&r, F().devicePub.key), -5);  // unsigned
  ASSERT_EQ(ComPublicKey_Sign(&r, 1000, r.id.bytes, F().device.memKey), 0);
  EXPECT_EQ(ComPublicKey_Verify(&r, F().device.memKey), -6);  // a private key object is no verifier
  Bytes b = PubBytes(&r);

  // The mail byte (offset 20) is not signed; the expiry (after the mail) is.
  ASSERT_EQ(b[19], 0);  // no mail in r
  Bytes withMail;
  {
    PublicRecord m;
    ASSERT_EQ(ComPublicKey_Copy(&m, &r), 0);
    ComPublicKey_SetMail(&m, "a");
    withMail = PubBytes(&m);
  }
  withMail[20] = 'b';
  Reseal(&withMail, 0xAFAF);
  PublicRecord m2;
  ASSERT_GT(ReadPublic(&m2, withMail), 0);
  EXPECT_TRUE(m2.isVerified);
  EXPECT_STREQ(m2.mail, "b");

  Bytes expiry = b;
  expiry[20 + 7] ^= 1;  // last byte of expires
  Reseal(&expiry, 0xAFAF);
  PublicRecord e;
  ASSERT_GT(ReadPublic(&e, expiry), 0);
  EXPECT_TRUE(e.isSigned);
  EXPECT_FALSE(e.isVerified || e.isSelfSigned);
  EXPECT_EQ(ComPublicKey_Verify(&e, F().devicePub.key), -6);
}

TEST(ComPublicKeyTest, MalformedRecordsGiveTheirCodesAndKeepThePreviousRecord) {
  Bytes good = PubBytes(&F().devicePub);
  Bytes der = DER(F().devicePub.key, ComKey_Export_Public);
  Bytes privDer = DER(F().device.memKey, ComKey_Export_Private);
  auto build = [&](uint16_t bits, const Bytes& key, uint16_t signBits, const Bytes& sig) {
    Bytes d = IdBytes(kId);
    d.push_back(0);
    Append(&d, Bytes(8, 0));
    Put16(&d, bits);
    Put16(&d, (uint16_t)key.size());
    Append(&d, key);
    Put16(&d, signBits);
    Append(&d, sig);
    return Envelope(2, d, 0xAFAF);
  };
  Bytes flipped = good;
  flipped[40] ^= 0x01;
  Bytes bigSize = good;
  bigSize[1] = 0x7f;
  Bytes v3 = good;
  v3[0] = 3;
  struct Case {
    const char* name;
    Bytes bytes;
    int code;
  } cases[] = {
      {"four bytes", Bytes(good.begin(), good.begin() + 4), -1},
      {"version 3", v3, -2},
      {"dataSize past the input", bigSize, -3},
      {"flipped data byte", flipped, -4},
      {"key bits 4096", build(4096, der, 0, {}), -5},
      {"sign bits 512", build(1024, der, 512, Bytes(16 + 64, 0)), -8},
      {"private DER in a public record", build(1024, privDer, 0, {}), -7},
      {"1024-bit DER named 2048 bits", build(2048, der, 0, {}), -7},
      {"garbage DER", build(1024, Bytes(140, 0x30), 0, {}), -7},
      {"signature cut short", build(1024, der, 1024, Bytes(16 + 100, 0)), -3},
      {"key length past the data", [&] {
         Bytes d = IdBytes(kId);
         d.push_back(0);
         Append(&d, Bytes(8, 0));
         Put16(&d, 1024);
         Put16(&d, 500);
         Append(&d, der);
         return Envelope(2, d, 0xAFAF);
       }(), -3},
  };
  PublicRecord r;
  ASSERT_EQ(ReadPublic(&r, good), (int)good.size());
  for (const Case& c : cases) {
    uint32_t n = (uint32_t)c.bytes.size();
    EXPECT_EQ(ComPublicKey_FromBytes(&r, c.bytes.data(), &n), c.code) << c.name;
    EXPECT_EQ(n, c.bytes.size()) << c.name;
    ASSERT_TRUE(ComPublicKey_IsValid(&r)) << c.name;
    EXPECT_EQ(PubBytes(&r), good) << c.name;
  }
}

TEST(ComPublicKeyTest, VersionOneHasNoMail) {
  Bytes der = DER(F().devicePub.key, ComKey_Export_Public);
  Bytes d = IdBytes(kId);
  Append(&d, Bytes(8, 0));
  Put16(&d, 1024);
  Put16(&d, (uint16_t)der.size());
  Append(&d, der);
  Put16(&d, 0);
  PublicRecord r;
  ASSERT_GT(ReadPublic(&r, Envelope(1, d, 0xAFAF)), 0);
  EXPECT_EQ(PubBytes(&r), PubBytes(&F().devicePub));
}

TEST(ComPublicKeyTest, KeyFilesLoadSaveAndInvalidOnesAreRemoved) {
  mkdir("certs", 0700);
  PublicRecord r;
  ASSERT_EQ(ComPublicKey_Copy(&r, &F().devicePub), 0);
  ASSERT_EQ(ComPublicKey_Save(&r), 0);
  std::string path = std::string("certs/") + kId + ".public";
  EXPECT_EQ(Mode(path.c_str()), 0600u);
  PublicRecord loaded;
  EXPECT_EQ(ComPublicKey_Initialize(&loaded, kId), 1);
  EXPECT_EQ(PubBytes(&loaded), PubBytes(&r));
  ComPublicKey_Dispose(&loaded);

  // Trailing bytes past 4096 are never read.
  std::string file = ReadTestFile(path);
  ASSERT_TRUE(WriteTestFile(path, file + std::string(5000 - file.size(), 'x')));
  EXPECT_EQ(ComPublicKey_Initialize(&loaded, kId), 1);
  ComPublicKey_Dispose(&loaded);

  ASSERT_TRUE(WriteTestFile(path, ""));
  EXPECT_EQ(ComPublicKey_LoadFromFile(&loaded, path.c_str()), -2);
  EXPECT_FALSE(File_Exist(path.c_str()));
  ASSERT_TRUE(WriteTestFile(path, "not a record"));
  EXPECT_EQ(ComPublicKey_LoadFromFile(&loaded, path.c_str()), -5);
  EXPECT_FALSE(File_Exist(path.c_str()));
  EXPECT_EQ(ComPublicKey_LoadFromFile(&loaded, path.c_str()), -1);
}

TEST(ComPublicKeyTest, AFailedSaveLeavesTheOldFileWhole) {
  mkdir("certs", 0700);
  PublicRecord r;
  ASSERT_EQ(ComPublicKey_Copy(&r, &F().devicePub), 0);
  ASSERT_EQ(ComPublicKey_Save(&r), 0);
  std::string path = std::string("certs/") + kId + ".public";
  std::string before = ReadTestFile(path);

  PublicRecord empty;
  uuid_Parse(&empty.id, kId);
  EXPECT_EQ(ComPublicKey_Save(&empty), -2);
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);  // the temporary file cannot be made
  ComPublicKey_SetMail(&r, "changed@example.com");
  EXPECT_EQ(ComPublicKey_Save(&r), -1);
  EXPECT_EQ(ReadTestFile(path), before);
}

// The identity of the file at path: a rewrite through the atomic writer gives a new inode.
struct FileStamp {
  ino_t inode = 0;
  bool operator==(const FileStamp& o) const { return inode == o.inode; }
};
FileStamp Stamp(const std::string& path) {
  struct stat st;
  FileStamp s;
  if (stat(path.c_str(), &st) == 0) s.inode = st.st_ino;
  return s;
}

// A peer's record arrives again with every key exchange: on flash an unchanged key file is not
// written again; a changed record, or a file that is not the record, is.
TEST(KeyFileTest, AKeyFileIsWrittenOnlyWhenItsContentChanges) {
  mkdir("certs", 0700);
  const std::string pubPath = std::string("certs/") + kId + ".public";
  const std::string privPath = std::string("certs/") + kId + ".private";
  PublicRecord pub;
  ASSERT_EQ(ComPublicKey_Copy(&pub, &F().devicePub), 0);
  PrivateRecord priv;
  ASSERT_GT(ReadPrivate(&priv, F().devicePrivBytes), 0);
  struct Step {
    const char* name;
    void (*before)(ComPublicKey*, ComPrivateKey*, const std::string& pubPath, const std::string& privPath);
    bool written;
  } steps[] = {
      {"first save", [](ComPublicKey*, ComPrivateKey*, const std::string&, const std::string&) {}, true},
      {"the same records", [](ComPublicKey*, ComPrivateKey*, const std::string&, const std::string&) {}, false},
      {"changed records",
       [](ComPublicKey* p, ComPrivateKey* k, const std::string&, const std::string&) {
         ComPublicKey_SetMail(p, "new@example.com");
         ComPrivateKey_SetMail(k, "new@example.com");
       },
       true},
      {"the same again", [](ComPublicKey*, ComPrivateKey*, const std::string&, const std::string&) {}, false},
      {"files cut short",
       [](ComPublicKey*, ComPrivateKey*, const std::string& a, const std::string& b) {
         for (const std::string& path : {a, b}) {
           std::string bytes = ReadTestFile(path);
           WriteTestFile(path, bytes.substr(0, bytes.size() - 1));
         }
       },
       true},
      {"files of the same length, other bytes",
       [](ComPublicKey*, ComPrivateKey*, const std::string& a, const std::string& b) {
         for (const std::string& path : {a, b}) {
           std::string bytes = ReadTestFile(path);
           bytes[bytes.size() / 2] ^= 0x55;
           WriteTestFile(path, bytes);
         }
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before(&pub, &priv, pubPath, privPath);
    FileStamp pubBefore = Stamp(pubPath), privBefore = Stamp(privPath);
    EXPECT_EQ(ComPublicKey_Save(&pub), 0);
    EXPECT_EQ(ComPrivateKey_Save(&priv), 0);
    EXPECT_EQ(!(Stamp(pubPath) == pubBefore), step.written);
    EXPECT_EQ(!(Stamp(privPath) == privBefore), step.written);
    EXPECT_EQ(ReadTestFile(pubPath), std::string((const char*)PubBytes(&pub).data(), PubBytes(&pub).size()));
    EXPECT_EQ(ReadTestFile(privPath), std::string((const char*)PrivBytes(&priv).data(), PrivBytes(&priv).size()));
  }
}

// A key folder that is a symbolic link is not followed: no key is read from or written to
// where it points.
TEST(KeyFileTest, AKeyFolderThatIsASymbolicLinkIsRefused) {
  ASSERT_EQ(mkdir("elsewhere", 0700), 0);
  ASSERT_EQ(symlink("elsewhere", "certs"), 0);
  PublicRecord pub;
  ASSERT_EQ(ComPublicKey_Copy(&pub, &F().devicePub), 0);
  PrivateRecord priv;
  ASSERT_GT(ReadPrivate(&priv, F().devicePrivBytes), 0);
  CaptureStdout();
  EXPECT_EQ(ComPublicKey_Save(&pub), -1);
  EXPECT_EQ(ComPrivateKey_Save(&priv), -1);
  std::string out = CapturedStdout();
  EXPECT_NE(out.find("certs is a symbolic link"), std::string::npos) << out;
  EXPECT_TRUE(Folder_isEmpty("elsewhere"));
  // Files put there by hand are not read either.
  ASSERT_TRUE(WriteTestFile(std::string("elsewhere/") + kId + ".public",
                            std::string((const char*)PubBytes(&pub).data(), PubBytes(&pub).size())));
  PublicRecord loaded;
  CaptureStdout();
  EXPECT_EQ(ComPublicKey_Initialize(&loaded, kId), 0);
  CapturedStdout();
  EXPECT_EQ(loaded.key, nullptr);
}

TEST(ComPublicKeyTest, BufferFormsAppendAndConsume) {
  Buffer buf;
  ASSERT_EQ(Buffer_Allocate(&buf, 16, 1), 0);
  ASSERT_EQ(Buffer_AddUInt8(&buf, 0xEE), 0);
  uint32_t len = 0;
  ASSERT_EQ(ComPublicKey_ToBuffer(&F().devicePub, &buf, &len), 0);
  EXPECT_EQ(len, 176u);
  uint8_t first;
  ASSERT_EQ(Buffer_ReadUInt8(&buf, &first), 0);
  PublicRecord r;
  ASSERT_EQ(ComPublicKey_FromBuffer(&r, &buf), 0);
  EXPECT_EQ(buf.available, 0u);
  EXPECT_EQ(PubBytes(&r), PubBytes(&F().devicePub));
  Buffer_Free(&buf);

  uint8_t small[20];
  Buffer fixed;
  Buffer_Set(&fixed, small, sizeof(small));
  EXPECT_EQ(ComPublicKey_ToBuffer(&F().devicePub, &fixed, nullptr), -3);
}

TEST(ComPublicKeyTest, KeyFilesAreFoundByMailAndCheckedByDigest) {
  mkdir("certs", 0700);
  PublicRecord a, b;
  ASSERT_EQ(ComPublicKey_Copy(&a, &F().devicePub), 0);
  ASSERT_EQ(ComPublicKey_Copy(&b, &F().signerPub), 0);
  ComPublicKey_SetMail(&a, "a@example.com");
  ComPublicKey_SetMail(&b, "b@example.com");
  ASSERT_EQ(ComPublicKey_Save(&a), 0);
  ASSERT_EQ(ComPublicKey_Save(&b), 0);
  ASSERT_TRUE(WriteTestFile("certs/0a1b2c3d-0000-4000-8000-000000000000.public", "junk"));
  uuid found;
  uuid_Clear(&found);
  EXPECT_EQ(ComPublicKey_MailToID("b@example.com", &found), 0);
  EXPECT_STREQ(found.text, kSigner);
  EXPECT_EQ(ComPublicKey_MailToID("nobody@example.com", &found), 1);
  EXPECT_FALSE(File_Exist("certs/0a1b2c3d-0000-4000-8000-000000000000.public"));  // invalid, removed

  uint8_t digest[16], record[16];
  ASSERT_EQ(ComPublicKey_GetHashFromFile(kId, digest), 0);
  ASSERT_EQ(ComPublicKey_GetHash(&a, record), 0);
  EXPECT_EQ(memcmp(digest, record, 16), 0);
  EXPECT_EQ(ComPublicKey_ValidateHashFromFile(kId, record), 0);
  record[0] ^= 1;
  EXPECT_EQ(ComPublicKey_ValidateHashFromFile(kId, record), -1);
  EXPECT_EQ(ComPrivateKey_GetHashFromFile(kId, digest), -1);  // no private file
}

// ---- private records ---------------------------------------------------------------------------

TEST(ComPrivateKeyTest, UnlockedAndLockedRecordsRoundTripByteForByte) {
  PrivateRecord r;
  ASSERT_EQ(ReadPrivate(&r, F().devicePrivBytes), (int)F().devicePrivBytes.size());
  EXPECT_TRUE(ComPrivateKey_IsUnlocked(&r));
  EXPECT_EQ(PrivBytes(&r), F().devicePrivBytes);

  ASSERT_EQ(ComPrivateKey_Lock(&r, "secret"), 0);
  EXPECT_EQ(ComPrivateKey_Lock(&r, "secret"), -1);
  EXPECT_FALSE(ComPrivateKey_IsUnlocked(&r));
  EXPECT_EQ(r.keyLength % 16, 0);
  Bytes locked = PrivBytes(&r);
  EXPECT_EQ(locked.size(), 5u + 22 + r.keyLength + 80);
  PrivateRecord back;
  ASSERT_EQ(ReadPrivate(&back, locked), (int)locked.size());
  EXPECT_FALSE(ComPrivateKey_IsUnlocked(&back));
  EXPECT_EQ(PrivBytes(&back), locked);
}

TEST(ComPrivateKeyTest, VersionOneAndAnOverlongMailAreReadAsWithoutMail) {
  Bytes der = DER(F().device.memKey, ComKey_Export_Private);
  PrivateRecord r;
  ASSERT_GT(ReadPrivate(&r, Envelope(1, PrivateData(1, "", 0, 1024, der), 0xFAFA)), 0);
  EXPECT_STREQ(r.mail, "");
  EXPECT_EQ(PrivBytes(&r), Envelope(2, PrivateData(2, "", 0, 1024, der), 0xFAFA));

  PrivateRecord m;
  ASSERT_GT(ReadPrivate(&m, Envelope(2, PrivateData(2, std::string(65, 'm'), 0, 1024, der), 0xFAFA)), 0);
  EXPECT_STREQ(m.mail, "");
  ASSERT_GT(ReadPrivate(&m, Envelope(2, PrivateData(2, "me@example.com", 0, 1024, der), 0xFAFA)), 0);
  EXPECT_STREQ(m.mail, "me@example.com");
}

TEST(ComPrivateKeyTest, MalformedRecordsGiveTheirCodesAndKeepThePreviousRecord) {
  Bytes der = DER(F().device.memKey, ComKey_Export_Private);
  Bytes pubDer = DER(F().devicePub.key, ComKey_Export_Public);
  Bytes good = F().devicePrivBytes;
  Bytes flipped = good;
  flipped[30] ^= 0x40;
  Bytes v0 = good;
  v0[0] = 0;
  Bytes fifty(50, 0);
  fifty[0] = 2;
  fifty[2] = 100;
  struct Case {
    const char* name;
    Bytes bytes;
    int code;
  } cases[] = {
      {"three bytes", Bytes(good.begin(), good.begin() + 3), -1},
      {"version 0", v0, -2},
      {"dataSize 100 in 50 bytes", fifty, -3},
      {"flipped data byte", flipped, -4},
      {"key bits 4096", Envelope(2, PrivateData(2, "", 0, 4096, der), 0xFAFA), -5},
      {"key length 1225", Envelope(2, PrivateData(2, "", 1, 1024, Bytes(1225, 1)), 0xFAFA), -6},
      {"locked without IV and salt", [&] {
         Bytes d = PrivateData(2, "", 1, 1024, Bytes(32, 1));
         d.resize(d.size() - 80);
         return Envelope(2, d, 0xFAFA);
       }(), -3},
      {"public DER in a private record", Envelope(2, PrivateData(2, "", 0, 1024, pubDer), 0xFAFA), -7},
      {"1024-bit DER named 2048 bits", Envelope(2, PrivateData(2, "", 0, 2048, der), 0xFAFA), -7},
      {"unknown lock type reads as plain DER", Envelope(2, PrivateData(2, "", 2, 1024, Bytes(64, 7)), 0xFAFA), -7},
      {"mail length past the data", Envelope(2, PrivateData(2, "", 0, 1024, {}, 200), 0xFAFA), -3},
  };
  PrivateRecord r;
  ASSERT_GT(ReadPrivate(&r, good), 0);
  for (const Case& c : cases) {
    uint32_t n = (uint32_t)c.bytes.size();
    EXPECT_EQ(ComPrivateKey_FromBytes(&r, c.bytes.data(), &n), c.code) << c.name;
    EXPECT_EQ(n, c.bytes.size()) << c.name;
    ASSERT_TRUE(ComPrivateKey_IsUnlocked(&r)) << c.name;
    EXPECT_EQ(PrivBytes(&r), good) << c.name;
  }

  // Lock type 2 with a real DER reads like None and is written back as None.
  PrivateRecord two;
  ASSERT_GT(ReadPrivate(&two, Envelope(2, PrivateData(2, "", 2, 1024, der), 0xFAFA)), 0);
  EXPECT_EQ(two.lockType, ComPrivateKey_Lock_None);
  EXPECT_TRUE(ComPrivateKey_IsUnlocked(&two));
}

TEST(ComPrivateKeyTest, GeneratedLockedKeyUnlocksOnlyWithItsPassphrase) {
  PrivateRecord r;
  ASSERT_EQ(ComPrivateKey_Generate(&r, ComKey_Size_1024, kId, "correct horse"), 0);
  EXPECT_EQ(r.lockType, ComPrivateKey_Lock_AES_256_CBC);
  EXPECT_FALSE(ComPrivateKey_IsUnlocked(&r));
  Bytes locked = PrivBytes(&r);

  EXPECT_EQ(ComPrivateKey_SoftUnlock(&r, "wrong"), nullptr);
  EXPECT_EQ(PrivBytes(&r), locked);
  CaptureStdout();
  EXPECT_EQ(ComPrivateKey_SoftUnlock(&r, nullptr), nullptr);  // no passphrase file either
  std::string log = CapturedStdout();
  EXPECT_NE(log.find(std::string("No passphrase provided and no password file found for private key ") + kId),
            std::string::npos);

  ComKey* key = ComPrivateKey_SoftUnlock(&r, "correct horse");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(ComPrivateKey_SoftUnlock(&r, nullptr), key);  // kept in the record
  EXPECT_EQ(PrivBytes(&r), locked);                       // stored form unchanged
  PublicRecord pub;
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(&r, &pub), 0);
  uint8_t sig[256];
  uint32_t n = sizeof(sig);
  ASSERT_EQ(ComKey_CreateSignature(key, (const uint8_t*)"abc", 3, sig, &n), 0);
  EXPECT_EQ(ComKey_VerifySignature(pub.key, (const uint8_t*)"abc", 3, sig, n), 0);

  EXPECT_EQ(ComPrivateKey_Generate(&r, (ComKey_Size)3, nullptr, nullptr), -1);
  EXPECT_EQ(ComPrivateKey_Generate(&r, ComKey_Size_None, nullptr, nullptr), -3);
  EXPECT_EQ(ComPrivateKey_Generate(&r, ComKey_Size_1024, "not-a-uuid", nullptr), -1);
  EXPECT_EQ(PrivBytes(&r), locked);  // failed generations change nothing
}

TEST(ComPrivateKeyTest, PassphraseFileGivesItsFirst64Characters) {
  PrivateRecord r;
  std::string pass(64, 'p');
  ASSERT_EQ(ComPrivateKey_Generate(&r, ComKey_Size_1024, kId, pass.c_str()), 0);
  // A line end (or anything else) after the 64 characters is not part of the passphrase.
  ASSERT_TRUE(WriteTestFile(std::string(kId) + ".pwd", pass + "\n"));
  char read[65];
  EXPECT_EQ(ComPrivateKey_ReadPassphraseFile(kId, read), 64);
  EXPECT_EQ(std::string(read), pass);
  EXPECT_NE(ComPrivateKey_SoftUnlock(&r, nullptr), nullptr);
  EXPECT_EQ(ComPrivateKey_ReadPassphraseFile("../x", read), -1);
}

TEST(ComPrivateKeyTest, HardUnlockStoresThePlainKeyOnlyAfterItImported) {
  PrivateRecord r;
  ASSERT_EQ(ComPrivateKey_Generate(&r, ComKey_Size_1024, kId, "pw"), 0);
  Bytes locked = PrivBytes(&r);
  EXPECT_EQ(ComPrivateKey_Unlock(&r, "nope"), nullptr);
  EXPECT_EQ(PrivBytes(&r), locked);
  ASSERT_NE(ComPrivateKey_Unlock(&r, "pw"), nullptr);
  EXPECT_EQ(r.lockType, ComPrivateKey_Lock_None);
  PrivateRecord back;
  ASSERT_GT(ReadPrivate(&back, PrivBytes(&r)), 0);
  EXPECT_TRUE(ComPrivateKey_IsUnlocked(&back));
  // Dropped from memory, an unlocked record gives its key again from the stored DER.
  ComPrivateKey_SoftLock(&back);
  EXPECT_NE(ComPrivateKey_SoftUnlock(&back, nullptr), nullptr);
}

TEST(ComPrivateKeyTest, SavedFilesAreOwnerOnlyAndAFailedSaveLeavesTheOldOne) {
  mkdir("certs", 0700);
  PrivateRecord r;
  ASSERT_GT(ReadPrivate(&r, F().devicePrivBytes), 0);
  ASSERT_EQ(ComPrivateKey_Lock(&r, "pw"), 0);
  ASSERT_EQ(ComPrivateKey_Save(&r), 0);
  std::string path = std::string("certs/") + kId + ".private";
  EXPECT_EQ(Mode(path.c_str()), 0600u);
  std::string before = ReadTestFile(path);
  PrivateRecord loaded;
  EXPECT_EQ(ComPrivateKey_Initialize(&loaded, kId), 1);
  EXPECT_EQ(PrivBytes(&loaded), PrivBytes(&r));

  PrivateRecord empty;
  uuid_Parse(&empty.id, kId);
  EXPECT_EQ(ComPrivateKey_Save(&empty), -2);
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
  ComPrivateKey_SetMail(&r, "changed@example.com");  // a record that differs from the file
  EXPECT_EQ(ComPrivateKey_Save(&r), -1);
  EXPECT_EQ(ReadTestFile(path), before);

  // An unreadable private key file is reported, never removed.
  ASSERT_TRUE(WriteTestFile(path, "garbage"));
  EXPECT_EQ(ComPrivateKey_LoadFromFile(&loaded, nullptr), -5);
  EXPECT_EQ(ReadTestFile(path), "garbage");
  ASSERT_TRUE(WriteTestFile(path, ""));
  EXPECT_EQ(ComPrivateKey_LoadFromFile(&loaded, nullptr), -2);
}

TEST(ComPrivateKeyTest, PassphrasesUseTheWholeSetAndNothingElse) {
  std::string set = ComPrivateKey_CharacterSet;
  ASSERT_EQ(set.size(), 89u);
  EXPECT_EQ(set.find_first_of("\"%\\` ~"), std::string::npos);
  std::string seen;
  for (int run = 0; run < 100; run++) {
    char buf[64];
    ComPrivateKey_GeneratePassphrase(buf, sizeof(buf));
    for (char c : buf) {
      ASSERT_NE(set.find(c), std::string::npos);
      if (seen.find(c) == std::string::npos) seen += c;
    }
  }
  EXPECT_EQ(seen.size(), 89u);
}

TEST(ComPrivateKeyTest, PrintfShowsNoKeyBytesSaltOrIV) {
  PrivateRecord r;
  ASSERT_GT(ReadPrivate(&r, F().devicePrivBytes), 0);
  auto dump = [&] {
    CaptureStdout();
    ComPrivateKey_Printf(nullptr, &r);
    return CapturedStdout();
  };
  std::string unlocked = dump();
  EXPECT_NE(unlocked.find("lock_type: None"), std::string::npos);
  ASSERT_EQ(ComPrivateKey_Lock(&r, "pw"), 0);
  std::string locked = dump();
  EXPECT_NE(locked.find("lock_type: AES_256_CBC"), std::string::npos);
  for (const std::string& out : {unlocked, locked}) {
    for (const Bytes& secret : {Bytes(r.key, r.key + 8), Bytes(r.iv, r.iv + 8), Bytes(r.salt, r.salt + 8),
                                Bytes(F().devicePrivBytes.begin() + 30, F().devicePrivBytes.begin() + 38)}) {
      std::string hex = hex_toString(secret.data(), (uint32_t)secret.size());
      EXPECT_EQ(out.find(hex), std::string::npos) << out;
    }
  }
}

}  // namespace
