/*
 * Checks that clones of a server's AppState share one request counter with the server's own state:
 * a count made through any copy is seen by all of them. The clones also keep a config equal to the
 * server's.
 */
#include "server/state.hpp"

#include <gtest/gtest.h>

#include "server/proxy_server.hpp"

namespace quellmar::server {
namespace {

TEST(AppStateTest, ClonesShareOneCounter) {
  const auto server = ProxyServer::create(config::Config{});
  ASSERT_TRUE(server.has_value());
  const AppState first = server->state().clone();
  const AppState second = first.clone();

  first.stats->count_request();
  EXPECT_EQ(second.stats->requests(), 1u);
  EXPECT_EQ(server->state().stats->requests(), 1u);
  second.stats->count_request();
  EXPECT_EQ(first.stats->requests(), 2u);
  EXPECT_EQ(second.config, server->state().config);
}

}  // namespace
}  // namespace quellmar::server
