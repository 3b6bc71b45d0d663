// The scalars: strings with their escapes, literals and numbers, read for
// their value or read through, and the typed values built on them. A string
// or a number is scanned the same way whether it is kept or skipped.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/json/number.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/text/detail/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quellmar::json {

using detail::is_digit;

namespace {

// What a surrogate escape that is not half of a pair stands for.
constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

int hex_value(int byte) noexcept {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return -1;
}

// The trailing surrogate that |rest| begins with as a whole "\uXXXX" escape.
std::optional<std::uint32_t> trailing_surrogate_escape(std::string_view rest) noexcept {
  if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u') {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char digit : rest.substr(2, 4)) {
    const int v = hex_value(static_cast<unsigned char>(digit));
    if (v < 0) {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint32_t>(v);
  }
  if (value < 0xDC00 || value > 0xDFFF) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string describe(const Number& number) {
  switch (number.form) {
    case Number::Form::Unsigned:
      return fmt::format("integer `{}`", number.u);
    case Number::Form::Signed:
      return fmt::format("integer `{}`", number.i);
    case Number::Form::Float:
      break;
  }
  std::string text = "floating point `";
  write_f64(text, number.f);
  text.push_back('`');
  return text;
}

// Only control characters (U+0000..U+001F, U+007F..U+009F) are escaped, with
// the quote and the backslash; every other character, a no-break space or a
// line separator too, is shown as it is. |text| is well-formed UTF-8.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(out.size() + text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // U+0080..U+009F are the two bytes C2 80..C2 9F.
    const bool c1_control =
        byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1_control) {
      const unsigned code_point = c1_control ? static_cast<unsigned char>(text[++i]) : byte;
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
      continue;
    }
    out.push_back(static_cast<char>(byte));
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------
// Strings

// Moves the cursor to the next quote, backslash or control byte (or the end),
// noting whether a byte above 0x7F went by.
void Reader::skip_string_body_fast() noexcept {
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = index_;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= size) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // byte <= 0x1F (unsigned) exactly when max(byte, 0x1F) == 0x1F.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(block, control_max), control_max));
    const int stop_mask = _mm_movemask_epi8(stop);
    const int high_mask = _mm_movemask_epi8(block);
    if (stop_mask != 0) {
      const int at = __builtin_ctz(static_cast<unsigned>(stop_mask));
      if ((high_mask & ((1 << at) - 1)) != 0) {
        saw_non_ascii_ = true;
      }
      index_ = i + static_cast<std::size_t>(at);
      return;
    }
    if (high_mask != 0) {
      saw_non_ascii_ = true;
    }
    i += 16;
  }
#endif
  for (; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte == '"' || byte == '\\' || byte < 0x20) {
      break;
    }
    if (byte >= 0x80) {
      saw_non_ascii_ = true;
    }
  }
  index_ = i;
}

bool Reader::read_string(std::string_view& out) {
  scratch_.clear();
  return read_string_into(scratch_, out);
}

// |buffer| takes the decoded text when the string holds escapes; otherwise
// |out| views the input itself.
bool Reader::read_string_into(std::string& buffer, std::string_view& out) {
  return scan_string<true>(&buffer, &out);
}

// Strings of skipped values are checked for their escapes and control bytes,
// not for UTF-8 or surrogate pairs.
bool Reader::skip_string() {
  return scan_string<false>(nullptr, nullptr);
}

// With |Keep|, |buffer| takes the decoded text when the string holds escapes,
// and |out| views it, or else the input itself; the text must be UTF-8.
template <bool Keep>
bool Reader::scan_string(std::string* buffer, std::string_view* out) {
  if constexpr (Keep) {
    decoded_ = buffer;
  }
  advance();  // the opening quote
  saw_non_ascii_ = false;
  bool copied = false;
  std::size_t start = index_;
  for (;;) {
    skip_string_body_fast();
    if (index_ == text_.size()) {
      return fail(SyntaxError::EofWhileParsingString);
    }
    const char byte = text_[index_];
    if (byte == '"') {
      if constexpr (Keep) {
        if (copied) {
          buffer->append(text_.substr(start, index_ - start));
          *out = *buffer;
        } else {
          *out = text_.substr(start, index_ - start);
        }
      }
      advance();
      if constexpr (Keep) {
        if (saw_non_ascii_ && !::quellmar::detail::is_valid_utf8(*out)) {
          return fail(SyntaxError::InvalidUnicodeCodePoint);
        }
      }
      return true;
    }
    if (byte == '\\') {
      if constexpr (Keep) {
        buffer->append(text_.substr(start, index_ - start));
        copied = true;
      }
      advance();
      if (!scan_escape<Keep>()) {
        return false;
      }
      start = index_;
      continue;
    }
    // A skipped string's control byte stands after the bytes consumed, a
    // kept one's among them, as they always have.
    if constexpr (Keep) {
      advance();
    }
    return fail(SyntaxError::ControlCharacterInString);
  }
}

