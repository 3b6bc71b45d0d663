// The debug form of text.
#include "platform/text/debug_quote.hpp"

#include "platform/text/detail/utf8.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace quellmar {
namespace {

// Printable: every assigned character except controls, format characters,
// private use, surrogates, and separators other than the ASCII space.
bool is_printable(char32_t code_point) {
  // The ASCII space is let through before the switch, because as a U_SPACE_SEPARATOR it would
  // otherwise be rejected with the other space separators.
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

// Each pass of the loop consumes either one ill-formed byte or one whole well-formed sequence, so
// the loop always advances and ends when the text is used up.
void append_debug_quote(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const std::optional<detail::DecodedCodePoint> decoded = detail::decode_utf8(text);
    if (!decoded) {
      // An ill-formed byte is escaped on its own and decoding restarts at the next byte: in
      // "\xC3(" the lead byte has no continuation, so the output is \xC3 followed by a plain "(".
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
          // A printable character is copied as its own bytes, which decode_utf8 has already found
          // well-formed.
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
  // Room for the text and both quotes; each escape makes the result longer than this.
  out.reserve(text.size() + 2);
  append_debug_quote(out, text);
  return out;
}

}  // namespace quellmar
