// AES-256-CBC with PKCS #7 and PBKDF2-HMAC-MD5: the NIST SP 800-38A vectors, the sizes the
// padding gives, the failure codes, the openssl command line in both directions, and derived
// keys against values computed outside the project.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/XKV_AESEncryption.h"
#include "Libs/Hex.h"
#include "tests/support/TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two characters make one byte, so the 64-character key text gives 32 bytes. A bad digit fails the
// expectation here, but the test goes on with whatever was parsed.
Bytes Hex(const char* text) {
  Bytes out(strlen(text) / 2);
  EXPECT_EQ(hex_parse(text, 0, out.data(), (uint32_t)out.size()), (int)out.size());
  return out;
}

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt).
const char* kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kNistIV = "000102030405060708090a0b0c0d0e0f";
const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// The record is zeroed before the two setters run, so a field they do not touch has a known value.
// It is returned by value, and a test may change its copy freely.
XKV_AESKey NistKey() {
  XKV_AESKey k;
  memset(&k, 0, sizeof(k));
  Bytes key = Hex(kNistKey), iv = Hex(kNistIV);
  XKV_AESKey_SetKey(&k, key.data(), 32);
  XKV_AESKey_SetIV(&k, iv.data());
  return k;
}

// n goes in as the capacity and comes back as the ciphertext length: 64 plain bytes with capacity
// 128 give n = 80. Only a success cuts out to n; after a failure it still has the full capacity,
// so check the code before the bytes.
int Encrypt(const XKV_AESKey& k, const Bytes& in, Bytes* out, uint32_t capacity) {
  out->assign(capacity, 0);
  uint32_t n = capacity;
  int rc = XKV_AESEncryption_QuickEncrypt(&k, in.data(), (uint32_t)in.size(), out->data(), &n);
  if (rc == 0) out->resize(n);
  return rc;
}

// The output gets 16 bytes more than the ciphertext, so a failure here is about the key or the
// data and not about lack of room.
int Decrypt(const XKV_AESKey& k, const Bytes& in, Bytes* out) {
  out->assign(in.size() + 16, 0);
  uint32_t n = (uint32_t)out->size();
  int rc = XKV_AESEncryption_QuickDecrypt(&k, in.data(), (uint32_t)in.size(), out->data(), &n);
  if (rc == 0) out->resize(n);
  return rc;
}

// The input fills four whole blocks, so padding adds a fifth: 64 + 16 = 80 bytes. The published
// vectors carry no padding, which is why only the first 64 bytes are compared with them.
TEST(AESEncryptionTest, NistVectorsThenOnePaddingBlock) {
  // With the RSA side set up first (its generator registers the same cipher under another name).
  ASSERT_EQ(XKV_RSA_InitializeLib(), 0);
  XKV_AESKey k = NistKey();
  Bytes ct;
  ASSERT_EQ(Encrypt(k, Hex(kNistPlain), &ct, 128), 0);
  ASSERT_EQ(ct.size(), 80u);
  EXPECT_EQ(Bytes(ct.begin(), ct.begin() + 64), Hex(kNistCipher));
  Bytes pt;
  ASSERT_EQ(Decrypt(k, ct, &pt), 0);
  EXPECT_EQ(pt, Hex(kNistPlain));
}

// One key record serves two streams, first to encrypt and then to decrypt, and both must agree
// with what one call over the whole text gives.
TEST(AESEncryptionTest, StreamingInOddPiecesMatchesTheOneShotForm) {
  XKV_AESKey k = NistKey();
  Bytes plain = Hex(kNistPlain);
  XKV_AESEncrypt* st = nullptr;
  ASSERT_EQ(XKV_AESEncrypt_Initialize(&st, &k), 0);
  Bytes ct(96);
  uint32_t at = 0;
  // pos moves by the old step before step grows, so the pieces are 1, 5, 9, 13, 17 and finally 19
  // bytes, 64 in all. They end inside blocks, which makes the stream carry leftovers from call to
  // call.
  for (size_t pos = 0, step = 1; pos < plain.size(); pos += step, step += 4) {
    size_t take = std::min(step, plain.size() - pos);
    // n tells the call how much room is left and returns what it wrote. A piece that completes no
    // block may write nothing, so the output offset follows n and not the input.
    uint32_t n = (uint32_t)ct.size() - at;
    ASSERT_EQ(XKV_AESEncrypt_EncryptBytes(st, plain.data() + pos, (uint32_t)take, ct.data() + at, &n), 0);
    at += n;
  }
  uint32_t n = (uint32_t)ct.size() - at;
  ASSERT_EQ(XKV_AESEncrypt_FinishEncryption(st, ct.data() + at, &n), 0);
  ct.resize(at + n);
  EXPECT_EQ(XKV_AESEncrypt_Dispose(&st), 0);
  // The second call gets the same pointer variable and must answer 1, so disposing twice is
  // reported and does no harm.
  EXPECT_EQ(XKV_AESEncrypt_Dispose(&st), 1);
  EXPECT_EQ(Bytes(ct.begin(), ct.begin() + 64), Hex(kNistCipher));

  ASSERT_EQ(XKV_AESEncrypt_Initialize(&st, &k), 0);
  Bytes pt(96);
  at = 0;
  // Pieces of 7 bytes cut the 80 ciphertext bytes into eleven full pieces and a last one of 3,
  // again out of step with the blocks.
  for (size_t pos = 0; pos < ct.size(); pos += 7) {
    uint32_t m = (uint32_t)pt.size() - at;
    size_t take = std::min<size_t>(7, ct.size() - pos);
    ASSERT_EQ(XKV_AESEncrypt_DecryptBytes(st, ct.data() + pos, (uint32_t)take, pt.data() + at, &m), 0);
    at += m;
  }
  uint32_t m = (uint32_t)pt.size() - at;
  // The padding can only be removed once the end is known, so the last plain bytes come from this
  // call and the length is final only after it.
  ASSERT_EQ(XKV_AESEncrypt_FinishDecryption(st, pt.data() + at, &m), 0);
  pt.resize(at + m);
  XKV_AESEncrypt_Dispose(&st);
  EXPECT_EQ(pt, plain);
}

