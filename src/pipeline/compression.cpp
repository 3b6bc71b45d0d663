// Context compression.
#include "pipeline/compression.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quellmar::pipeline {
namespace {

// The number of lines of |text|: every line feed ends one, and a last line
// without a line feed counts too.
std::uint64_t count_lines(std::string_view text) {
  const auto feeds = static_cast<std::uint64_t>(std::ranges::count(text, '\n'));
  const bool unterminated_last = !text.empty() && text.back() != '\n';
  return feeds + (unterminated_last ? 1 : 0);
}

}  // namespace

std::string truncate_lines(std::string_view text, std::uint64_t limit) {
  const std::uint64_t count = count_lines(text);
  if (count <= limit) {
    return std::string(text);
  }

  std::string result =
      fmt::format("[Output truncated: {} lines -> showing first {}]\n", count, limit);
  // count > limit, so every kept line exists; the kept part is never longer than the text.
  result.reserve(result.size() + text.size());
  std::string_view rest = text;
  for (std::uint64_t kept = 0; kept < limit; ++kept) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    result.append(line);
    result.push_back('\n');
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return result;
}

std::vector<chat::ChatMessage> compress_messages(const config::TextCompressionConfig& config,
                                                 std::span<const chat::ChatMessage> messages) {
  std::vector<chat::ChatMessage> compressed;
  compressed.reserve(messages.size());
  for (const chat::ChatMessage& message : messages) {
    if (message.role != chat::Role::User) {
      compressed.push_back(message);
      continue;
    }
    compressed.push_back(chat::ChatMessage{
        .role = chat::Role::User,
        .content = chat::MessageContent::text(
            truncate_lines(message.content.to_text(), config.max_files_in_listing)),
        .name = message.name,
        .tool_call_id = message.tool_call_id,
        .tool_calls = message.tool_calls,
    });
  }
  return compressed;
}

}  // namespace quellmar::pipeline
