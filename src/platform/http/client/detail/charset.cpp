// Charset decoding on ICU converters.
#include "platform/http/client/detail/charset.hpp"

#include <array>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

// A quoted-string's content, backslash escapes resolved; |text| starts at
// the opening quote. An unterminated string runs to the end.
std::string unquote(std::string_view text) {
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      break;
    }
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    }
    value.push_back(text[i]);
  }
  return value;
}

// The end of the parameter that starts at |from|: the next ';' outside quotes.
std::size_t parameter_end(std::string_view text, std::size_t from) {
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == ';') {
      return i;
    }
  }
  return text.size();
}

struct Bom {
  std::string_view bytes;
  const char* charset;
};
constexpr std::array<Bom, 3> BOMS = {{
    {"\xEF\xBB\xBF", "UTF-8"},
    {"\xFF\xFE", "UTF-16LE"},
    {"\xFE\xFF", "UTF-16BE"},
}};

// Labels that the web's encoding rules read differently from their literal
// meaning: servers that name ISO-8859-1 or US-ASCII send windows-1252 in
// practice, and "utf-16" without a byte-order mark means little-endian.
struct LabelAlias {
  std::string_view label;
  const char* charset;
};
constexpr std::array<LabelAlias, 20> LABEL_ALIASES = {{
    {"ansi_x3.4-1968", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"},
    {"csisolatin1", "windows-1252"},
    {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"iso-ir-100", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"csunicode", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
}};

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Every malformed or unmapped input becomes one U+FFFD; ICU's own
// substitution would give U+001A for bytes a single-byte code page leaves
// unmapped.
void substitute_replacement_character(const void* /*context*/, UConverterToUnicodeArgs* args,
                                      const char* /*units*/, int32_t /*length*/,
                                      UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) {
    return;
  }
  static constexpr UChar REPLACEMENT = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &REPLACEMENT, 1, 0, status);
}

Converter open_converter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status) || !converter) {
    return nullptr;
  }
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr,
                      &status);
  return U_FAILURE(status) ? nullptr : std::move(converter);
}

Converter converter_for(std::optional<std::string_view> charset) {
  if (charset) {
    const std::string label(trim_blanks(*charset));
    for (const LabelAlias& alias : LABEL_ALIASES) {
      if (equals_ignoring_ascii_case(label, alias.label)) {
        return open_converter(alias.charset);
      }
    }
    if (!label.empty()) {
      if (Converter converter = open_converter(label.c_str())) {
        return converter;
      }
    }
  }
  return open_converter("UTF-8");
}

// The whole of |bytes| through |source| into UTF-8, in pieces of any size.
std::string convert_to_utf8(UConverter& source, std::string_view bytes) {
  const Converter utf8 = open_converter("UTF-8");
  if (!utf8) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size());
  std::array<UChar, 1024> pivot{};
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  const char* input = bytes.data();
  const char* const input_end = input + bytes.size();
  std::array<char, 4096> piece{};
  bool reset = true;
  for (;;) {
    char* output = piece.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_convertEx(utf8.get(), &source, &output, piece.data() + piece.size(), &input, input_end,
                   pivot.data(), &pivot_source, &pivot_target, pivot.data() + pivot.size(), reset,
                   /*flush=*/true, &status);
    reset = false;
    out.append(piece.data(), static_cast<std::size_t>(output - piece.data()));
    if (status != U_BUFFER_OVERFLOW_ERROR) {
      return out;
    }
  }
}

}  // namespace

std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t at = parameter_end(content_type, 0);  // past the media type
  while (at < content_type.size()) {
    const std::size_t end = parameter_end(content_type, at + 1);
    const std::string_view parameter = trim_blanks(content_type.substr(at + 1, end - at - 1));
    at = end;
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !equals_ignoring_ascii_case(trim_blanks(parameter.substr(0, equals)), "charset")) {
      continue;
    }
    const std::string_view value = trim_blanks(parameter.substr(equals + 1));
    if (value.starts_with('"')) {
      return unquote(value);
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::optional<std::string_view> charset) {
  Converter converter;
  for (const Bom& bom : BOMS) {
    if (bytes.starts_with(bom.bytes)) {
      bytes.remove_prefix(bom.bytes.size());
      converter = open_converter(bom.charset);
      break;
    }
  }
  if (!converter) {
    converter = converter_for(charset);
  }
  if (!converter) {
    return std::string(bytes);
  }
  return convert_to_utf8(*converter, bytes);
}

}  // namespace quellmar::http::detail
