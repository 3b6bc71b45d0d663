// The server record and the state its handlers share: the configuration, the
// request pipeline, the upstream HTTP client and the request statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "errors/app_error.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/server/message.hpp"

namespace quellmar::server {

namespace asio = boost::asio;

// The request statistics of the whole process. The counter is raised once per
// accepted chat request and read once per statistics request; an atomic gives
// both without a lock, so neither side ever waits.
struct Stats {
  // Chat-completion requests whose body was accepted since start.
  std::atomic<std::uint64_t> requests_processed{0};

  void count_request() noexcept { requests_processed.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t requests() const noexcept {
    return requests_processed.load(std::memory_order_relaxed);
  }
};

// What every handler reads. Only |stats| changes while serving.
struct AppState {
  config::Config config;
  pipeline::Pipeline pipeline;
  // A handle onto one shared client and its connection pool; its total time
  // limit per request is `server.upstream-timeout-secs`.
  http::Client upstream_client;
  std::shared_ptr<Stats> stats;

  // A state for the router: a copy of the configuration, a pipeline of its own
  // (with its own local-model client), and the shared client and statistics.
  // Should the pipeline not build (it did moments before from the same
  // configuration), the process stops with "Failed to clone pipeline" and
  // exit status 101.
  [[nodiscard]] AppState clone() const;
};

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
