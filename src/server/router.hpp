// The router of the proxy: four paths, each answering every method with its
// handler (there is no 405), and the not-found answer for any other path. The
// chat route reads its body first (body.hpp); no other route reads one.
//
//   http::Handler handler = with_cors(cors_layer(), make_router({...}));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "platform/http/server/message.hpp"

namespace quellmar::server {

namespace asio = boost::asio;

// What each route runs. The router keeps these callables (and what they
// capture, such as the shared state) for as long as it lives.
struct RouteHandlers {
  // "/v1/chat/completions": the request's headers and its body read as a chat
  // request; a body that is refused never gets here.
  std::function<asio::awaitable<http::Response>(http::Headers, chat::ChatCompletionRequest)>
      chat_completions;
  std::function<asio::awaitable<http::Response>()> models;  // "/v1/models"
  std::function<asio::awaitable<http::Response>()> health;  // "/health"
  std::function<asio::awaitable<http::Response>()> stats;   // "/stats"
};

enum class Route : std::uint8_t {
  ChatCompletions,  // "/v1/chat/completions"
  Models,           // "/v1/models"
  Health,           // "/health"
  Stats,            // "/stats"
};

// The route of |path| (without the query): exact and case-sensitive, no
// trailing slash added or removed, no percent-decoding.
[[nodiscard]] std::optional<Route> find_route(std::string_view path);

// Whether the request with |head| reaches a route that reads its body: the chat
// route, except for a preflight, which the CORS layer answers itself. The
// server buffers no other body.
[[nodiscard]] bool reads_body(const http::Request& head);

// Dispatches every request by its path; any other path gets 404 with an empty
// body.
[[nodiscard]] http::Handler make_router(RouteHandlers handlers);

}  // namespace quellmar::server
