// The one number grammar of the reader. Every number, read for its value or
// skipped, is scanned here, so that both agree byte for byte on where a
// malformed number fails; they differ only in the reason for a number that
// the text cut short, and in that a skipped number's range is not checked.
#pragma once

#include <cstddef>
#include <cstdint>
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
[[nodiscard]] NumberScan scan_number(std::string_view text, std::size_t index) noexcept;

}  // namespace quellmar::json::detail