// After a backslash: one escape, decoded into the string with |Decode|.
template <bool Decode>
bool Reader::scan_escape() {
  if (index_ == text_.size()) {
    return fail(SyntaxError::EofWhileParsingString);
  }
  const char escape = text_[index_++];
  char decoded = escape;
  switch (escape) {
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      if constexpr (Decode) {
        return read_unicode_escape();
      } else {
        std::uint32_t ignored = 0;
        return read_hex_escape(ignored);
      }
    default:
      return fail(SyntaxError::InvalidEscape);
  }
  if constexpr (Decode) {
    decoded_->push_back(decoded);
  }
  return true;
}

bool Reader::read_hex_escape(std::uint32_t& out) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(SyntaxError::EofWhileParsingString);
  }
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (digit < 0) {
      return fail(SyntaxError::InvalidEscape);
    }
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  out = value;
  return true;
}

// After "\u": one code point, or a surrogate pair of two escapes. A surrogate
// that is not half of a pair reads as U+FFFD, and what follows it is read on
// its own: JavaScript clients cut long texts by UTF-16 unit and write the half
// of a cut pair as a lone escape, which the JSON grammar allows.
bool Reader::read_unicode_escape() {
  std::uint32_t first = 0;
  if (!read_hex_escape(first)) {
    return false;
  }
  if (first < 0xD800 || first > 0xDFFF) {
    ::quellmar::detail::append_utf8(*decoded_, first);
    return true;
  }
  if (first <= 0xDBFF) {
    if (const auto second = trailing_surrogate_escape(text_.substr(index_))) {
      index_ += 6;
      ::quellmar::detail::append_utf8(*decoded_,
                                      0x10000 + ((first - 0xD800) << 10) + (*second - 0xDC00));
      return true;
    }
  }
  ::quellmar::detail::append_utf8(*decoded_, REPLACEMENT_CHARACTER);
  return true;
}

// ---------------------------------------------------------------------------
// Literals and numbers

bool Reader::read_keyword(int first) {
  advance();
  return read_literal(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

bool Reader::read_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ == text_.size()) {
      return fail(SyntaxError::EofWhileParsingValue);
    }
    if (text_[index_++] != expected) {
      return fail(SyntaxError::ExpectedSomeIdent);
    }
  }
  return true;
}

// A malformed number: the reason for one that the text cut short is
// |end_of_text|, any other is "invalid number".
bool Reader::fail_number(const detail::NumberScan& scan, SyntaxError end_of_text) {
  index_ = scan.end;
  const SyntaxError reason =
      scan.fault == detail::NumberScan::Fault::EndOfText ? end_of_text : SyntaxError::InvalidNumber;
  return scan.peeked ? fail_peeked(reason) : fail(reason);
}

