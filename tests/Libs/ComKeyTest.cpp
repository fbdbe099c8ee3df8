// RSA keys: generation sizes, DER round trips, PKCS #1 v1.5 encryption and bare-digest
// signatures, checked against the openssl command line in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "tests/support/TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Read(const std::string& path) {
  std::string s = ReadTestFile(path);
  return Bytes(s.begin(), s.end());
}

// One 1024-bit pair for the whole binary: generation is the slow part.
struct Pair {
  ComKey priv{};
  ComKey pub{};
  Bytes privDer, pubDer;
  Pair() {
    ComKey_Initialize(&priv);
    ComKey_Initialize(&pub);
    if (ComKey_Generate(&priv, ComKey_Size_1024) != 0) abort();
    privDer.resize(COMKEY_DER_MAX);
    pubDer.resize(COMKEY_DER_MAX);
    uint32_t n = 0;
    ComKey_ToBytes(&priv, ComKey_Export_Private, privDer.data(), (uint32_t)privDer.size(), &n);
    privDer.resize(n);
    ComKey_ToBytes(&priv, ComKey_Export_Public, pubDer.data(), (uint32_t)pubDer.size(), &n);
    pubDer.resize(n);
    if (ComKey_FromBytes(&pub, pubDer.data(), (uint32_t)pubDer.size()) != 0) abort();
  }
};
Pair& Keys() {
  static Pair* p = new Pair;
  return *p;
}

Bytes Sign(const ComKey* key, const Bytes& data) {
  Bytes sig(COMKEY_SIGNATURE_MAX);
  uint32_t n = (uint32_t)sig.size();
  EXPECT_EQ(ComKey_CreateSignature(key, data.data(), (uint32_t)data.size(), sig.data(), &n), 0);
  sig.resize(n);
  return sig;
}

int Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(ComKeyTest, GenerationSizesAndTheirDerForms) {
  ComKey k;
  ASSERT_EQ(ComKey_Initialize(&k), 0);
  EXPECT_EQ(ComKey_Generate(&k, ComKey_Size_None), -2);
  EXPECT_EQ(ComKey_Generate(&k, (ComKey_Size)3), -1);
  EXPECT_EQ(ComKey_GetKind(&k), ComKey_Kind_None);
  ASSERT_EQ(ComKey_Generate(&k, ComKey_Size_2048), 0);
  EXPECT_EQ(ComKey_GetBits(&k), 2048u);
  uint8_t der[COMKEY_DER_MAX];
  uint32_t n = 0;
  ASSERT_EQ(ComKey_ToBytes(&k, ComKey_Export_Public, der, sizeof(der), &n), 0);
  EXPECT_EQ(n, 270u);
  ComKey_Dispose(&k);
  ComKey_Dispose(&k);  // twice is safe

  EXPECT_EQ(Keys().pubDer.size(), 140u);
  EXPECT_EQ(ComKey_GetBits(&Keys().priv), 1024u);
  EXPECT_EQ(ComKey_GetKind(&Keys().priv), ComKey_Kind_Private);
  EXPECT_EQ(ComKey_GetKind(&Keys().pub), ComKey_Kind_Public);
}

TEST(ComKeyTest, ExportRefusesWhatTheKeyCannotGiveAndLeavesTheLengthAlone) {
  uint8_t der[COMKEY_DER_MAX];
  uint32_t n = 777;
  ComKey fresh;
  ComKey_Initialize(&fresh);
  EXPECT_EQ(ComKey_ToBytes(&fresh, ComKey_Export_Public, der, sizeof(der), &n), -2);
  EXPECT_EQ(ComKey_ToBytes(&Keys().priv, 0, der, sizeof(der), &n), -1);
  EXPECT_EQ(ComKey_ToBytes(&Keys().priv, 3, der, sizeof(der), &n), -1);
  EXPECT_EQ(ComKey_ToBytes(&Keys().pub, ComKey_Export_Private, der, sizeof(der), &n), -3);
  EXPECT_EQ(ComKey_ToBytes(&Keys().priv, ComKey_Export_Public, der, 100, &n), -3);
  EXPECT_EQ(n, 777u);
}

