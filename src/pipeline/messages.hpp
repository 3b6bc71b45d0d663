// Helpers over a conversation's messages shared by the pipeline's stages.
#pragma once

#include <span>

#include "chat/types.hpp"

namespace quellmar::pipeline {

// The content of the last message whose role is user, or null when there is
// none. Earlier user messages are never consulted, even when that one is
// empty. The pointer is valid as long as |messages| is.
[[nodiscard]] const chat::MessageContent* last_user_message(
    std::span<const chat::ChatMessage> messages) noexcept;

// Whether |content| is a text of zero bytes or a list of zero parts. A list of
// image parts only is not empty.
[[nodiscard]] bool is_empty(const chat::MessageContent& content) noexcept;

}  // namespace quellmar::pipeline
