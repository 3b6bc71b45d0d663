// The state the server's handlers share: the configuration, the request
// pipeline, the upstream HTTP client and the request statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/http/client/client.hpp"

namespace quellmar::server {

// The server's headers name Asio through this alias.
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

}  // namespace quellmar::server