TEST(ComKeyTest, AFailedImportLeavesNoKeyAndDisposeIsSafe) {
  ComKey k;
  ComKey_Initialize(&k);
  ASSERT_EQ(ComKey_FromBytes(&k, Keys().privDer.data(), (uint32_t)Keys().privDer.size()), 0);
  EXPECT_EQ(ComKey_GetKind(&k), ComKey_Kind_Private);
  Bytes broken = Keys().privDer;
  broken.resize(broken.size() / 2);
  EXPECT_EQ(ComKey_FromBytes(&k, broken.data(), (uint32_t)broken.size()), -1);
  EXPECT_EQ(ComKey_GetKind(&k), ComKey_Kind_None);
  uint8_t sig[256];
  uint32_t n = sizeof(sig);
  EXPECT_EQ(ComKey_CreateSignature(&k, sig, 1, sig, &n), -1);
  ComKey_Dispose(&k);

  ComKey* heap = nullptr;
  ASSERT_EQ(ComKey_InitializePtr(&heap), 0);
  EXPECT_EQ(ComKey_FromBytes(heap, broken.data(), (uint32_t)broken.size()), -1);
  ComKey_DisposePtr(&heap);
  EXPECT_EQ(heap, nullptr);
  ComKey_DisposePtr(&heap);
}

TEST(ComKeyTest, SignaturesVerifyOnlyWithThePublicKeyAndTheSameData) {
  Bytes data = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
  Bytes sig = Sign(&Keys().priv, data);
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_EQ(ComKey_VerifySignature(&Keys().pub, data.data(), (uint32_t)data.size(), sig.data(), 128), 0);
  EXPECT_EQ(ComKey_VerifySignature(&Keys().priv, data.data(), (uint32_t)data.size(), sig.data(), 128), -1);
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_EQ(ComKey_VerifySignature(&Keys().pub, other.data(), (uint32_t)other.size(), sig.data(), 128), -6);
  Bytes bent = sig;
  bent[60] ^= 1;
  EXPECT_EQ(ComKey_VerifySignature(&Keys().pub, data.data(), (uint32_t)data.size(), bent.data(), 128), -5);

  uint8_t out[256];
  uint32_t n = 99;
  EXPECT_EQ(ComKey_CreateSignature(&Keys().pub, data.data(), (uint32_t)data.size(), out, &n), -1);
  EXPECT_EQ(n, 99u);
  n = 64;  // too small for a 128-byte signature
  EXPECT_EQ(ComKey_CreateSignature(&Keys().priv, data.data(), (uint32_t)data.size(), out, &n), -5);
  EXPECT_EQ(n, 64u);
}

TEST(ComKeyTest, EncryptionRoundTripAndGarbageIsRefused) {
  Bytes msg(35);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)i;
  uint8_t ct[256], pt[256];
  uint32_t n = sizeof(ct);
  ASSERT_EQ(ComKey_Encrypt(&Keys().pub, msg.data(), (uint32_t)msg.size(), ct, &n), 0);
  EXPECT_EQ(n, 128u);
  uint32_t m = sizeof(pt);
  ASSERT_EQ(ComKey_Decrypt(&Keys().priv, ct, n, pt, &m), 0);
  EXPECT_EQ(Bytes(pt, pt + m), msg);

  Bytes tooLong(118);
  n = sizeof(ct);
  EXPECT_EQ(ComKey_Encrypt(&Keys().pub, tooLong.data(), (uint32_t)tooLong.size(), ct, &n), -2);
  EXPECT_EQ(n, sizeof(ct));
  uint8_t junk[128];
  for (auto& b : junk) b = 0x5a;
  m = 77;
  EXPECT_EQ(ComKey_Decrypt(&Keys().priv, junk, sizeof(junk), pt, &m), -2);
  EXPECT_EQ(m, 77u);
  // Empty input and missing outputs are answered, never handed to the library (which aborts on
  // a null argument).
  n = sizeof(ct);
  ASSERT_EQ(ComKey_Encrypt(&Keys().pub, nullptr, 0, ct, &n), 0);
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(ComKey_Encrypt(&Keys().pub, msg.data(), 1, nullptr, &n), -2);
  EXPECT_EQ(ComKey_Decrypt(&Keys().priv, nullptr, 0, pt, &m), -2);
  EXPECT_EQ(ComKey_VerifySignature(&Keys().pub, msg.data(), 1, nullptr, 0), -5);
  EXPECT_EQ(ComKey_CreateSignature(&Keys().priv, msg.data(), 1, nullptr, nullptr), -5);
  ComKey none;
  ComKey_Initialize(&none);
  EXPECT_EQ(ComKey_Encrypt(&none, msg.data(), 1, ct, &n), -1);
  EXPECT_EQ(ComKey_Decrypt(&none, ct, 128, pt, &m), -1);
}

TEST(ComKeyTest, SignatureOfEmptyDataIsThatOfTheEmptyDigest) {
  Bytes sig = Sign(&Keys().priv, {});
  EXPECT_EQ(ComKey_VerifySignature(&Keys().pub, nullptr, 0, sig.data(), (uint32_t)sig.size()), 0);
  ASSERT_TRUE(WriteTestFile("priv.der", Str(Keys().privDer)));
  ASSERT_TRUE(WriteTestFile("empty", ""));
  ASSERT_EQ(Sh("openssl dgst -sha256 -binary -out d.bin empty"), 0);
  ASSERT_EQ(Sh("openssl pkeyutl -sign -inkey priv.der -keyform DER -in d.bin -out s.bin"), 0);
  // PKCS #1 v1.5 signatures are deterministic.
  EXPECT_EQ(Read("s.bin"), sig);
}

