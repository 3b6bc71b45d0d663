// White_Space from ICU's character properties.
#include "platform/unicode/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quellmar::unicode {

bool is_white_space(char32_t code_point) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

// The front is scanned forward and the back backward, one code point at a time. Each scan stops at
// the first code point that is not White_Space or is ill-formed, and the slice between the two
// stops is returned.
std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());

  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT sets c negative for an ill-formed sequence, and stopping there keeps those bytes in
    // the result.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      break;
    }
    start = next;
  }

  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c = 0;
    // |start| is the lower bound for U8_PREV, so the backward scan never reaches what the front
    // scan trimmed. An all-space text ends with end == start and gives an empty slice.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      break;
    }
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace quellmar::unicode
