/*
 * Turns a configuration into a running server. create checks the bind address, then builds the
 * pipeline, then the upstream client, stopping at the first failure, and packs the results with
 * fresh statistics into an AppState. run builds the router, binds and serves, and only ever
 * returns an error. build_router clones that state once into a shared_ptr captured by each route
 * that needs it. Requests therefore share that clone, not ProxyServer's own member.
 */
#include "server/proxy_server.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "errors/io_error.hpp"
#include "logging/log.hpp"
#include "platform/http/server/server.hpp"
#include "server/body.hpp"
#include "server/chat.hpp"
#include "server/cors.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"
#include "server/socket_address.hpp"

namespace quellmar::server {
namespace {

constexpr std::string_view LOG_TARGET = "quellmar::server";

// Wraps the text as the configuration variant of AppError.
AppError config_validation(std::string text) {
  return AppError(ConfigError::validation(std::move(text)));
}

// The upstream client's limit for a whole exchange; a number of seconds too
// large to be held in milliseconds is no limit in practice.
std::optional<std::chrono::milliseconds> total_time_limit(std::uint64_t seconds) {
  // Dividing by 1000 gives the largest second count whose millisecond value still fits, so the
  // conversion below cannot overflow.
  constexpr auto MAX_SECONDS =
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  // For example, 30 seconds gives 30000 ms, while any count above the bound gives no total limit
  // at all.
  if (seconds > MAX_SECONDS) {
    return std::nullopt;
  }
  // Converting seconds to milliseconds multiplies by 1000 exactly, with no rounding.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// The routes take the state by value, so each request's coroutine holds its
// own reference for as long as it runs.
asio::awaitable<http::Response> models_route(std::shared_ptr<const AppState> state) {
  // handle_models borrows the pointer, and the copy held by this frame keeps it valid.
  co_return handle_models(state);
}

asio::awaitable<http::Response> health_route() {
  co_return handle_health();
}

}  // namespace

std::expected<ProxyServer, AppError> ProxyServer::create(config::Config config) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr) {
    return std::unexpected(
        config_validation(fmt::format("Invalid bind address: {}", addr.error())));
  }
  // The pipeline is built while config is still whole, before it is moved into the state below.
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) {
    return std::unexpected(std::move(pipeline.error()));
  }
  auto upstream_client =
      http::Client::create({.timeout = total_time_limit(config.server.upstream_timeout_secs),
                            .debug = logging::library_debug_sink(logging::CURL_TARGET)});
  if (!upstream_client) {
    // A client creation failure is reported as a configuration validation error carrying the
    // client's text.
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

asio::awaitable<AppError> ProxyServer::run(std::vector<asio::any_io_executor> workers) const {
  // The router is built on every call to run, each time from a fresh clone of the state.
  http::Handler router = build_router(*this);
  logging::info(LOG_TARGET, "Starting QUELLMAR proxy server on {}", format_socket_address(addr_));

  http::ServerLimits limits;
  // The listener buffers a body only where reads_body says so, and never more than this limit.
  limits.body_limit = REQUEST_BODY_LIMIT;
  // The listener runs on the executor of the calling coroutine, with the worker executors handed
  // over to it.
  http::Server listener(co_await asio::this_coro::executor, std::move(router), limits,
                        std::move(workers), reads_body);
  // A bind failure returns the operating system's error at once, without serving.
  if (const std::error_code error = listener.bind(addr_)) {
    co_return AppError(IoError(error));
  }
  // serve comes back only with an error code, and that code is always wrapped as an error.
  const std::error_code error = co_await listener.serve();
  co_return AppError(IoError::custom(IoErrorKind::Other,
                                     fmt::format("Server error: {}", IoError(error).message())));
}

http::Handler build_router(const ProxyServer& server) {
  // One clone is made per router; the lambdas copy the shared_ptr, not the state.
  const auto state = std::make_shared<const AppState>(server.state().clone());
  RouteHandlers routes{
      .chat_completions =
          [state](http::Headers headers, chat::ChatCompletionRequest request) {
            return handle_chat_completions(state, std::move(headers), std::move(request));
          },
      .models = [state] { return models_route(state); },
      .health = [] { return health_route(); },
      .stats = [state] { return handle_stats(state); },
  };
  // The CORS layer is outermost, so it sees every request before the router does.
  return with_cors(cors_layer(), make_router(std::move(routes)));
}

}  // namespace quellmar::server
