/*
 * Runs a table of option texts through CloudEndpoint_Parse and checks the result code together
 * with the host, port and TLS flag left in the endpoint. Each case starts from a struct filled
 * with junk bytes, so a field the parser did not write shows up as a mismatch. A failed parse has
 * to leave defined values too: an empty host, port 8080 and TLS off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "com/CloudEndpoint.h"

namespace {

TEST(CloudEndpoint, OptionTextGivesHostAndPortAndNoOptionGivesNoHost) {
  // One character over the limit must be refused, while exactly CloudEndpoint_HOST_MAX characters
  // still fit.
  const std::string longHost(CloudEndpoint_HOST_MAX + 1, 'a');
  const std::string maxHost(CloudEndpoint_HOST_MAX, 'a');
  struct Case {
    const char* text;
    int result;
    std::string host;
    uint16_t port;
    uint8_t tls = 0;
  } cases[] = {
      // There is no built-in host to fall back on.
      {nullptr, CloudEndpoint_NOT_CONFIGURED, "", 8080},
      {"", CloudEndpoint_NOT_CONFIGURED, "", 8080},
      {"127.0.0.1", 0, "127.0.0.1", 8080},
      {"localhost:40001", 0, "localhost", 40001},
      {"cloud.example-1.test:1", 0, "cloud.example-1.test", 1},
      {"h:65535", 0, "h", 65535},
      {maxHost.c_str(), 0, maxHost, 8080},
      {"tls://localhost:40001", 0, "localhost", 40001, 1},
      {"tls://cloud.test", 0, "cloud.test", 8080, 1},
      {"tls://", CloudEndpoint_PARSE_EMPTY_HOST, "", 8080},
      {"tls://:443", CloudEndpoint_PARSE_EMPTY_HOST, "", 8080},
      {"TLS://cloud.test", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"tcp://cloud.test", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"tls://tls://cloud.test", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      // Every failure leaves no host, so a mistyped option never reaches some other host.
      {":8080", CloudEndpoint_PARSE_EMPTY_HOST, "", 8080},
      {"host:", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"host:0", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"host:65536", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"host:99999999999999999999", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"host:80x", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"host:-1", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"host:80:81", CloudEndpoint_PARSE_BAD_PORT, "", 8080},
      {"ho st", CloudEndpoint_PARSE_BAD_HOST, "", 8080},
      {"host/x:80", CloudEndpoint_PARSE_BAD_HOST, "", 8080},
      {longHost.c_str(), CloudEndpoint_PARSE_BAD_HOST, "", 8080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    CloudEndpoint endpoint;
    // The fill leaves no zero byte, so the host reads as empty only if the parser wrote a
    // terminator, on failures too. An unwritten port would read 0x5555, which is 21845.
    memset(&endpoint, 0x55, sizeof(endpoint));
    EXPECT_EQ(CloudEndpoint_Parse(c.text, &endpoint), c.result);
    EXPECT_EQ(std::string(endpoint.host), c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.tls, c.tls);
  }
}

}  // namespace
