/*
 * Tests ProxyServer::create against bind addresses. IPv4 and bracketed IPv6 addresses with a port
 * are accepted and format back unchanged, and the new state holds the given config with a request
 * count of 0. A hostname, a missing port or an empty value each give the same Config error, in
 * both its display and debug forms.
 */
#include "server/proxy_server.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/socket_address.hpp"

namespace quellmar::server {
namespace {

TEST(ProxyServerTest, AcceptsIpAddressesWithAPortAsTheBindAddress) {
  // Each address must format back unchanged, so the parse keeps the address and port as written.
  for (const std::string bind : {"127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080"}) {
    SCOPED_TRACE(bind);
    config::Config config;
    config.server.bind = bind;
    const auto server = ProxyServer::create(config);
    ASSERT_TRUE(server.has_value()) << server.error().display();
    EXPECT_EQ(format_socket_address(server->addr()), bind);
    EXPECT_EQ(server->state().config, config);
    EXPECT_EQ(server->state().stats->requests(), 0u);
  }
}

TEST(ProxyServerTest, RefusesABindAddressThatIsNoIpAddressWithAPort) {
  // "localhost:8080" is refused, so names are not resolved, and a bare address without a port
  // fails the same way.
  for (const std::string bind : {"localhost:8080", "127.0.0.1", ""}) {
    SCOPED_TRACE(bind);
    config::Config config;
    config.server.bind = bind;
    const auto server = ProxyServer::create(config);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().kind(), AppError::Kind::Config);
    EXPECT_EQ(server.error().display(),
              "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
              "address syntax");
    EXPECT_EQ(server.error().debug(),
              R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  }
}

}  // namespace
}  // namespace quellmar::server