bool Reader::read_number(Number& out) {
  const detail::NumberScan scan = detail::scan_number(text_, index_);
  if (scan.fault != detail::NumberScan::Fault::None) {
    return fail_number(scan, SyntaxError::EofWhileParsingValue);
  }
  const double zero = scan.negative ? -0.0 : 0.0;
  if (scan.exponent_overflow != 0) {
    // An exponent beyond 32 bits: infinite unless the value is zero or the
    // exponent negative, which give zero.
    if (scan.significant && !scan.negative_exponent) {
      index_ = scan.exponent_overflow;
      return fail(SyntaxError::NumberOutOfRange);
    }
    index_ = scan.end;
    out.form = Number::Form::Float;
    out.f = zero;
    return true;
  }
  const std::size_t start = index_;
  index_ = scan.end;

  if (!scan.is_float) {
    if (!scan.negative) {
      out.form = Number::Form::Unsigned;
      out.u = scan.significand;
      return true;
    }
    // -0 and negatives below the signed range are floats.
    if (scan.significand != 0 && scan.significand <= (std::uint64_t{1} << 63)) {
      out.form = Number::Form::Signed;
      out.i = static_cast<std::int64_t>(0 - scan.significand);
      return true;
    }
  }

  const std::string_view number = text_.substr(start, index_ - start);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range when the first significant digit stands above the
    // point once the exponent is applied; below it, the value is zero.
    if (scan.significant && scan.lead_power + scan.exponent > 0) {
      return fail(SyntaxError::NumberOutOfRange);
    }
    value = zero;
  } else if (std::isinf(value)) {
    return fail(SyntaxError::NumberOutOfRange);
  }
  out.form = Number::Form::Float;
  out.f = value;
  return true;
}

// Numbers of skipped values are checked for their form only.
bool Reader::skip_number() {
  const detail::NumberScan scan = detail::scan_number(text_, index_);
  if (scan.fault != detail::NumberScan::Fault::None) {
    return fail_number(scan, SyntaxError::InvalidNumber);
  }
  index_ = scan.end;
  return true;
}

// ---------------------------------------------------------------------------
// Typed values

bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  const int next = peek();
  switch (next) {
    case 'n':
    case 't':
    case 'f':
      if (!read_keyword(next)) {
        return false;
      }
      found = next == 'n' ? "null" : next == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      std::string_view text;
      if (!read_string(text)) {
        return false;
      }
      found = describe_string(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (next == '-' || is_digit(next)) {
        Number number;
        if (!read_number(number)) {
          return false;
        }
        found = describe(number);
        break;
      }
      return fail_peeked(SyntaxError::ExpectedSomeValue);
  }
  return fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::read_text(std::string& out) {
  const int next = peek_token();
  if (next == END) {
    return fail_peeked(SyntaxError::EofWhileParsingValue);
  }
  if (next != '"') {
    return fail_invalid_type("a string");
  }
  // Decoded straight into |out| when the string holds escapes.
  out.clear();
  std::string_view text;
  if (!read_string_into(out, text)) {
    return false;
  }
  if (text.data() != out.data()) {
    out.assign(text);
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  const int next = peek_token();
  if (next == 't' || next == 'f') {
    out = next == 't';
    return read_keyword(next);
  }
  if (next == END) {
    return fail_peeked(SyntaxError::EofWhileParsingValue);
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_number_token(std::string_view expected, Number& out) {
  const int next = peek_token();
  if (next == END) {
    return fail_peeked(SyntaxError::EofWhileParsingValue);
  }
  if (next != '-' && !is_digit(next)) {
    return fail_invalid_type(expected);
  }
  return read_number(out);
}

// Integers only, from 0 to |max|: a float is of the wrong type even when its
// value is whole, a negative integer or one above |max| of the wrong value.
bool Reader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  Number number;
  if (!read_number_token(expected, number)) {
    return false;
  }
  if (number.form == Number::Form::Float) {
    return fail_data(fmt::format("invalid type: {}, expected {}", describe(number), expected));
  }
  if (number.form == Number::Form::Signed || number.u > max) {
    return fail_data(fmt::format("invalid value: {}, expected {}", describe(number), expected));
  }
  out = number.u;
  return true;
}

bool Reader::read_u32(std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32", value)) {
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool Reader::read_u64(std::uint64_t& out) {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool Reader::read_f32(float& out) {
  Number number;
  if (!read_number_token("f32", number)) {
    return false;
  }
  // Integers go to the nearest float directly, floats from their 64-bit
  // value; beyond the float range they become infinities.
  switch (number.form) {
    case Number::Form::Unsigned:
      out = static_cast<float>(number.u);
      break;
    case Number::Form::Signed:
      out = static_cast<float>(number.i);
      break;
    case Number::Form::Float:
      out = static_cast<float>(number.f);
      break;
  }
  return true;
}

bool Reader::read_null(bool& was_null) {
  was_null = peek_token() == 'n';
  return !was_null || read_keyword('n');
}

}  // namespace quellmar::json
