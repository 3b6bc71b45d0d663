// Text from outside (a peer's body, an error that quotes one, a client's
// field) as a log line carries it: bounded, so that a peer cannot make one
// event cost more log than a few KiB, with the size of the whole named.
//
//   logging::error(TARGET, "LLM request failed: {} - {}", status, logging::excerpt(body));
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

namespace quellmar::logging {

// The most bytes of one outside text that a log line carries.
inline constexpr std::size_t MAX_LOGGED_TEXT = 4096;

struct Excerpt {
  std::string_view text;  // valid while the event is written
};

// |text| whole when it has at most MAX_LOGGED_TEXT bytes; otherwise its first
// MAX_LOGGED_TEXT bytes, less the start of a character cut in two, followed by
// "... (N bytes in all)".
[[nodiscard]] constexpr Excerpt excerpt(std::string_view text) noexcept {
  return {text};
}

// The part of |text| that an excerpt shows.
[[nodiscard]] constexpr std::string_view excerpt_head(std::string_view text) noexcept {
  if (text.size() <= MAX_LOGGED_TEXT) {
    return text;
  }
  std::size_t end = MAX_LOGGED_TEXT;
  // Back to the start of the UTF-8 sequence that the cut would split.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80;
       ++back) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace quellmar::logging

template <>
struct fmt::formatter<quellmar::logging::Excerpt> : fmt::formatter<std::string_view> {
  auto format(const quellmar::logging::Excerpt& excerpt, fmt::format_context& ctx) const {
    const std::string_view head = quellmar::logging::excerpt_head(excerpt.text);
    if (head.size() == excerpt.text.size()) {
      return fmt::formatter<std::string_view>::format(head, ctx);
    }
    return fmt::format_to(ctx.out(), "{}... ({} bytes in all)", head, excerpt.text.size());
  }
};
