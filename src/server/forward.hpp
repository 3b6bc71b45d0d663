// The non-streaming road of the chat route: the pipeline run, the dispatch on
// its route (a local answer, the cached-route notice, or the request forwarded
// upstream with the processed messages), and the upstream access that the
// streaming road shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "errors/app_error.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/server/message.hpp"
#include "server/state.hpp"

namespace quellmar::server {

// Appended to `server.upstream-url` as it is written.
inline constexpr std::string_view UPSTREAM_CHAT_PATH = "/v1/chat/completions";

// The most of an upstream reply that is read whole (a forwarded reply, or an
// error reply of the streaming road). A chat completion is kilobytes; this
// leaves room for any real one while a runaway upstream cannot fill memory.
inline constexpr std::size_t MAX_UPSTREAM_REPLY = 32 * 1024 * 1024;

// The longest upstream header value that is relayed: longer lines than this
// are refused by some clients' parsers (8 KiB is a common line limit).
inline constexpr std::size_t MAX_RELAYED_HEADER_VALUE = 8 * 1024;

// Whether an upstream header value may be relayed to the client: at most
// MAX_RELAYED_HEADER_VALUE bytes, without a control byte other than HTAB
// (CR and LF would end the field and start another, NUL ends it for some
// clients, the rest act on terminals and loggers).
[[nodiscard]] bool is_relayable_header_value(std::string_view value) noexcept;

inline constexpr std::string_view LOCAL_COMPLETION_ID = "quellmar-local";
inline constexpr std::string_view LOCAL_COMPLETION_TEXT = "Task handled locally by QUELLMAR.";

// The token counts of every local answer, whatever the request held.
struct LocalUsage {
  std::uint32_t prompt_tokens;
  std::uint32_t completion_tokens;
  std::uint32_t total_tokens;
};
inline constexpr LocalUsage LOCAL_USAGE = {
    .prompt_tokens = 10, .completion_tokens = 5, .total_tokens = 15};

// Runs the pipeline over a copy of the request's messages and answers by its
// route. A pipeline failure is logged and the request as read is forwarded
// instead, relayed without the request id. Errors: AppError::Upstream from
// send_upstream or relay_upstream_response.
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> process_chat_completion(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential);

// The second half of process_chat_completion: answers |request| by the
// pipeline's |outcome| for it. On a pipeline error, logs "Pipeline error: {}"
// and forwards the request as read, relayed without the request id.
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> dispatch_pipeline_outcome(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential,
    std::expected<pipeline::PipelineResult, AppError> outcome);

// `server.upstream-url` followed directly by UPSTREAM_CHAT_PATH; no slash is
// added or merged.
[[nodiscard]] std::string upstream_chat_url(const AppState& state);

// POSTs |request| as JSON to upstream_chat_url, with "authorization" set to
// |credential| when there is one, and gives the upstream's response once its
// head has arrived (body unread), whatever its status. Errors:
// AppError::Upstream "Failed to call upstream: {client's description}".
[[nodiscard]] asio::awaitable<std::expected<http::ClientResponse, AppError>> send_upstream(
    const AppState& state, const chat::ChatCompletionRequest& request,
    const std::optional<std::string>& credential);

// The upstream's status and whole body, as "application/json" whatever it
// claimed to be; with |pass_request_id|, its first "x-request-id" as
// "x-quellmar-request-id" when is_relayable_header_value (else the reply goes
// without it). The body is read up to MAX_UPSTREAM_REPLY bytes. Errors: AppError::Upstream "Failed
// to read upstream response: {client's description}".
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> relay_upstream_response(
    http::ClientResponse upstream, bool pass_request_id);

// The canned chat completion of the route `local_only`, naming the configured
// local model and created at |now| (whole seconds since the Unix epoch; 0 for
// a clock set before it).
[[nodiscard]] http::Response local_completion_response(
    const AppState& state,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The notice of the route `cached`: 200 with an error-shaped body.
[[nodiscard]] http::Response cache_not_implemented_response();

}  // namespace quellmar::server
