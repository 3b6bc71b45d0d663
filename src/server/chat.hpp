// The chat route: a chat-completion request whose body the server accepted is
// counted, logged, and either streamed straight from the upstream (its
// `stream` flag set) or handed to the pipeline road of forward.hpp.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "errors/app_error.hpp"
#include "platform/http/server/message.hpp"
#include "server/state.hpp"

namespace quellmar::server {

// Answers one accepted request; never fails: an error of either road becomes
// its HTTP error response.
[[nodiscard]] asio::awaitable<http::Response> handle_chat_completions(
    std::shared_ptr<const AppState> state, http::Headers headers,
    chat::ChatCompletionRequest request);

// The client's credential: the value of the first "authorization" header (any
// letter case) when every byte of it is a TAB or visible ASCII or a space; a
// value holding any other byte counts as no header. An empty value is an
// empty credential.
[[nodiscard]] std::optional<std::string> extract_authorization(const http::Headers& headers);

// Sends the request as read upstream and streams the upstream's body back
// unchanged, chunk by chunk, under "text/event-stream". An upstream error
// status is not streamed: its status and whole body are relayed as
// "application/json", as on the non-streaming road, so a client sees the
// failure. Errors: AppError::Upstream from send_upstream, or when the body of
// an error status cannot be read.
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> stream_upstream_response(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential);

}  // namespace quellmar::server
