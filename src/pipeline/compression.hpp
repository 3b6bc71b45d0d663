// Context compression: user messages are flattened to plain text and cut to a
// number of lines before they are sent upstream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/types.hpp"
#include "config/config.hpp"

namespace quellmar::pipeline {

// Each user message becomes a plain-text message holding its text view cut
// by truncate_lines to |config|'s max_files_in_listing, keeping its name and
// tool_call_id; every other message is copied as it is. Same length and order.
[[nodiscard]] std::vector<chat::ChatMessage> compress_messages(
    const config::TextCompressionConfig& config, std::span<const chat::ChatMessage> messages);

// |text| unchanged when it has at most |limit| lines; otherwise a notice of
// the cut followed by its first |limit| lines, each ended by a line feed.
// Lines end at a line feed or at a carriage return directly followed by one;
// a final line feed starts no further line, and an empty text has none.
[[nodiscard]] std::string truncate_lines(std::string_view text, std::uint64_t limit);

}  // namespace quellmar::pipeline
