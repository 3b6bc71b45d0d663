// Scalar forms and the version directive check.
#include "platform/yaml/scalar.hpp"

#include <locale.h>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/yaml/byte_order_mark.hpp"

namespace quellmar::yaml {
namespace {

// Decides which core form a plain scalar's text takes (null word, true/false, unsigned integer in
// four bases, decimal or special float, digits with a leading zero), narrows doubles to 32-bit
// floats, and checks the first meaningful line of a text for a well-formed %YAML directive. The
// public functions build on a few digit helpers: parse_digits does the overflow-checked
// accumulation for every integer base, and count_digits measures the digit runs that the float,
// leading-zero and directive checks walk. Nothing here keeps state apart from the C locale that
// parse_decimal creates once.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

int digit_value(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // 99 is at least every base used (2, 8, 10, 16), so parse_digits rejects any non-digit through
  // its digit >= base test.
  return 99;
}

std::optional<std::uint64_t> parse_digits(std::string_view digits, unsigned base) {
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<unsigned>(digit_value(c));
    if (digit >= base) {
      return std::nullopt;
    }
    // Rejects before multiplying: in base 10, value 1844674407370955161 with digit 6 exceeds
    // (UINT64_MAX - 6) / 10 = 1844674407370955160 and fails, while digit 5 passes and gives
    // exactly UINT64_MAX.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_digit(text[i])) {
    ++i;
  }
  return i - from;
}

// A decimal number of the float form, checked before strtod sees it.
bool is_decimal_form(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  const std::size_t integer_digits = count_digits(text, i);
  i += integer_digits;
  std::size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction_digits = count_digits(text, i);
    i += fraction_digits;
  }
  // A lone sign, ".", or an exponent with no mantissa digits is no number; "1." and ".5" pass.
  if (integer_digits == 0 && fraction_digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    const std::size_t exponent_digits = count_digits(text, i);
    if (exponent_digits == 0) {
      return false;
    }
    i += exponent_digits;
  }
  // Anything left over fails, so strtod never sees texts like "0x1p3", "inf" or "1.5abc" that it
  // would otherwise accept or part-read.
  return i == text.size();
}

// strtod in the C locale, whatever the process locale is.
double parse_decimal(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminated string, and a view may not be terminated.
  const std::string terminated(text);
  return strtod_l(terminated.c_str(), nullptr, c_locale);
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::optional<bool> parse_true_false(std::string_view text) noexcept {
  if (ascii_iequals(text, "true")) {
    return true;
  }
  if (ascii_iequals(text, "false")) {
    return false;
  }
  return std::nullopt;
}

bool is_null_word(std::string_view text) noexcept {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  // A base prefix needs at least one digit after it; a bare "0x" has size 2, falls through and
  // then fails at the leading-zero test.
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
        return parse_digits(text.substr(2), 16);
      case 'o':
        return parse_digits(text.substr(2), 8);
      case 'b':
        return parse_digits(text.substr(2), 2);
      default:
        break;
    }
  }
  // Decimal digits may not start with zero unless the text is "0" alone: "07" fails, "0" gives 0.
  if (text.size() > 1 && text[0] == '0') {
    return std::nullopt;
  }
  return parse_digits(text, 10);
}

std::optional<double> parse_float(std::string_view text) noexcept {
  std::string_view unsigned_text = text;
  double sign = 1.0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1.0 : 1.0;
    unsigned_text.remove_prefix(1);
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return sign * std::numeric_limits<double>::infinity();
  }
  // Compared on the whole text, sign included, so a signed ".nan" is not a float form here.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!is_decimal_form(text)) {
    return std::nullopt;
  }
  const double value = parse_decimal(text);
  // Overflow such as "1e400" gives an infinity, which is refused so that only ".inf" spellings
  // yield infinities.
  if (std::isinf(value)) {
    return std::nullopt;
  }
  return value;
}

bool has_leading_zero(std::string_view text) noexcept {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    text.remove_prefix(1);
  }
  // "007" and "-01" count; "0", "-0" and "0.5" do not, since count_digits stops at the full stop.
  return text.size() > 1 && text[0] == '0' && count_digits(text, 0) == text.size();
}

float narrow_to_float(double value) noexcept {
  // Halfway between FLT_MAX and the next power of two: from there on, rounding
  // to nearest gives an infinity (FLT_MAX's last mantissa bit is odd).
  constexpr double overflow = static_cast<double>(FLT_MAX) + 0x1p103;
  const float sign = std::signbit(value) ? -1.0F : 1.0F;
  if (std::isnan(value)) {
    return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  }
  if (std::fabs(value) >= overflow) {
    return sign * std::numeric_limits<float>::infinity();
  }
  // Magnitudes above FLT_MAX but below the halfway point round down to FLT_MAX, keeping the sign.
  if (std::fabs(value) > static_cast<double>(FLT_MAX)) {
    return sign * FLT_MAX;
  }
  return static_cast<float>(value);
}

std::expected<void, Error> check_version_directive(std::string_view text) {
  const auto invalid = [] { return std::unexpected(Error("invalid %YAML version directive")); };
  text = without_byte_order_mark(text);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Splits on line feeds only; a trailing carriage return is trimmed next, so CRLF texts are
    // read line by line as well.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    // Only the first non-blank, non-comment line is judged: every path below it returns.
    if (!line.starts_with("%YAML")) {
      return {};
    }
    std::size_t i = 5;
    const std::size_t blanks = [&] {
      const std::size_t from = i;
      while (i < line.size() && is_blank(line[i])) {
        ++i;
      }
      return i - from;
    }();
    // "%YAML1.2" and "%YAMLX" fail here, since at least one blank must follow the five letters.
    if (blanks == 0) {
      return invalid();
    }
    const std::size_t major = count_digits(line, i);
    i += major;
    if (major == 0 || i >= line.size() || line[i] != '.') {
      return invalid();
    }
    ++i;
    const std::size_t minor = count_digits(line, i);
    i += minor;
    if (minor == 0) {
      return invalid();
    }
    while (i < line.size() && is_blank(line[i])) {
      ++i;
    }
    // "%YAML 1.2" and "%YAML 1.2 # note" pass; "%YAML 1.2 x" and "%YAML 1.2.3" fail.
    if (i == line.size() || line[i] == '#') {
      return {};
    }
    return invalid();
  }
  return {};
}

}  // namespace quellmar::yaml
