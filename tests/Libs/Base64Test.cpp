/*
 * Checks the Base64 encoder and decoder against fixed texts: the RFC 4648 examples both ways, the
 * size limits, the places where decoding stops, and the alphabet and URL helpers. The tests share
 * no state and work on local arrays, some filled with a known byte beforehand so that a missing
 * terminator or an unwanted write shows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/Base64.h"

namespace {

struct Rfc4648Case {
  const char* plain;
  const char* encoded;
};

const Rfc4648Case kRfc4648[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};

TEST(Base64Test, Rfc4648VectorsBothWays) {
  for (const auto& c : kRfc4648) {
    SCOPED_TRACE(c.plain);
    char out[32];
    // The fill makes the string comparison depend on the encoder writing its own NUL.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(base64_encode_w((const uint8_t*)c.plain, (uint32_t)strlen(c.plain), out), (int32_t)strlen(c.encoded));
    EXPECT_STREQ(out, c.encoded);
    // The computed length leaves out the NUL: 4 bytes give 8, while the output needs 9.
    EXPECT_EQ(base64_length(strlen(c.plain)), strlen(c.encoded));
    uint8_t back[32] = {};
    EXPECT_EQ(base64_decode_w(c.encoded, (uint32_t)strlen(c.encoded), back), (int32_t)strlen(c.plain));
    EXPECT_EQ(std::string((char*)back, strlen(c.plain)), c.plain);
  }
}

TEST(Base64Test, EncodeSizeLimit) {
  const uint8_t in[4] = {1, 2, 3, 4};
  char out[16];
  memset(out, 'x', sizeof(out));
  EXPECT_EQ(base64_encode_s(in, 4, out, 8), -1);  // room for the characters but not the NUL
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(base64_encode_s(in, 4, out, 9), 8);
  EXPECT_EQ(base64_encode_s(in, 4, out, -1), 8);  // no limit
  // For the encoder 0 is a real limit and -1 means none, so nothing is written through the null
  // pointer.
  EXPECT_EQ(base64_encode_s(in, 4, nullptr, 0), -1);
}

struct DecodeCase {
  const char* name;
  const char* text;
  // Here 0 means no limit, unlike in the encoder.
  int32_t limit;     // outSize
  int32_t result;
  const char* bytes;  // the bytes written
};

TEST(Base64Test, DecodeEndsAtPadsForeignCharactersAndLimits) {
  const DecodeCase cases[] = {
      {"blank after three characters", "Zm9 v", 0, 2, "fo"},
      {"blank after two characters", "Zm v", 0, 1, "f"},
      {"lone trailing character", "Zm9vY", 0, 3, "foo"},
      {"pad ends the text", "Zg==Zm9v", 0, 1, "f"},
      {"NUL ends the text", "Zm9v\0Zm9v", 0, 3, "foo"},
      {"limit exactly met", "Zm9v", 3, 3, "foo"},
      {"limit exceeded keeps what was written", "Zm9vYmFy", 4, -1, "foob"},
      {"limit exceeded in the final group", "Zm9vYg", 3, -1, "foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[16];
    memset(out, 0, sizeof(out));
    uint32_t len = (uint32_t)strlen(c.text);
    // strlen stops at the inner NUL and gives 4; the full 9 lets the decoder meet the NUL itself.
    if (!strcmp(c.name, "NUL ends the text")) len = 9;
    EXPECT_EQ(base64_decode_s(c.text, len, out, c.limit), c.result);
    EXPECT_EQ(std::string((char*)out), c.bytes);
  }
  uint8_t out[4] = {};
  EXPECT_EQ(base64_decode_w("Zm9vYmFy", 4, out), 3);  // inLen bounds the characters read
}

TEST(Base64Test, AlphabetHelpersAndUrlMapping) {
  EXPECT_TRUE(base64_is_base64('A'));
  EXPECT_TRUE(base64_is_base64('+'));
  EXPECT_TRUE(base64_is_base64('/'));
  EXPECT_FALSE(base64_is_base64('='));
  EXPECT_FALSE(base64_is_base64('-'));
  EXPECT_FALSE(base64_is_base64((char)0xC3));
  EXPECT_EQ(base64_findChar('A'), 0);
  EXPECT_EQ(base64_findChar('/'), 63);
  // A foreign character gives 0 just like 'A', so only base64_is_base64 can tell them apart.
  EXPECT_EQ(base64_findChar('*'), 0);
  char a[16], b[16];
  EXPECT_STREQ(base64_escape_url(a, "a+b/c=="), "a-b.c__");
  EXPECT_STREQ(base64_unescape_url(b, a), "a+b/c==");
}

}  // namespace
