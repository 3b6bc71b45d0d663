// The one number grammar of the reader. Every number, read for its value or
// skipped, is scanned here, so that both agree byte for byte on where a
// malformed number fails; they differ only in the reason for a number that
// the text cut short, and in that a skipped number's range is not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace quellmar::json::detail {

constexpr bool is_digit(int byte) noexcept {
  return byte >= '0' && byte <= '9';
}

// A number text as the grammar found it.
struct NumberScan {
  enum class Fault : std::uint8_t {
    None,       // a well-formed number
    EndOfText,  // the text ended where the number needs a digit
    Invalid,    // a byte that the number cannot have
  };
  Fault fault = Fault::None;
  // Where the scan stopped: past the number, or where it found the fault;
  // |peeked| when the byte there was looked at to find it.
  std::size_t end = 0;
  bool peeked = false;

  bool negative = false;
  bool fits = true;               // the integer digits fit 64 bits
  bool is_float = false;          // a fraction or an exponent, or digits beyond 64 bits
  bool significant = false;       // a digit that is not zero
  std::uint64_t significand = 0;  // the integer digits, when they fit
  // The power of ten of the first significant digit, before the exponent.
  std::int64_t lead_power = 0;
  bool negative_exponent = false;
  // The written exponent with its sign, while it fits 32 bits.
  std::int64_t exponent = 0;
  // Past the exponent digit at which the exponent went beyond 32 bits, or 0.
  std::size_t exponent_overflow = 0;
};

// Scans the number whose first byte ("-" or a digit) is at |index| of |text|.
// Inline: it is the inner loop of reading a value of many numbers.
[[nodiscard]] inline NumberScan scan_number(std::string_view text, std::size_t index) noexcept {
  NumberScan scan;
  const std::size_t size = text.size();
  std::size_t i = index;
  const auto digit_at = [&](std::size_t at) { return at < size && is_digit(text[at]); };
  const auto fault = [&](NumberScan::Fault kind, std::size_t at, bool peeked) {
    scan.fault = kind;
    scan.end = at;
    scan.peeked = peeked;
  };

  if (text[i] == '-') {
    scan.negative = true;
    ++i;
  }
  if (i == size) {
    fault(NumberScan::Fault::EndOfText, i, false);
    return scan;
  }
  const char lead = text[i++];
  if (lead == '0') {
    // No digit may follow a leading zero.
    if (digit_at(i)) {
      fault(NumberScan::Fault::Invalid, i, true);
      return scan;
    }
  } else if (is_digit(lead)) {
    scan.significant = true;
    std::uint64_t significand = static_cast<std::uint64_t>(lead - '0');
    std::int64_t digits = 1;
    for (; digit_at(i); ++i, ++digits) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      // Any 19 digits fit 64 bits; only from the 20th on can they overflow.
      if (digits >= 19 && scan.fits &&
          significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        scan.fits = false;
      }
      if (scan.fits) {
        significand = significand * 10 + digit;
      }
    }
    scan.significand = significand;
    scan.lead_power = digits - 1;
  } else {
    fault(NumberScan::Fault::Invalid, i, false);
    return scan;
  }

  scan.is_float = !scan.fits;
  if (i < size && text[i] == '.') {
    scan.is_float = true;
    ++i;
    if (!digit_at(i)) {
      fault(i == size ? NumberScan::Fault::EndOfText : NumberScan::Fault::Invalid, i, true);
      return scan;
    }
    for (std::int64_t place = 1; digit_at(i); ++i, ++place) {
      if (!scan.significant && text[i] != '0') {
        scan.significant = true;
        scan.lead_power = -place;
      }
    }
  }
  if (i < size && (text[i] == 'e' || text[i] == 'E')) {
    scan.is_float = true;
    ++i;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
      scan.negative_exponent = text[i] == '-';
      ++i;
    }
    if (i == size) {
      fault(NumberScan::Fault::EndOfText, i, false);
      return scan;
    }
    if (!is_digit(text[i++])) {
      fault(NumberScan::Fault::Invalid, i, false);
      return scan;
    }
    std::int64_t exponent = text[i - 1] - '0';
    for (; digit_at(i); ++i) {
      if (scan.exponent_overflow == 0) {
        exponent = exponent * 10 + (text[i] - '0');
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          scan.exponent_overflow = i + 1;
        }
      }
    }
    scan.exponent = scan.negative_exponent ? -exponent : exponent;
  }
  scan.end = i;
  return scan;
}

}  // namespace quellmar::json::detail
