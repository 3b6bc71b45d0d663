// Decoding UTF-8 one code point at a time, strictly: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quellmar::detail {

struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;  // bytes
};

// The well-formed sequence at the start of |text| (not empty), or none.
[[nodiscard]] std::optional<DecodedCodePoint> decode_utf8(std::string_view text) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace quellmar::detail
