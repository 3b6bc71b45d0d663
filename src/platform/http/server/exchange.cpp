/*
 * Helpers shared by the connection code: splitting a request target into path and query, running a
 * handler or a body source so that their exceptions become a reply or an error value, and tests on
 * field names and statuses.
 */
#include "platform/http/server/detail/exchange.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {

Target split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
      const auto path_start = target.find_first_of("/?", scheme_end + 3);
      target =
          path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
      if (target.starts_with('?')) {
        return {"/", std::string(target.substr(1))};
      }
    }
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) {
    return {std::string(target), {}};
  }
  return {std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

// Any exception from the handler becomes an empty 500 reply, so a failing handler still answers
// the client.
asio::awaitable<Response> invoke_handler(const Handler& handler, Request request) {
  std::optional<Response> response;
  try {
    response = co_await handler(std::move(request));
  } catch (...) {
    response = Response{.status = 500, .headers = {}, .body = std::string()};
  }
  co_return std::move(*response);
}

// A throwing source gives an error that holds its message, which the relay treats as a failed
// source.
asio::awaitable<Chunk> pull_chunk(ChunkSource& source) {
  try {
    co_return co_await source.next();
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("the body source failed"));
  }
}

bool is_framing_header(std::string_view name) {
  return equals_ignoring_ascii_case(name, "content-length") ||
         equals_ignoring_ascii_case(name, "transfer-encoding");
}

bool is_writable_field(std::string_view name, std::string_view value) {
  return !holds_line_breaker(name) && !holds_line_breaker(value);
}

bool is_connection_specific_header(std::string_view name) {
  static constexpr std::array<std::string_view, 5> CONNECTION_SPECIFIC = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
  return std::ranges::any_of(CONNECTION_SPECIFIC, [name](std::string_view forbidden) {
    return equals_ignoring_ascii_case(name, forbidden);
  });
}

// 1xx, 204 and 304 replies carry no content.
bool status_has_content(std::uint16_t status) {
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace quellmar::http::detail
