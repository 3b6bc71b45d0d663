// The local model client: the classification request out, the first
// choice's text back, and one ERROR line for each way the call can fail.
#include "pipeline/llm_client.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "errors/config_error.hpp"
#include "logging/excerpt.hpp"
#include "logging/log.hpp"
#include "platform/http/client/status.hpp"
#include "platform/runtime/timeout.hpp"

namespace quellmar::pipeline {
namespace {

namespace asio = boost::asio;

constexpr std::string_view TARGET = "quellmar::llm";

// |seconds| as a duration of the monotonic clock, or nothing when it does not
// fit (then there is no limit).
std::optional<std::chrono::steady_clock::duration> limit_of(std::uint64_t seconds) {
  constexpr auto MOST =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
  if (seconds > static_cast<std::uint64_t>(MOST.count())) {
    return std::nullopt;
  }
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The status as its code and standard reason phrase: "503 Service Unavailable".
// A code without a standard phrase is written alone.
std::string status_line(std::uint16_t status) {
  const std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

using SendResult = std::expected<http::ClientResponse, http::ClientError>;

}  // namespace

std::expected<LlmClient, AppError> LlmClient::create(config::LlmConfig config) {
  http::ClientOptions options;
  if (const auto limit = limit_of(config.timeout_secs)) {
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
  }
  options.debug = logging::library_debug_sink(logging::CURL_TARGET);
  auto client = http::Client::create(options);
  if (!client) {
    return std::unexpected(AppError(ConfigError::validation(client.error().message())));
  }
  return LlmClient(std::move(config), std::move(*client));
}

asio::awaitable<std::expected<std::string, AppError>> LlmClient::chat(
    std::vector<chat::ChatMessage> messages, std::optional<std::vector<chat::Tool>> tools,
    std::optional<std::string> system) const {
  chat::ChatCompletionRequest request;
  request.model = config_.model;
  if (system) {
    chat::ChatMessage instruction;
    instruction.role = chat::Role::System;
    instruction.content = chat::MessageContent::text(std::move(*system));
    request.messages.push_back(std::move(instruction));
  }
  std::move(messages.begin(), messages.end(), std::back_inserter(request.messages));
  request.temperature = config_.temperature;
  request.top_p = config_.top_p;
  request.stream = false;
  request.tools = std::move(tools);

  http::ClientRequest post;
  post.method = "POST";
  post.url = config_.endpoint;
  post.headers = {{"content-type", "application/json"}};
  request.to_json(post.body);

  // The outer limit covers sending and the response head; the client's own
  // limit (the same length) covers the whole exchange, body included.
  asio::awaitable<SendResult> sending = client_.send(std::move(post));
  std::optional<SendResult> sent;
  if (const auto limit = limit_of(config_.timeout_secs)) {
    asio::awaitable<std::optional<SendResult>> limited =
        runtime::with_timeout(std::move(sending), *limit);
    sent = co_await std::move(limited);
  } else {
    sent = co_await std::move(sending);
  }
  if (!sent) {
    logging::error(TARGET, "LLM request timeout after {}s", config_.timeout_secs);
    co_return std::unexpected(
        AppError::timeout(fmt::format("LLM request timed out after {}s", config_.timeout_secs)));
  }
  if (!*sent) {
    logging::error(TARGET, "LLM request error: {}", logging::excerpt(sent->error().message()));
    co_return std::unexpected(AppError(std::move(*sent).error()));
  }
  http::ClientResponse& response = **sent;

  if (response.status() < 200 || response.status() > 299) {
    auto text = co_await response.text(MAX_MODEL_REPLY);
    const std::string body = text ? std::move(*text) : std::string();
    const std::string status = status_line(response.status());
    logging::error(TARGET, "LLM request failed: {} - {}", status, logging::excerpt(body));
    co_return std::unexpected(
        AppError::llm(fmt::format("Request failed with status {}: {}", status, body)));
  }

  auto bytes = co_await response.bytes(MAX_MODEL_REPLY);
  if (!bytes) {
    co_return std::unexpected(
        AppError::llm(fmt::format("Failed to parse LLM response: {}", bytes.error().message())));
  }
  auto reply = chat::ChatCompletionResponse::from_json(*bytes);
  if (!reply) {
    co_return std::unexpected(
        AppError::llm(fmt::format("Failed to parse LLM response: error decoding response body: {}",
                                  reply.error().message())));
  }
  if (reply->choices.empty()) {
    co_return std::string();
  }
  co_return reply->choices.front().message.content.to_text();
}

}  // namespace quellmar::pipeline
