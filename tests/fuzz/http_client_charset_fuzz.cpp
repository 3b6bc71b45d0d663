// Fuzzes the reading of an upstream's content type and the decoding of its
// body by the charset it names: the charset parameter is found or not, and
// the decoded text is always well-formed UTF-8, whatever the bytes and the
// label.
//
// The input is a content-type value, a NUL, then the body's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/http/client/detail/charset.hpp"

namespace {

using quellmar::fuzz::check;

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
      code = byte & 0x1fU;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
      code = byte & 0x0fU;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
      code = byte & 0x07U;
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    for (std::size_t j = 1; j < length; ++j) {
      const auto next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xc0U) != 0x80U) {
        return false;
      }
      code = code << 6 | (next & 0x3fU);
    }
    const std::uint32_t least = length == 2 ? 0x80 : (length == 3 ? 0x800 : 0x10000);
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quellmar::fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view content_type = input.substr(0, split);
  const std::string_view body =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::optional<std::string> charset =
      quellmar::http::detail::charset_parameter(content_type);
  if (charset) {
    check(charset->size() <= content_type.size(), "a charset longer than its header");
  }
  const std::string text = quellmar::http::detail::decode_text(body, charset);
  check(is_utf8(text), "the decoded text is not UTF-8");
  // Every byte becomes at most one character, of at most four bytes.
  check(text.size() <= 4 * body.size() + 3, "the text grew beyond its bytes");
  return 0;
}
