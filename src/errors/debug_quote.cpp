// The debug form of text.
#include "errors/debug_quote.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace quellmar {
namespace {

// The decoded code point and how many bytes of the input it took, from 1 to 4.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at the start of |text| (no
// overlong forms, no surrogates, nothing above U+10FFFF), or nothing.
std::optional<Decoded> decode_utf8(std::string_view text) {
  // Reads a byte as unsigned; |text| must not be empty, since byte(0) is read before any size
  // check.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return Decoded{lead, 1};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four; a
  // continuation byte or 0xF8 and above is no lead and gives nothing.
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
  // A sequence cut short by the end of the text is not decoded.
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    // Each continuation byte adds six bits, e.g. C3 A9: 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{code_point, length};
}

// Printable: every assigned character except controls, format characters,
// private use, surrogates, and separators other than the ASCII space.
bool is_printable(char32_t code_point) {
  // The space is a space separator, so it is let through before the category check would reject
  // it.
  if (code_point == U' ') {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

void append_debug_quote(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const std::optional<Decoded> decoded = decode_utf8(text);
    if (!decoded) {
      // A byte that starts no well-formed sequence is shown as uppercase hex (FF as \xFF) and only
      // that byte is skipped, so decoding resumes at the next one.
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (decoded->code_point) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_printable(decoded->code_point)) {
          out.append(text.substr(0, decoded->length));
        } else {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                         static_cast<std::uint32_t>(decoded->code_point));
        }
    }
    text.remove_prefix(decoded->length);
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  // Two more bytes for the quotes; escapes may still grow the string.
  out.reserve(text.size() + 2);
  append_debug_quote(out, text);
  return out;
}

}  // namespace quellmar
