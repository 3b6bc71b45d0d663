#include "server/chat.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include "errors/app_error.hpp"
#include "logging/excerpt.hpp"
#include "logging/log.hpp"
#include "server/dispatch.hpp"
#include "server/reply.hpp"

namespace quellmar::server {
namespace {

constexpr std::string_view LOG_TARGET = "quellmar::server";

// A header value fit to be a credential: TAB or the bytes 32 to 126.
bool is_visible_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

}  // namespace

asio::awaitable<http::Response> handle_chat_completions(std::shared_ptr<const AppState> state,
                                                        http::Headers headers,
                                                        chat::ChatCompletionRequest request) {
  std::optional<std::string> credential = extract_authorization(headers);
  state->stats->count_request();
  logging::info(LOG_TARGET, "Chat completion request: model={}, messages={}, stream={}",
                logging::excerpt(request.model), request.messages.size(),
                request.stream.value_or(false));

  // The road's own coroutine is awaited here: the dispatch step that chose it
  // is no coroutine and adds no frame. Named before it is awaited, as g++ 12
  // mishandles temporaries inside co_await.
  asio::awaitable<std::expected<http::Response, AppError>> road =
      dispatch_chat_request(std::move(state), std::move(request), std::move(credential));
  auto reply = co_await std::move(road);
  if (!reply) {
    co_return error_response(std::move(reply.error()));
  }
  co_return std::move(*reply);
}

std::optional<std::string> extract_authorization(const http::Headers& headers) {
  const auto value = headers.find("authorization");
  if (!value || !is_visible_header_text(*value)) {
    return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace quellmar::server
