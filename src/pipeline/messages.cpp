// Helpers over a conversation's messages.
#include "pipeline/messages.hpp"

#include <ranges>

namespace quellmar::pipeline {

const chat::MessageContent* last_user_message(
    std::span<const chat::ChatMessage> messages) noexcept {
  // Walking from the end means the first user message met is the latest one.
  for (const chat::ChatMessage& message : std::views::reverse(messages)) {
    if (message.role == chat::Role::User) {
      return &message.content;
    }
  }
  return nullptr;
}

bool is_empty(const chat::MessageContent& content) noexcept {
  if (const std::string* text = content.as_text()) {
    // Only zero bytes count as empty; a text of blanks is not empty.
    return text->empty();
  }
  const chat::MessageContent::Parts* parts = content.as_parts();
  // Content that holds neither text nor a parts list also counts as empty.
  return parts == nullptr || parts->empty();
}

}  // namespace quellmar::pipeline
