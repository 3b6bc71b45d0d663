// The client of the local model: one non-streaming chat request to an
// OpenAI-compatible endpoint, answered by the text of the first choice.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "config/config.hpp"
#include "errors/app_error.hpp"
#include "platform/http/client/client.hpp"

namespace quellmar::pipeline {

// The most of a reply of the local model that is read, error bodies too: a
// classification is a few hundred bytes. A longer reply fails the call.
inline constexpr std::size_t MAX_MODEL_REPLY = 64 * 1024;

class LlmClient {
 public:
  // Keeps |config| and builds an HTTP client whose whole-request time limit
  // is its timeout-secs. Errors: AppError::Config holding
  // ConfigError::Validation with the HTTP client's text when the client
  // cannot be built.
  [[nodiscard]] static std::expected<LlmClient, AppError> create(config::LlmConfig config);

  // Sends |messages|, after a system message holding |system| when given, as
  // a chat request to the configured endpoint, and gives the text of the
  // first choice's message ("" when there is no choice). Safe to call from
  // many coroutines at once. Errors, each but the last logged at ERROR under
  // quellmar::llm:
  //   AppError::Http     the HTTP client failed before a response head;
  //   AppError::Timeout  "LLM request timed out after {}s": no head in time;
  //   AppError::Llm      "Request failed with status {}: {}": a non-2xx status;
  //   AppError::Llm      "Failed to parse LLM response: {}": a 2xx body that
  //                      cannot be read or is no chat completion (not logged).
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, AppError>> chat(
      std::vector<chat::ChatMessage> messages, std::optional<std::vector<chat::Tool>> tools,
      std::optional<std::string> system) const;

  [[nodiscard]] const config::LlmConfig& config() const noexcept { return config_; }

 private:
  LlmClient(config::LlmConfig config, http::Client client)
      : config_(std::move(config)), client_(std::move(client)) {}

  config::LlmConfig config_;
  http::Client client_;
};

}  // namespace quellmar::pipeline
