/*
 * Runs tables of addresses through split_host_port and split_numeric_host_port. Accepted rows
 * compare the parts or just success; refused rows look for a piece of the error text, so rewording
 * those messages breaks these tests.
 */
#include "kovra/base/host_port.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(SplitHostPort, PortMustBeThereAndWithinRange) {
  struct Case {
    std::string_view text;
    std::string host;      // empty: refused
    uint16_t port;
    std::string_view says;  // part of the refusal
  };
  // The longest port is ten times 2^64: arithmetic that wraps at 64 bits would turn it into 0 and
  // accept it, so the row demands a range error.
  const Case cases[] = {
      {"127.0.0.1:50051", "127.0.0.1", 50051, ""},
      {"[::1]:7", "::1", 7, ""},
      {"cp.example:0", "cp.example", 0, ""},
      {"h:65535", "h", 65535, ""},
      {"fd00::5:7443", "fd00::5", 7443, ""},  // an unbracketed literal splits at its last colon
      {"127.0.0.1:99999", "", 0, "\"127.0.0.1:99999\": the port 99999 is outside 0-65535"},
      {"h:65536", "", 0, "the port 65536 is outside 0-65535"},
      {"h:184467440737095516160", "", 0, "is outside 0-65535"},
      {"not-an-address", "", 0, "\"not-an-address\": no port (give host:port)"},
      {"[::1]", "", 0, "no port"},
      {"h:", "", 0, "\"h:\": the port is empty"},
      {"h:8o", "", 0, "the port \"8o\" is not a decimal number"},
      {"h:-1", "", 0, "is not a decimal number"},
      {"h:+80", "", 0, "is not a decimal number"},
      {"h: 80", "", 0, "is not a decimal number"},
      {":80", "", 0, "no host before the port"},
      {"[]:80", "", 0, "no host before the port"},
      {"[::1:80", "", 0, "unbalanced brackets"},
      {"", "", 0, "no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = split_host_port(c.text);
    if (!c.host.empty()) {
      // ASSERT rather than EXPECT, since the next lines dereference the result.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got);
      // A substring match lets a row give the whole message or just the telling part.
      EXPECT_NE(got.error().find(c.says), std::string::npos) << got.error();
    }
  }
}

TEST(SplitNumericHostPort, LiteralAddressesOnly) {
  // Ports 0 and 65535 are both accepted. IPv6 needs its brackets here, whereas split_host_port
  // also takes a bare literal; "::1:50053" is therefore among the refused rows below.
  for (std::string_view ok : {"127.0.0.1:50053", "[::1]:0", "[fd00::5]:65535", "0.0.0.0:1"}) {
    EXPECT_TRUE(split_numeric_host_port(ok)) << ok;
  }
  struct Case {
    std::string_view text, says;
  };
  const Case cases[] = {
      {"localhost:1", "\"localhost:1\": \"localhost\" is not an IPv4 address or a bracketed IPv6 address"},
      {"::1:50053", "\"::1\" is not an IPv4 address"},
      {"[127.0.0.1]:5", "\"[127.0.0.1]\" is not an IPv4 address"},
      {"1.2.3:80", "is not an IPv4 address"},
      {"127.0.0.1:99999", "the port 99999 is outside 0-65535"},
      {"[::1]", "no port"},
  };
  for (const auto& c : cases) {
    auto got = split_numeric_host_port(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().find(c.says), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace kovra
