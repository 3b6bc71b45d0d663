#include "server/state.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "server/socket_address.hpp"

namespace quellmar::server {
namespace {

// Exit status of a process that stops on a broken invariant.
constexpr int INVARIANT_EXIT_STATUS = 101;

AppError config_validation(std::string text) {
  return AppError(ConfigError::validation(std::move(text)));
}

// The upstream client's limit for a whole exchange; a number of seconds too
// large to be held in milliseconds is no limit in practice.
std::optional<std::chrono::milliseconds> total_time_limit(std::uint64_t seconds) {
  constexpr auto MAX_SECONDS =
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  if (seconds > MAX_SECONDS) {
    return std::nullopt;
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace

AppState AppState::clone() const {
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) {
    // The same configuration built a pipeline moments before in ProxyServer::create.
    // Worker threads are running: leave without unwinding them, as main does.
    fmt::print(stderr, "Failed to clone pipeline: {}\n", pipeline.error().debug());
    std::fflush(nullptr);
    std::_Exit(INVARIANT_EXIT_STATUS);
  }
  return AppState{
      .config = config,
      .pipeline = std::move(*pipeline),
      .upstream_client = upstream_client,
      .stats = stats,
  };
}

std::expected<ProxyServer, AppError> ProxyServer::create(config::Config config) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr) {
    return std::unexpected(
        config_validation(fmt::format("Invalid bind address: {}", addr.error())));
  }
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) {
    return std::unexpected(std::move(pipeline.error()));
  }
  auto upstream_client =
      http::Client::create({.timeout = total_time_limit(config.server.upstream_timeout_secs),
                            .debug = logging::library_debug_sink(logging::CURL_TARGET)});
  if (!upstream_client) {
    return std::unexpected(config_validation(upstream_client.error().message()));
  }
  AppState state{
      .config = std::move(config),
      .pipeline = std::move(*pipeline),
      .upstream_client = std::move(*upstream_client),
      .stats = std::make_shared<Stats>(),
  };
  return ProxyServer(std::move(state), *addr);
}

}  // namespace quellmar::server
