// The dispatch step of the chat route: it chooses the road of an accepted
// request. A request with its `stream` flag set goes past the pipeline to the
// streaming relay (stream_relay.hpp); any other runs the pipeline, whose route
// chooses: `local_only` and `cached` get a local answer (local_answer.hpp),
// `local_then_remote` and `remote_only` are forwarded upstream with the
// processed messages (forward.hpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "errors/app_error.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/http/server/message.hpp"
#include "server/state.hpp"

namespace quellmar::server {

// The road of |request|, to be awaited by the caller: stream_upstream_response
// or answer_through_pipeline, which take the arguments over. Not a coroutine
// itself, so that a request costs no frame of its own here, and taking them
// by reference, so that they are moved once, into the road's frame. Errors:
// those of the road.
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> dispatch_chat_request(
    std::shared_ptr<const AppState>&& state, chat::ChatCompletionRequest&& request,
    std::optional<std::string>&& credential);

// Runs the pipeline over a copy of the request's messages, then
// dispatch_pipeline_outcome. Errors: AppError::Upstream from forward_upstream.
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> answer_through_pipeline(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential);

// Answers |request| by the pipeline's |outcome| for it: logs the intent and
// route, then answers locally or forwards the processed messages, relayed with
// the request id. On a pipeline error, logs "Pipeline error: {}" and forwards
// the request as read, relayed without the request id. Errors:
// AppError::Upstream from forward_upstream.
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> dispatch_pipeline_outcome(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential,
    std::expected<pipeline::PipelineResult, AppError> outcome);

}  // namespace quellmar::server
