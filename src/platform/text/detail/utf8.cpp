// Strict UTF-8 decoding, checking and encoding.
#include "platform/text/detail/utf8.hpp"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quellmar::detail {

// Precondition: |text| is not empty, since byte(0) is read without a check.
std::optional<DecodedCodePoint> decode_utf8(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return DecodedCodePoint{lead, 1};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  // The lead's high bits give the length and its low bits the first payload bits. |minimum| is the
  // smallest value that needs this length, so that overlong forms can be rejected. A continuation
  // byte (10xxxxxx) or a lead of 0xF8 and above falls through to the else.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is ill-formed, not decoded short.
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // C0 80 decodes to 0, which is below the two-byte minimum of 0x80, so it is an overlong form and
  // is rejected.
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return DecodedCodePoint{code_point, length};
}

// The same rules as decode_utf8, checked without decoding: the text of a
// JSON string is checked here, so runs of ASCII go 16 bytes at a time.
bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
#if defined(__SSE2__)
    // Runs of ASCII, 16 bytes at a time.
    while (i + 16 <= size &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i))) == 0) {
      // movemask is zero only when none of the 16 bytes has its top bit set, that is, when all of
      // them are ASCII.
      i += 16;
    }
    if (i == size) {
      break;
    }
#endif
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // The lead ranges exclude C0 and C1, which can only begin overlong two-byte forms, and F5 and
    // above, which would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The second byte's range does the work of decode_utf8's minimum and surrogate checks. After
      // E0 it must be at least A0, or the form is overlong. After ED it must be at most 9F, or the
      // value is a surrogate.
      if (lead == 0xE0) {
        low = 0xA0;
      } else if (lead == 0xED) {
        high = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // After F0 the second byte must be at least 90, or the value is below U+10000. After F4 it
      // must be at most 8F, or the value is above U+10FFFF.
      if (lead == 0xF0) {
        low = 0x90;
      } else if (lead == 0xF4) {
        high = 0x8F;
      }
    } else {
      return false;
    }
    // Testing size - i rather than i + length cannot overflow. The short-circuit means bytes[i +
    // 1] is read only once it is known to be in range.
    if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
      return false;
    }
    // The third and fourth bytes need only be continuation bytes, since the second byte has
    // already settled the range.
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// The length is chosen by threshold; for example, U+00E9 is below 0x800 and so takes two bytes.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    // For 0xE9: 0xE9 >> 6 = 3 gives C3, and 0xE9 & 0x3F = 0x29 gives A9.
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace quellmar::detail
