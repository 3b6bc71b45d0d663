#include "server/socket_address.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quellmar::server {
namespace {

struct Case {
  std::string_view text;
  // The address written back, or empty when the text must be refused.
  std::string_view formatted;
};

TEST(SocketAddressTest, ReadsIpAddressesWithAPortAndRefusesEverythingElse) {
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:0080", "127.0.0.1:80"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:1", "[::]:1"},
      {"[0:0:0:0:0:0:0:1]:8080", "[::1]:8080"},
      {"[FE80::1%2]:80", "[fe80::1%2]:80"},
      {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
      // Host names are never looked up.
      {"localhost:8080", ""},
      {"example.com:80", ""},
      // A port is required and must fit 16 bits.
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:99999999999999999999", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:80 ", ""},
      {"127.0.0.1:80:81", ""},
      // Only the strict dotted form of IPv4.
      {"127.1:8080", ""},
      {"127.0.0.01:8080", ""},
      {"256.0.0.1:8080", ""},
      {"1.2.3.4.5:80", ""},
      {" 127.0.0.1:80", ""},
      // IPv6 needs its brackets; the scope is a number.
      {"::1:8080", ""},
      {"[::1]", ""},
      {"[::1]8080", ""},
      {"[::1:8080", ""},
      {"[127.0.0.1]:80", ""},
      {"[fe80::1%eth0]:80", ""},
      {"[fe80::1%]:80", ""},
      {"[1::2::3]:80", ""},
      {"", ""},
      // The address ends where the text says, not at a NUL inside it.
      {std::string_view("127.0.0.1\0:8080", 15), ""},
      {std::string_view("[::1\0]:8080", 11), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_socket_address(c.text);
    if (c.formatted.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(format_socket_address(*parsed), c.formatted);
    }
  }
}

TEST(SocketAddressTest, KeepsTheAddressFamilyAndPort) {
  const auto v4 = parse_socket_address("10.1.2.3:443");
  ASSERT_TRUE(v4.has_value());
  EXPECT_TRUE(v4->address().is_v4());
  EXPECT_EQ(v4->port(), 443);

  const auto v6 = parse_socket_address("[fe80::1%7]:443");
  ASSERT_TRUE(v6.has_value());
  ASSERT_TRUE(v6->address().is_v6());
  EXPECT_EQ(v6->address().to_v6().scope_id(), 7u);
  EXPECT_EQ(v6->port(), 443);
}

}  // namespace
}  // namespace quellmar::server
