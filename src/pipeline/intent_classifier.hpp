// The intent classifier: the local model's classification with a keyword
// classifier as fallback, the reader of the model's answer, and the routing
// decision that follows.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "errors/app_error.hpp"
#include "pipeline/intent.hpp"
#include "pipeline/llm_client.hpp"
#include "pipeline/route.hpp"
#include "pipeline/routing.hpp"

namespace quellmar::pipeline {

class IntentClassifier {
 public:
  IntentClassifier(LlmClient llm_client, RoutingRules rules)
      : llm_client_(std::move(llm_client)), rules_(std::move(rules)) {}

  // Asks the local model to classify the last user message. Without one, or
  // when it is empty, gives UNKNOWN at 0 ("No user message found") without
  // asking. Errors: the model call's (LlmClient::chat) and the answer's
  // (parse_classification), unchanged. |messages| must stay alive until the
  // returned awaitable completes.
  [[nodiscard]] boost::asio::awaitable<std::expected<IntentResult, AppError>> classify(
      std::span<const chat::ChatMessage> messages) const;

  // Classification without a model: the first keyword group (in the order of
  // KEYWORD_GROUPS) with a keyword in the lower-cased last user message.
  // UNKNOWN at 0.3 when there is no such message, it is empty, or nothing
  // matches. Never fails.
  [[nodiscard]] static IntentResult fast_classify(std::span<const chat::ChatMessage> messages);

  // The classification in a model's |answer|: the JSON cut out by
  // extract_json, read as any JSON value, each of its four keys taken when
  // present with the right JSON type and defaulted otherwise.
  // Errors: AppError::intent "Failed to parse intent classification: " and
  // the JSON reader's message (with line and column) when the cut text is not
  // exactly one JSON value.
  [[nodiscard]] static std::expected<IntentResult, AppError> parse_classification(
      std::string_view answer);

  // The route of |classification| by the configured routing rules.
  [[nodiscard]] Route route(const IntentResult& classification) const {
    return rules_.route(classification);
  }

 private:
  LlmClient llm_client_;
  RoutingRules rules_;
};

// The most likely JSON text in a model's |answer|, as a slice of it: the
// content of a ```json fence (from its first "[", or else its first "{", up
// to the closing fence or the end), else the first "{" to the last "}", else
// the first "[" to the last "]", else the whole answer without the Unicode
// White_Space around it.
[[nodiscard]] std::string_view extract_json(std::string_view answer);

}  // namespace quellmar::pipeline
