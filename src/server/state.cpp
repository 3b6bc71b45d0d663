#include "server/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace quellmar::server {
namespace {

// Exit status of a process that stops on a broken invariant.
constexpr int INVARIANT_EXIT_STATUS = 101;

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

}  // namespace quellmar::server
