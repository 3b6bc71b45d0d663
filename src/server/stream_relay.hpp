// The streaming road of the chat route: a request with its `stream` flag set
// goes upstream as read, past the pipeline, and the upstream's event stream is
// relayed to the client as it arrives.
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

// Sends the request as read upstream and streams the upstream's body back
// unchanged, chunk by chunk, under "text/event-stream". An upstream error
// status is not streamed: its status and whole body are relayed as
// "application/json", as on the forwarding road, so a client sees the
// failure. Errors: AppError::Upstream from send_upstream, or when the body of
// an error status cannot be read.
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> stream_upstream_response(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential);

}  // namespace quellmar::server
