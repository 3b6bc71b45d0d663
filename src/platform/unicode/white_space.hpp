// The Unicode White_Space property over UTF-8 text.
#pragma once

#include <string_view>

namespace quellmar::unicode {

// Whether |code_point| has the White_Space property (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
[[nodiscard]] bool is_white_space(char32_t code_point) noexcept;

// |text| without its leading and trailing White_Space characters; a slice of
// |text|. An ill-formed byte sequence is never trimmed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace quellmar::unicode
