#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/CRC.h"
#include "Libs/MD5.h"
#include "tests/support/TestFiles.h"

namespace {

const uint8_t* U(const char* s) { return (const uint8_t*)s; }

struct Crc16Case {
  uint16_t seed;
  uint16_t check;  // of "123456789"
};

TEST(CRCTest, Crc16CheckValueOfEverySeed) {
  const Crc16Case cases[] = {{0xFFFF, 0x906E}, {0xFAFA, 0x7012}, {0xAFAF, 0xA700}, {0x0539, 0x0109}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    EXPECT_EQ(crc16(c.seed, U("123456789"), 9), c.check);
    // The empty input gives (not seed) and seed, which is always 0.
    EXPECT_EQ(crc16(c.seed, U(""), 0), 0);
    EXPECT_EQ(crc16(c.seed, nullptr, 5), 0);
  }
}

TEST(CRCTest, Crc16WithoutTableIsCcittFalseAndXmodem) {
  EXPECT_EQ(crc16_no_table(0xFFFF, U("123456789"), 9), 0x29B1);
  EXPECT_EQ(crc16_no_table(0x0000, U("123456789"), 9), 0x31C3);
  EXPECT_EQ(crc16_no_table(0x1D0F, U(""), 0), 0x1D0F);
}

TEST(CRCTest, Crc32CheckValueAlsoInTwoPieces) {
  EXPECT_EQ(crc32(0, U("123456789"), 9), 0xCBF43926u);
  uint32_t first = crc32(0, U("1234"), 4);
  EXPECT_EQ(crc32(first, U("56789"), 5), 0xCBF43926u);
  EXPECT_EQ(crc32(0, U(""), 0), 0u);
  EXPECT_EQ(crc32(0x12345678, nullptr, 0), 0x12345678u);
}

// libcurl brings zlib (a C symbol crc32) and OpenSSL (MD5_Init, MD5_Update, MD5_Final) into
// the controller's process. This test binary links libcurl the way the controller does (the
// curl_version call makes the linker keep it), so a C symbol of one of those names defined by
// us would be exported from the executable and win over the library's. The names must resolve
// into the libraries, and both implementations must work side by side.
TEST(CRCTest, LibrarySymbolsOfTheSameNamesStayTheLibraries) {
  ASSERT_NE(curl_version(), nullptr);
  Dl_info self{};
  ASSERT_NE(dladdr((void*)&crc16, &self), 0);
  for (const char* name : {"crc32", "MD5_Init", "MD5_Update", "MD5_Final"}) {
    SCOPED_TRACE(name);
    void* sym = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(sym, nullptr);
    Dl_info where{};
    ASSERT_NE(dladdr(sym, &where), 0);
    EXPECT_NE(where.dli_fbase, self.dli_fbase) << "resolved into " << where.dli_fname;
  }

  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
  using ZCrc = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);
  auto zcrc = (ZCrc)dlsym(RTLD_DEFAULT, "crc32");
  EXPECT_EQ(zcrc(0, data.data(), (unsigned)data.size()), crc32(0, data.data(), (uint32_t)data.size()));

  using Init = int (*)(void*);
  using Update = int (*)(void*, const void*, size_t);
  using Final = int (*)(unsigned char*, void*);
  alignas(16) unsigned char theirCtx[256] = {};
  unsigned char theirs[16] = {}, ours[16] = {};
  ((Init)dlsym(RTLD_DEFAULT, "MD5_Init"))(theirCtx);
  ((Update)dlsym(RTLD_DEFAULT, "MD5_Update"))(theirCtx, data.data(), data.size());
  ((Final)dlsym(RTLD_DEFAULT, "MD5_Final"))(theirs, theirCtx);
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data.data(), data.size());
  MD5_Final(ours, &ctx);
  EXPECT_EQ(memcmp(theirs, ours, 16), 0);
}

struct Md5Case {
  const char* text;
  const char* digest;
};

const Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5Test, Rfc1321Vectors) {
  for (const auto& c : kRfc1321) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(MD5_HashToString(c.text, strlen(c.text)), c.digest);
  }
}

TEST(MD5Test, PiecewiseUpdatesAcrossBlockEdgesGiveTheSameDigest) {
  std::string data(1000, 0);
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 31);
  uint8_t whole[16], pieces[16];
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data.data(), data.size());
  MD5_Final(whole, &ctx);
  for (size_t step : {1u, 55u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(step);
    MD5_Init(&ctx);
    for (size_t p = 0; p < data.size(); p += step) MD5_Update(&ctx, data.data() + p, std::min(step, data.size() - p));
    MD5_Final(pieces, &ctx);
    EXPECT_EQ(memcmp(whole, pieces, 16), 0);
  }
  // Final wipes the context.
  MD5_CTX zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

TEST(MD5Test, FileDigestsCompareAndValidate) {
  std::string big(20000, 0);  // several 8192-byte pieces
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i % 251);
  ASSERT_TRUE(WriteTestFile("a.bin", big));
  ASSERT_TRUE(WriteTestFile("b.bin", big));
  ASSERT_TRUE(WriteTestFile("c.bin", "abc"));

  std::string expected = MD5_HashToString(big.data(), big.size());
  EXPECT_EQ(MD5_HashFileToString("a.bin"), expected);
  EXPECT_STREQ(MD5_HashFileToString("missing.bin"), "00000000000000000000000000000000");

  EXPECT_EQ(MD5_CompareFiles("a.bin", "b.bin"), 0);
  EXPECT_NE(MD5_CompareFiles("a.bin", "c.bin"), 0);
  EXPECT_EQ(MD5_CompareFiles("a.bin", "c.bin"), -MD5_CompareFiles("c.bin", "a.bin"));
  EXPECT_EQ(MD5_CompareFiles("missing.bin", "other-missing.bin"), 0);  // both all-zero
  // abc's digest begins with 0x90, the all-zero digest of a missing file with 0x00.
  EXPECT_EQ(MD5_CompareFiles("missing.bin", "c.bin"), -1);

  const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                           0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(MD5_ValidateFile("c.bin", abc), 1);
  EXPECT_EQ(MD5_ValidateFile("a.bin", abc), 0);
  EXPECT_EQ(MD5_ValidateFile("missing.bin", abc), -1);
}

}  // namespace
