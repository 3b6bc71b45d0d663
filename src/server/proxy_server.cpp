// The router over the shared state, and the serving loop.
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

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
#include "server/state.hpp"

namespace quellmar::server {
namespace {

constexpr std::string_view LOG_TARGET = "quellmar::server";

// The routes take the state by value, so each request's coroutine holds its
// own reference for as long as it runs.
asio::awaitable<http::Response> models_route(std::shared_ptr<const AppState> state) {
  co_return handle_models(state);
}

asio::awaitable<http::Response> health_route() {
  co_return handle_health();
}

}  // namespace

http::Handler build_router(const ProxyServer& server) {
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
  return with_cors(cors_layer(), make_router(std::move(routes)));
}

asio::awaitable<AppError> ProxyServer::run(std::vector<asio::any_io_executor> workers) const {
  http::Handler router = build_router(*this);
  logging::info(LOG_TARGET, "Starting QUELLMAR proxy server on {}", format_socket_address(addr_));

  http::ServerLimits limits;
  limits.body_limit = REQUEST_BODY_LIMIT;
  http::Server listener(co_await asio::this_coro::executor, std::move(router), limits,
                        std::move(workers), reads_body);
  if (const std::error_code error = listener.bind(addr_)) {
    co_return AppError(IoError(error));
  }
  const std::error_code error = co_await listener.serve();
  co_return AppError(IoError::custom(IoErrorKind::Other,
                                     fmt::format("Server error: {}", IoError(error).message())));
}

}  // namespace quellmar::server
