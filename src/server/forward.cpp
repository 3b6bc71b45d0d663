#include "server/forward.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/excerpt.hpp"
#include "logging/log.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "server/reply.hpp"

namespace quellmar::server {
namespace {

constexpr std::string_view LOG_TARGET = "quellmar::server";

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

// Sends |request| upstream and relays the reply.
asio::awaitable<std::expected<http::Response, AppError>> forward(
    const AppState& state, const chat::ChatCompletionRequest& request,
    const std::optional<std::string>& credential, bool pass_request_id) {
  auto upstream = co_await send_upstream(state, request, credential);
  if (!upstream) {
    co_return std::unexpected(std::move(upstream.error()));
  }
  co_return co_await relay_upstream_response(std::move(*upstream), pass_request_id);
}

}  // namespace

asio::awaitable<std::expected<http::Response, AppError>> process_chat_completion(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential) {
  // The request stays whole so that a pipeline failure can forward it as read.
  auto outcome = co_await state->pipeline.process(request.messages, {}, request.tools);
  co_return co_await dispatch_pipeline_outcome(std::move(state), std::move(request),
                                               std::move(credential), std::move(outcome));
}

asio::awaitable<std::expected<http::Response, AppError>> dispatch_pipeline_outcome(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential,
    std::expected<pipeline::PipelineResult, AppError> outcome) {
  if (!outcome) {
    logging::error(LOG_TARGET, "Pipeline error: {}", logging::excerpt(outcome.error().display()));
    co_return co_await forward(*state, request, credential, false);
  }
  pipeline::PipelineResult& result = *outcome;
  logging::info(LOG_TARGET, "Intent: {}, Route: {}, Local: {}", result.classification.intent,
                result.route, result.local);

  switch (result.route) {
    case pipeline::Route::local_only:
      if (!result.local_commands.empty()) {
        logging::info(LOG_TARGET, "Pre-executing {} local commands", result.local_commands.size());
      }
      co_return local_completion_response(*state);
    case pipeline::Route::cached:
      co_return cache_not_implemented_response();
    case pipeline::Route::local_then_remote:
    case pipeline::Route::remote_only:
      break;
  }
  request.messages = std::move(result.messages);
  co_return co_await forward(*state, request, credential, true);
}

bool is_relayable_header_value(std::string_view value) noexcept {
  return value.size() <= MAX_RELAYED_HEADER_VALUE && std::ranges::none_of(value, [](char c) {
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
  if (credential) {
    upstream_request.headers.push_back({"authorization", *credential});
  }
  auto response = co_await state.upstream_client.send(std::move(upstream_request));
  if (!response) {
    co_return std::unexpected(
        AppError::upstream(fmt::format("Failed to call upstream: {}", response.error().message())));
  }
  co_return std::move(*response);
}

asio::awaitable<std::expected<http::Response, AppError>> relay_upstream_response(
    http::ClientResponse upstream, bool pass_request_id) {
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

http::Response local_completion_response(const AppState& state,
                                         std::chrono::system_clock::time_point now) {
  const json::Object message = {
      {"content", LOCAL_COMPLETION_TEXT},
      {"role", "assistant"},
  };
  const json::Object choice = {
      {"finish_reason", "stop"},
      {"index", 0},
      {"message", message},
  };
  const json::Object usage = {
      {"completion_tokens", LOCAL_USAGE.completion_tokens},
      {"prompt_tokens", LOCAL_USAGE.prompt_tokens},
      {"total_tokens", LOCAL_USAGE.total_tokens},
  };
  const json::Object body = {
      {"choices", json::Array{choice}}, {"created", unix_seconds(now)},
      {"id", LOCAL_COMPLETION_ID},      {"model", state.config.llm.model},
      {"object", "chat.completion"},    {"usage", usage},
  };
  return json_response(200, json::to_string(body));
}

http::Response cache_not_implemented_response() {
  static const std::string body = json::to_string(json::Object{
      {"error",
       json::Object{
           {"code", "CACHE_NOT_IMPLEMENTED"},
           {"message", "Caching is not yet implemented"},
       }},
  });
  return json_response(200, body);
}

}  // namespace quellmar::server
