// The UTF-8 byte order mark that may open a YAML text.
#pragma once

#include <string_view>

namespace quellmar::yaml {

inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// |text| without the byte order mark it starts with, if any. A leading mark
// belongs to no line: the text reads as without it, and columns count from
// after it. A mark anywhere else is text like any other character.
[[nodiscard]] constexpr std::string_view without_byte_order_mark(std::string_view text) noexcept {
  if (text.starts_with(BYTE_ORDER_MARK)) {
    text.remove_prefix(BYTE_ORDER_MARK.size());
  }
  return text;
}

}  // namespace quellmar::yaml
