// Classification by the local model.
#include "pipeline/intent_classifier.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pipeline/messages.hpp"
#include "pipeline/prompts.hpp"

namespace quellmar::pipeline {

// Only the last user message is classified. The span is read before the first suspension and again
// when the prompt is built, so the caller's messages must outlive the coroutine.
boost::asio::awaitable<std::expected<IntentResult, AppError>> IntentClassifier::classify(
    std::span<const chat::ChatMessage> messages) const {
  const chat::MessageContent* content = last_user_message(messages);
  // An empty message returns UNKNOWN at 0 without spending a model call.
  if (content == nullptr || is_empty(*content)) {
    co_return IntentResult{
        .intent = Intent::UNKNOWN, .confidence = 0.0F, .reasoning = "No user message found"};
  }

  // The model gets a single user message holding the instruction, a blank line, "User request:"
  // and the message text.
  chat::ChatMessage prompt;
  prompt.role = chat::Role::User;
  prompt.content = chat::MessageContent::text(
      fmt::format("{}\n\nUser request:\n{}", INTENT_CLASSIFIER_PROMPT, content->to_text()));
  std::vector<chat::ChatMessage> request;
  request.push_back(std::move(prompt));

  // No tools are offered. The JSON-only system prompt goes ahead of the prompt inside
  // LlmClient::chat.
  auto answer = co_await llm_client_.chat(std::move(request), std::nullopt,
                                          std::string(JSON_ONLY_SYSTEM_PROMPT));
  if (!answer) {
    // Model errors pass up unchanged, and Pipeline::process falls back to the keyword classifier
    // on them.
    co_return std::unexpected(std::move(answer).error());
  }
  co_return parse_classification(*answer);
}

}  // namespace quellmar::pipeline
