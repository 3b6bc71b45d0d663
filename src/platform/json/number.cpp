// The number grammar.
#include "platform/json/number.hpp"

#include <limits>

namespace quellmar::json::detail {

// Reads the grammar without moving any reader, so the caller decides what to report from |end| and
// |fault|. The byte at |index| must exist, since it is read before any bound check.
NumberScan scan_number(std::string_view text, std::size_t index) noexcept {
  NumberScan scan;
  const std::size_t size = text.size();
  std::size_t i = index;
  const auto digit_at = [&](std::size_t at) { return at < size && is_digit(text[at]); };
  // A fault returns the partly filled scan, so fields set before it, such as |negative|, keep
  // their values.
  const auto fail = [&](NumberScan::Fault fault, std::size_t at, bool peeked) {
    scan.fault = fault;
    scan.end = at;
    scan.peeked = peeked;
    return scan;
  };

  if (text[i] == '-') {
    scan.negative = true;
    ++i;
  }
  if (i == size) {
    return fail(NumberScan::Fault::EndOfText, i, false);
  }
  const char lead = text[i++];
  if (lead == '0') {
    // No digit may follow a leading zero.
    if (digit_at(i)) {
      return fail(NumberScan::Fault::Invalid, i, true);
    }
  } else if (is_digit(lead)) {
    scan.significant = true;
    std::uint64_t significand = static_cast<std::uint64_t>(lead - '0');
    std::int64_t digits = 1;
    // The digit that would carry past 18446744073709551615 clears |fits|. For example, ...615
    // still fits but ...616 does not, because 1844674407370955161 > (max - 6) / 10. Later digits
    // are consumed but no longer added.
    for (; digit_at(i); ++i, ++digits) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      if (scan.fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        scan.fits = false;
      }
      if (scan.fits) {
        significand = significand * 10 + digit;
      }
    }
    scan.significand = significand;
    scan.lead_power = digits - 1;
  } else {
    return fail(NumberScan::Fault::Invalid, i, false);
  }

  scan.is_float = !scan.fits;
  if (i < size && text[i] == '.') {
    scan.is_float = true;
    ++i;
    if (!digit_at(i)) {
      return fail(i == size ? NumberScan::Fault::EndOfText : NumberScan::Fault::Invalid, i, true);
    }
    // For a fraction the first non-zero place gives the power, so in 0.005 lead_power is -3. A
    // non-zero integer digit has already set it, and that value is kept.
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
      return fail(NumberScan::Fault::EndOfText, i, false);
    }
    if (!is_digit(text[i++])) {
      return fail(NumberScan::Fault::Invalid, i, false);
    }
    std::int64_t exponent = text[i - 1] - '0';
    // Once the value passes INT32_MAX, accumulation stops and |exponent_overflow| keeps the index
    // just past that digit. The remaining digits are only skipped, so |exponent| holds the first
    // value above the limit.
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
