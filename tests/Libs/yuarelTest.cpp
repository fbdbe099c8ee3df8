#include <gtest/gtest.h>

#include <string>

#include "Libs/yuarel.h"

namespace {

struct Expected {
  const char* text;
  int rc;
  const char* scheme = nullptr;
  const char* username = nullptr;
  const char* password = nullptr;
  const char* host = nullptr;
  int32_t port = 0;
  const char* path = nullptr;
  const char* query = nullptr;
  const char* fragment = nullptr;
};

void ExpectPart(const char* actual, const char* expected, const char* what) {
  if (!expected) {
    EXPECT_EQ(actual, nullptr) << what;
  } else {
    ASSERT_NE(actual, nullptr) << what;
    EXPECT_STREQ(actual, expected) << what;
  }
}

TEST(yuarel, InitSplitsTheUrlAndFillsTheDefaultPort) {
  const Expected cases[] = {
      {"https://example.com/x?y=1#z", 0, "https", nullptr, nullptr, "example.com", 443, "x", "y=1", "z"},
      {"http://host.test:8080/a/b", 0, "http", nullptr, nullptr, "host.test", 8080, "a/b", nullptr, nullptr},
      {"http://host.test:65535", 0, "http", nullptr, nullptr, "host.test", 65535, nullptr, nullptr, nullptr},
      {"http://name:secret@host.test/p", 0, "http", "name", "secret", "host.test", 80, "p", nullptr, nullptr},
      {"ftp://files.test/f", 0, "ftp", nullptr, nullptr, "files.test", 80, "f", nullptr, nullptr},
      {"HTTPS://caps.test/", 0, "HTTPS", nullptr, nullptr, "caps.test", 80, "", nullptr, nullptr},
      {"/relative/path?q=2", 0, nullptr, nullptr, nullptr, nullptr, 80, "relative/path", "q=2", nullptr},
      {"http://h.t", 0, "http", nullptr, nullptr, "h.t", 80, nullptr, nullptr, nullptr},  // 9 characters
      {"http://h", -2},                                                                   // 8 characters
      {"http://host.test:/path", -4},
      {"http://host.test:80a/x", -4},
      {"http://host.test:0/x", -4},
      {"http://host.test:65536/x", -4},
      {"http://host.test:-1/x", -4},
      {"http://host.test:99999999999/x", -4},
      {"http://name@host.test/", -4},
      {"http://@host.test/path", -4},
      {"http:/host.test/path", -4},
      {"://host.test/path", -4},
      {"http:///path/only", -4},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.text);
    yuarel url;
    ASSERT_EQ(yuarel_init(&url, c.text), c.rc);
    if (c.rc == 0) {
      ExpectPart(url.scheme, c.scheme, "scheme");
      ExpectPart(url.username, c.username, "username");
      ExpectPart(url.password, c.password, "password");
      ExpectPart(url.host, c.host, "host");
      EXPECT_EQ(url.port, c.port);
      ExpectPart(url.path, c.path, "path");
      ExpectPart(url.query, c.query, "query");
      ExpectPart(url.fragment, c.fragment, "fragment");
    }
    yuarel_dispose(&url);
    yuarel_dispose(&url);
  }
  yuarel none;
  EXPECT_EQ(yuarel_init(&none, nullptr), -1);
  yuarel_dispose(&none);
}

TEST(yuarel, SplitPathAndParseQuery) {
  char path[] = "/a//b/c/d";
  char* parts[2];
  EXPECT_EQ(yuarel_split_path(path, parts, 2), 2);
  EXPECT_STREQ(parts[0], "a");
  EXPECT_STREQ(parts[1], "b/c/d");  // the rest stays unsplit
  char empty[] = "";
  EXPECT_EQ(yuarel_split_path(empty, parts, 2), -1);

  char query[] = "a=1&b&c=x=y";
  yuarel_param params[4];
  ASSERT_EQ(yuarel_parse_query(query, '&', params, 4), 3);
  EXPECT_STREQ(params[0].key, "a");
  EXPECT_STREQ(params[0].val, "1");
  EXPECT_STREQ(params[1].key, "b");
  EXPECT_EQ(params[1].val, nullptr);
  EXPECT_STREQ(params[2].val, "x=y");
  EXPECT_EQ(yuarel_parse_query(nullptr, '&', params, 4), -1);
}

}  // namespace
