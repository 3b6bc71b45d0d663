/*
 * Picks the answer to an accepted chat request. A streaming request goes straight to the streaming
 * relay; any other request runs the pipeline and is then answered by the pipeline's outcome.
 * State, request and credential are moved down from frame to frame, so one coroutine frame owns
 * them at a time. forward_upstream only borrows them by reference from dispatch_pipeline_outcome's
 * frame, which lives through that await. On a pipeline failure the untouched request is forwarded;
 * on success the request is either answered locally or sent on with its messages replaced.
 */
#include "server/dispatch.hpp"

#include <utility>

#include "logging/excerpt.hpp"
#include "logging/log.hpp"
#include "server/forward.hpp"
#include "server/local_answer.hpp"
#include "server/stream_relay.hpp"

namespace quellmar::server {
namespace {

constexpr std::string_view LOG_TARGET = "quellmar::server";

}  // namespace

asio::awaitable<std::expected<http::Response, AppError>> dispatch_chat_request(
    std::shared_ptr<const AppState>&& state, chat::ChatCompletionRequest&& request,
    std::optional<std::string>&& credential) {
  // A request without the field counts as not streaming, so it takes the pipeline road.
  if (request.stream.value_or(false)) {
    return stream_upstream_response(std::move(state), std::move(request), std::move(credential));
  }
  return answer_through_pipeline(std::move(state), std::move(request), std::move(credential));
}

asio::awaitable<std::expected<http::Response, AppError>> answer_through_pipeline(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential) {
  // The request stays whole so that a pipeline failure can forward it as read.
  auto outcome = co_await state->pipeline.process(request.messages, {}, request.tools);
  // The outcome moves into the next frame beside the still-whole request. That frame then owns
  // everything the forwarding step borrows.
  co_return co_await dispatch_pipeline_outcome(std::move(state), std::move(request),
                                               std::move(credential), std::move(outcome));
}

asio::awaitable<std::expected<http::Response, AppError>> dispatch_pipeline_outcome(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential,
    std::expected<pipeline::PipelineResult, AppError> outcome) {
  if (!outcome) {
    logging::error(LOG_TARGET, "Pipeline error: {}", logging::excerpt(outcome.error().display()));
    // Dereferencing is valid here because this frame's shared_ptr keeps the state alive for the
    // whole await.
    co_return co_await forward_upstream(*state, request, credential, false);
  }
  // This is a reference into outcome. Its messages are moved out further down, so outcome must not
  // be read after that.
  pipeline::PipelineResult& result = *outcome;
  logging::info(LOG_TARGET, "Intent: {}, Route: {}, Local: {}", result.classification.intent,
                result.route, result.local);

  switch (result.route) {
    case pipeline::Route::local_only:
      if (!result.local_commands.empty()) {
        logging::info(LOG_TARGET, "Pre-executing {} local commands", result.local_commands.size());
      }
      // The canned reply uses only the state and the clock. The local commands are only counted in
      // the log above.
      co_return local_completion_response(*state);
    case pipeline::Route::cached:
      co_return cache_not_implemented_response();
    // Both remote routes leave the switch and are forwarded with the processed messages.
    case pipeline::Route::local_then_remote:
    case pipeline::Route::remote_only:
      break;
  }
  // Only the messages of this frame's own copy change; tools and every other field go upstream as
  // received.
  request.messages = std::move(result.messages);
  co_return co_await forward_upstream(*state, request, credential, true);
}

}  // namespace quellmar::server
