/*
 * Sends the chat request upstream and turns the upstream's reply into the server's response.
 * send_upstream returns as soon as the head has arrived. relay_upstream_response then takes over
 * that ClientResponse and reads its body. Both steps wrap a client failure as AppError::upstream
 * with the client's message, so forward_upstream's callers see a single error kind. Only one
 * upstream header, the request id, is copied into the reply, and only after the
 * is_relayable_header_value check.
 */
#include "server/forward.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quellmar::server {

bool is_relayable_header_value(std::string_view value) noexcept {
  // For example, "a\tb" passes, while "a\r\nX: y" is refused because of byte 0x0d. A value of 8192
  // bytes passes and one of 8193 does not.
  return value.size() <= MAX_RELAYED_HEADER_VALUE && std::ranges::none_of(value, [](char c) {
           // The cast keeps bytes at or above 0x80, such as UTF-8 text, from turning negative
           // under a signed char and being taken as control bytes.
           const auto byte = static_cast<unsigned char>(c);
           return (byte < 0x20 && byte != '\t') || byte == 0x7f;
         });
}

std::string upstream_chat_url(const AppState& state) {
  return state.config.server.upstream_url + std::string(UPSTREAM_CHAT_PATH);
}

asio::awaitable<std::expected<http::ClientResponse, AppError>> send_upstream(
    const AppState& state, const chat::ChatCompletionRequest& request,
    const std::optional<std::string>& credential) {
  http::ClientRequest upstream_request{
      .method = "POST",
      .url = upstream_chat_url(state),
      .headers = {{"content-type", "application/json"}},
      .body = request.to_json(),
      .timeout = std::nullopt,  // the client's own limit
  };
  // The credential becomes the whole header value, so any scheme word must already be part of it.
  if (credential) {
    upstream_request.headers.push_back({"authorization", *credential});
  }
  // Only a transport failure is an error here; an upstream 4xx or 5xx comes back as a normal
  // response.
  auto response = co_await state.upstream_client.send(std::move(upstream_request));
  if (!response) {
    co_return std::unexpected(
        AppError::upstream(fmt::format("Failed to call upstream: {}", response.error().message())));
  }
  co_return std::move(*response);
}

asio::awaitable<std::expected<http::Response, AppError>> relay_upstream_response(
    http::ClientResponse upstream, bool pass_request_id) {
  // Apart from the request id below, none of the upstream's headers reach the client.
  http::Response reply{.status = upstream.status(),
                       .headers = {{"content-type", "application/json"}},
                       .body = std::string()};
  if (pass_request_id) {
    if (const auto request_id = upstream.header("x-request-id");
        request_id && is_relayable_header_value(*request_id)) {
      reply.headers.add("x-quellmar-request-id", std::string(*request_id));
    }
  }
  auto body = co_await upstream.bytes(MAX_UPSTREAM_REPLY);
  if (!body) {
    co_return std::unexpected(AppError::upstream(
        fmt::format("Failed to read upstream response: {}", body.error().message())));
  }
  reply.body = std::move(*body);
  co_return reply;
}

asio::awaitable<std::expected<http::Response, AppError>> forward_upstream(
    const AppState& state, const chat::ChatCompletionRequest& request,
    const std::optional<std::string>& credential, bool pass_request_id) {
  auto upstream = co_await send_upstream(state, request, credential);
  if (!upstream) {
    // The upstream error passes through unchanged.
    co_return std::unexpected(std::move(upstream.error()));
  }
  // The relay takes ownership of the response and reads its body.
  co_return co_await relay_upstream_response(std::move(*upstream), pass_request_id);
}

}  // namespace quellmar::server
