#include "server/router.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "server/body.hpp"

namespace quellmar::server {
namespace {

// In the order the routes are registered; the paths are distinct, so the order
// does not decide which one matches.
constexpr std::array<std::pair<std::string_view, Route>, 4> ROUTES = {{
    {"/v1/chat/completions", Route::ChatCompletions},
    {"/v1/models", Route::Models},
    {"/health", Route::Health},
    {"/stats", Route::Stats},
}};

asio::awaitable<http::Response> ready(http::Response response) {
  co_return response;
}

// Hands the request to its route's handler. Not a coroutine itself, so that a
// request costs no frame of its own here: the handler's reply is awaited by
// the connection. The handlers outlive the request, as the connection holds
// the server's handler and with it the router.
asio::awaitable<http::Response> dispatch(const RouteHandlers& handlers, http::Request request) {
  const auto route = find_route(request.path);
  if (!route) {
    return ready(http::Response{.status = 404, .headers = {}, .body = std::string()});
  }
  switch (*route) {
    case Route::ChatCompletions: {
      auto chat_request = extract_chat_request(request);
      if (!chat_request) {
        return ready(std::move(chat_request.error()));
      }
      return handlers.chat_completions(std::move(request.headers), std::move(*chat_request));
    }
    case Route::Models:
      return handlers.models();
    case Route::Health:
      return handlers.health();
    case Route::Stats:
      return handlers.stats();
  }
  return ready(http::Response{.status = 404, .headers = {}, .body = std::string()});
}

}  // namespace

std::optional<Route> find_route(std::string_view path) {
  const auto it =
      std::ranges::find_if(ROUTES, [path](const auto& entry) { return entry.first == path; });
  if (it == ROUTES.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool reads_body(const http::Request& head) {
  return head.method != "OPTIONS" && find_route(head.path) == Route::ChatCompletions;
}

http::Handler make_router(RouteHandlers handlers) {
  auto shared = std::make_shared<const RouteHandlers>(std::move(handlers));
  return [shared](http::Request request) { return dispatch(*shared, std::move(request)); };
}

}  // namespace quellmar::server
