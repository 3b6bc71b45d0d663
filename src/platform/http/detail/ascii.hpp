// ASCII text helpers of the HTTP client and server: protocol tokens (field
// names, methods, codings, charset labels) compare without regard to ASCII
// case, field values lose the blanks around them, and no field may hold a
// line's end.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quellmar::http::detail {

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a,
                                                        std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// |text| without the blanks (SP and HTAB) at either end, as a field value is
// read (RFC 9110 section 5.5).
[[nodiscard]] constexpr std::string_view trim_blanks(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of the hexadecimal digit |c| (either case), or -1: chunk sizes,
// percent-encoded bytes.
[[nodiscard]] constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = ascii_lower(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// Whether |text| holds a byte that would end a field's line early or smuggle
// in another: CR, LF or NUL. A byte test a byte, where find_first_of would
// call memchr for each byte of a field on every reply.
[[nodiscard]] constexpr bool holds_line_breaker(std::string_view text) noexcept {
  return std::ranges::any_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

[[nodiscard]] inline std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), ascii_lower);
  return lowered;
}

}  // namespace quellmar::http::detail
