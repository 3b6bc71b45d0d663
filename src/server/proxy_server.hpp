// The proxy server: built from the configuration, it binds `server.bind` and
// serves the router over its shared state until the process is killed.
#pragma once

#include <expected>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "errors/app_error.hpp"
#include "platform/http/server/message.hpp"
#include "server/state.hpp"

namespace quellmar::server {

class ProxyServer {
 public:
  // Parses `server.bind`, builds the pipeline and the upstream client, and
  // zeroes the statistics. Errors: AppError::Config holding
  // ConfigError::Validation ("Invalid bind address: invalid socket address
  // syntax", or an HTTP client's text); the pipeline's own error unchanged.
  [[nodiscard]] static std::expected<ProxyServer, AppError> create(config::Config config);

  // Builds the router, logs "Starting QUELLMAR proxy server on {addr}", binds
  // and serves until the process is killed; connections are spread over
  // |workers| (the caller's executor when empty). Gives AppError::Io when
  // binding fails (the operating system's error) or serving ends ("Server
  // error: {}").
  [[nodiscard]] asio::awaitable<AppError> run(
      std::vector<asio::any_io_executor> workers = {}) const;

  [[nodiscard]] const AppState& state() const noexcept { return state_; }
  [[nodiscard]] const asio::ip::tcp::endpoint& addr() const noexcept { return addr_; }

 private:
  ProxyServer(AppState state, asio::ip::tcp::endpoint addr)
      : state_(std::move(state)), addr_(addr) {}

  AppState state_;
  asio::ip::tcp::endpoint addr_;
};

// The handler that serves the routes: the chat route, the model list, health
// and statistics behind the CORS layer, all over one reference-counted copy of
// |server|'s state (AppState::clone), which lives as long as the handler.
[[nodiscard]] http::Handler build_router(const ProxyServer& server);

}  // namespace quellmar::server
