// Unicode case conversion of UTF-8 text: the default full mappings of the
// Unicode Standard, root locale (no language tailoring).
#pragma once

#include <string>
#include <string_view>

namespace quellmar::unicode {

// Full lowercase mappings, so one character may become several (U+0130 gives
// "i" and U+0307); a capital sigma at the end of a word becomes final sigma.
// Bytes that are not well-formed UTF-8 are copied unchanged.
[[nodiscard]] std::string to_lower(std::string_view text);

// Full uppercase mappings: U+00DF gives "SS", U+017F gives "S", U+0131 "I".
[[nodiscard]] std::string to_upper(std::string_view text);

}  // namespace quellmar::unicode
