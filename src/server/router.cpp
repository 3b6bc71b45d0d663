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

asio::awaitable<http::Response> dispatch(std::shared_ptr<const RouteHandlers> handlers,
                                         http::Request request) {
  const auto route = find_route(request.path);
  if (!route) {
    co_return http::Response{.status = 404, .headers = {}, .body = std::string()};
  }
  switch (*route) {
    case Route::ChatCompletions: {
      auto chat_request = extract_chat_request(request);
      if (!chat_request) {
        co_return std::move(chat_request.error());
      }
      co_return co_await handlers->chat_completions(std::move(request.headers),
                                                    std::move(*chat_request));
    }
    case Route::Models:
      co_return co_await handlers->models();
    case Route::Health:
      co_return co_await handlers->health();
    case Route::Stats:
      co_return co_await handlers->stats();
  }
  co_return http::Response{.status = 404, .headers = {}, .body = std::string()};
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
  return [shared](http::Request request) { return dispatch(shared, std::move(request)); };
}

}  // namespace quellmar::server