TEST(AESEncryptionTest, CiphertextSizesAndRoundTrips) {
  XKV_AESKey k = NistKey();
  // The expected size is (plain / 16 + 1) * 16: 15 bytes give 16, 16 bytes give 32 and 100 bytes
  // give 112. A full last block still gets a padding block of its own.
  struct Case {
    size_t plain, cipher;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
  for (const Case& c : cases) {
    Bytes plain(c.plain, 0xA5), ct, pt;
    ASSERT_EQ(Encrypt(k, plain, &ct, 256), 0) << c.plain;
    EXPECT_EQ(ct.size(), c.cipher) << c.plain;
    ASSERT_EQ(Decrypt(k, ct, &pt), 0) << c.plain;
    EXPECT_EQ(pt, plain) << c.plain;
  }
}

TEST(AESEncryptionTest, FailureCodesAndTheCapacityStaysInPlace) {
  XKV_AESKey k = NistKey();
  Bytes sixteen(16, 1), ct;
  EXPECT_EQ(Encrypt(k, sixteen, &ct, 16), -3);  // no room for the padding block
  // Here the room is smaller than the input itself, which has a code of its own, apart from the
  // missing padding block above.
  EXPECT_EQ(Encrypt(k, sixteen, &ct, 8), -2);

  uint8_t out[64];
  uint32_t n = sizeof(out);
  EXPECT_EQ(XKV_AESEncryption_QuickDecrypt(&k, out, 0, out, &n), -2);
  // A refused call leaves the caller's capacity in n, so a retry need not set it again.
  EXPECT_EQ(n, sizeof(out));
  Bytes twenty(20, 3), pt;
  // 20 bytes are not a whole number of 16-byte blocks, so this cannot be CBC ciphertext.
  EXPECT_EQ(Decrypt(k, twenty, &pt), -3);

  XKV_AESKey longKey = k;
  uint8_t forty[40] = {0};
  // The refused key leaves the 32 old key bytes in place, yet the record must not go on working
  // with them: both directions answer -1 afterwards.
  XKV_AESKey_SetKey(&longKey, forty, 40);
  EXPECT_EQ(memcmp(longKey.key, k.key, 32), 0);  // nothing copied
  EXPECT_EQ(Encrypt(longKey, sixteen, &ct, 64), -1);
  EXPECT_EQ(Decrypt(longKey, Bytes(32), &pt), -1);
}

// A block whose decryption ends in each of these pad tails must be refused.
TEST(AESEncryptionTest, InvalidPaddingIsRefused) {
  XKV_AESKey k = NistKey();
  struct Case {
    const char* name;
    Bytes lastBlock;
  } cases[] = {
      {"count 0", Bytes(16, 0)},
      {"count 17", Bytes(16, 17)},
      {"count 255", Bytes(16, 255)},
      {"mixed pad", [] {
         Bytes b(16, 4);
         // The last byte announces four pad bytes, but the tail now reads 4, 3, 4, 4. Looking at
         // the last byte alone would accept it; every pad byte has to be compared.
         b[13] = 3;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    // Encrypt the block as plain data without padding semantics: take the first cipher block.
    Bytes ct;
    ASSERT_EQ(Encrypt(k, c.lastBlock, &ct, 64), 0);
    // Encrypting 16 bytes gives 32, and cutting off the second block drops the real padding. The
    // chosen block is then the last one, and its final byte is read as the pad count.
    ct.resize(16);
    Bytes pt;
    EXPECT_EQ(Decrypt(k, ct, &pt), -3) << c.name;
  }
  Bytes full(16, 16), ct, pt;  // a whole block of 16 is the valid empty tail
  ASSERT_EQ(Encrypt(k, full, &ct, 64), 0);
  ct.resize(16);
  ASSERT_EQ(Decrypt(k, ct, &pt), 0);
  EXPECT_TRUE(pt.empty());
}

TEST(AESEncryptionTest, DifferentIVsGiveDifferentCiphertextsOfEqualLength) {
  XKV_AESKey a = NistKey(), b = NistKey();
  // One changed IV bit is enough, because CBC mixes the IV into the first block and each cipher
  // block into the next. The length depends on the plain size alone: 40 bytes give 48 for both.
  b.iv[0] ^= 1;
  Bytes plain(40, 9), ca, cb;
  ASSERT_EQ(Encrypt(a, plain, &ca, 64), 0);
  ASSERT_EQ(Encrypt(b, plain, &cb, 64), 0);
  EXPECT_EQ(ca.size(), cb.size());
  EXPECT_NE(ca, cb);
}

// Needs the openssl program on the path. The commands use bare file names, so the test file
// helpers must work in the current folder.
TEST(AESEncryptionTest, OpensslAgreesInBothDirections) {
  XKV_AESKey k = NistKey();
  Bytes plain = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!', '!', '!', '!', '!'};
  Bytes ct;
  ASSERT_EQ(Encrypt(k, plain, &ct, 64), 0);
  ASSERT_TRUE(WriteTestFile("ours.bin", std::string(ct.begin(), ct.end())));
  // With -K and -iv openssl takes the key and IV as hex and derives nothing from a passphrase, so
  // its files hold bare ciphertext without a salt header.
  std::string opts = std::string(" -K ") + kNistKey + " -iv " + kNistIV;
  ASSERT_EQ(system(("openssl enc -d -aes-256-cbc" + opts + " -in ours.bin -out plain.bin").c_str()), 0);
  EXPECT_EQ(ReadTestFile("plain.bin"), std::string(plain.begin(), plain.end()));

  ASSERT_TRUE(WriteTestFile("msg.bin", std::string(plain.begin(), plain.end())));
  ASSERT_EQ(system(("openssl enc -aes-256-cbc" + opts + " -in msg.bin -out theirs.bin").c_str()), 0);
  std::string theirs = ReadTestFile("theirs.bin");
  Bytes pt;
  ASSERT_EQ(Decrypt(k, Bytes(theirs.begin(), theirs.end()), &pt), 0);
  EXPECT_EQ(pt, plain);
}

// An MD5 digest has 16 bytes, so a 32-byte key takes two PBKDF2 blocks, and the reference values
// check the second block as well as the first.
TEST(AESEncryptionTest, Pbkdf2HmacMd5MatchesReferenceValues) {
  // Computed outside the project (Python's hashlib.pbkdf2_hmac("md5", ...), 32 bytes).
  struct Case {
    const char* pass;
    const char* salt;
    uint32_t iterations;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, "f310b561dae603805d56f33f5d6a367bbc1bf27df89ca16e68f3ce08b97ae7ce"},
      {"password", "salt", 1024, "25b119cfd7780a3a95a334da27e77ee04cfcad87f5204e50ba12b99ec8aad7df"},
      {"x", "saltsaltsaltsaltsaltsaltsaltsaltsaltsaltsaltsaltsaltsaltsaltsalt", 3,
       "bebb73c71ffba185a7d5a9c8ce190398a4e3a51bc8e8db8e8ad832473ecaa317"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "8d5d0aad94d14420429fbc7e5b087d7a5527e65dfd0d486a310e8a7b6ff5a21b"},
  };
  for (const Case& c : cases) {
    XKV_AESKey k;
    memset(&k, 0, sizeof(k));
    // A marker in the IV lets the check below notice if the derivation writes there.
    memset(k.iv, 0x77, sizeof(k.iv));
    ASSERT_EQ(XKV_AESKeyGenerateFromPassphrase((const uint8_t*)c.pass, (uint32_t)strlen(c.pass),
                                               (const uint8_t*)c.salt, (uint32_t)strlen(c.salt), c.iterations, &k),
              0);
    EXPECT_EQ(Bytes(k.key, k.key + 32), Hex(c.key)) << c.pass << "/" << c.iterations;
    EXPECT_EQ(k.length, 32);
    EXPECT_EQ(k.iv[0], 0x77);  // the IV is left alone
  }
  EXPECT_EQ(XKV_AESKeyGenerateFromPassphrase((const uint8_t*)"x", 1, (const uint8_t*)"y", 1, 1, nullptr), 1);
  XKV_AESKey k;
  memset(&k, 0, sizeof(k));
  // HMAC takes no empty key: an empty passphrase is refused, not derived.
  EXPECT_EQ(XKV_AESKeyGenerateFromPassphrase((const uint8_t*)"", 0, (const uint8_t*)"y", 1, 1, &k), 1);
  // A refused derivation leaves the length at the 0 set by memset, so the record does not look as
  // if it held a key.
  EXPECT_EQ(k.length, 0);
}

}  // namespace