TEST(ComKeyTest, OpensslVerifiesOurSignaturesAndWeVerifyItsOwn) {
  Bytes data = {1, 2, 3, 4, 5, 250, 0, 7};
  ASSERT_TRUE(WriteTestFile("priv.der", Str(Keys().privDer)));
  ASSERT_TRUE(WriteTestFile("pub.der", Str(Keys().pubDer)));
  ASSERT_TRUE(WriteTestFile("data", Str(data)));
  ASSERT_TRUE(WriteTestFile("ours.sig", Str(Sign(&Keys().priv, data))));
  ASSERT_EQ(Sh("openssl dgst -sha256 -binary -out d.bin data"), 0);
  EXPECT_EQ(Sh("openssl pkeyutl -verify -pubin -inkey pub.der -keyform DER -in d.bin -sigfile ours.sig"), 0);

  ASSERT_EQ(Sh("openssl pkeyutl -sign -inkey priv.der -keyform DER -in d.bin -out theirs.sig"), 0);
  Bytes theirs = Read("theirs.sig");
  EXPECT_EQ(ComKey_VerifySignature(&Keys().pub, data.data(), (uint32_t)data.size(), theirs.data(),
                                   (uint32_t)theirs.size()),
            0);
}

TEST(ComKeyTest, OpensslDecryptsOurCiphertextAndWeDecryptItsOwn) {
  Bytes msg = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
  uint8_t ct[256];
  uint32_t n = sizeof(ct);
  ASSERT_EQ(ComKey_Encrypt(&Keys().pub, msg.data(), (uint32_t)msg.size(), ct, &n), 0);
  ASSERT_TRUE(WriteTestFile("priv.der", Str(Keys().privDer)));
  ASSERT_TRUE(WriteTestFile("pub.der", Str(Keys().pubDer)));
  ASSERT_TRUE(WriteTestFile("ours.bin", std::string((char*)ct, n)));
  ASSERT_EQ(Sh("openssl pkeyutl -decrypt -inkey priv.der -keyform DER -in ours.bin -out plain.bin"), 0);
  EXPECT_EQ(Read("plain.bin"), msg);

  ASSERT_TRUE(WriteTestFile("msg.bin", Str(msg)));
  ASSERT_EQ(Sh("openssl pkeyutl -encrypt -pubin -inkey pub.der -keyform DER -in msg.bin -out theirs.bin"), 0);
  Bytes theirs = Read("theirs.bin");
  uint8_t pt[256];
  uint32_t m = sizeof(pt);
  ASSERT_EQ(ComKey_Decrypt(&Keys().priv, theirs.data(), (uint32_t)theirs.size(), pt, &m), 0);
  EXPECT_EQ(Bytes(pt, pt + m), msg);
}

TEST(ComKeyTest, ImportsOpensslKeysInEveryAcceptedForm) {
  ASSERT_EQ(Sh("openssl genrsa -out k.pem 1024"), 0);
  ASSERT_EQ(Sh("openssl rsa -in k.pem -outform DER -traditional -out k1.der"), 0);
  ASSERT_EQ(Sh("openssl rsa -in k.pem -RSAPublicKey_out -outform DER -out p1.der"), 0);
  ASSERT_EQ(Sh("openssl rsa -in k.pem -pubout -outform DER -out spki.der"), 0);
  struct Case {
    const char* file;
    int kind;
  } cases[] = {{"k1.der", ComKey_Kind_Private}, {"p1.der", ComKey_Kind_Public}, {"spki.der", ComKey_Kind_Public}};
  for (const Case& c : cases) {
    Bytes der = Read(c.file);
    ComKey k;
    ComKey_Initialize(&k);
    EXPECT_EQ(ComKey_FromBytes(&k, der.data(), (uint32_t)der.size()), 0) << c.file;
    EXPECT_EQ(ComKey_GetKind(&k), c.kind) << c.file;
    EXPECT_EQ(ComKey_GetBits(&k), 1024u) << c.file;
    ComKey_Dispose(&k);
  }
}

TEST(ComKeyTest, LibrarySetUpRunsOnce) {
  EXPECT_EQ(XKV_RSA_InitializeLib(), 0);
  EXPECT_EQ(g_XKV_RSALib_Initialized, 1u);
  EXPECT_EQ(XKV_RSA_InitializeLib(), 0);
}

}  // namespace
