// UTF-8, strictly: no overlong forms, no surrogates, nothing above U+10FFFF.
// Decoding one code point at a time, checking a whole text, and encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::detail {

struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;  // bytes
};

// The well-formed sequence at the start of |text| (not empty), or none.
[[nodiscard]] std::optional<DecodedCodePoint> decode_utf8(std::string_view text) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of |code_point| (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quellmar::detail
