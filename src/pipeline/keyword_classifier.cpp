// The keyword classifier: the fallback of intent classification.
#include "pipeline/intent_classifier.hpp"
#include "pipeline/keywords.hpp"
#include "pipeline/messages.hpp"

namespace quellmar::pipeline {
namespace {

// The confidence of a result that no keyword group decided.
constexpr float NO_MATCH_CONFIDENCE = 0.3F;

// Both non-match results share UNKNOWN at 0.3. Only the reasoning text tells a missing message
// apart from one that matched nothing.
IntentResult unknown(std::string_view reasoning) {
  return IntentResult{.intent = Intent::UNKNOWN,
                      .confidence = NO_MATCH_CONFIDENCE,
                      .reasoning = std::string(reasoning)};
}

}  // namespace

IntentResult IntentClassifier::fast_classify(std::span<const chat::ChatMessage> messages) {
  const chat::MessageContent* content = last_user_message(messages);
  // This is the same test as classify, but here the result carries 0.3 rather than 0.
  if (content == nullptr || is_empty(*content)) {
    return unknown("No user message found");
  }
  // Lower-casing once lets every lower-case keyword match in any case, e.g. "Run Tests" hits "run
  // ".
  const chat::MessageContent lower = content->to_lowercase();
  // Groups are tried in order, then keywords within each group. The first substring hit returns.
  for (const KeywordGroup& group : KEYWORD_GROUPS) {
    for (std::string_view keyword : group.keywords) {
      if (lower.contains(keyword)) {
        return IntentResult{.intent = group.intent,
                            .confidence = group.confidence,
                            .reasoning = std::string(group.reasoning)};
      }
    }
  }
  // Reached only when no keyword of any group occurs in the message.
  return unknown("No patterns matched, using default");
}

}  // namespace quellmar::pipeline
