// The forms a plain scalar's text can take: null words, integers and floats.
// Both configuration readings and the value tree type scalars with these.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/yaml/error.hpp"

namespace quellmar::yaml {

// Equal when ASCII letters are compared without regard to case.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// "true" or "false" in any mix of ASCII letter case.
[[nodiscard]] std::optional<bool> parse_true_false(std::string_view text) noexcept;

// "", "~", "null", "Null" or "NULL".
[[nodiscard]] bool is_null_word(std::string_view text) noexcept;

// An optional "+", then decimal digits without a leading zero ("0" alone is
// allowed), or "0x" and hexadecimal digits of either case, "0o" and octal
// digits, or "0b" and binary digits; the value must fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept;

// A decimal number (an optional sign, digits with an optional full stop and
// further digits or a full stop and digits, an optional exponent), or ".inf",
// ".Inf", ".INF" with an optional sign, or ".nan", ".NaN", ".NAN". A decimal
// number whose 64-bit value is infinite (1e400) is not a float form.
[[nodiscard]] std::optional<double> parse_float(std::string_view text) noexcept;

// After an optional sign, a 0 followed by further digits only ("007").
[[nodiscard]] bool has_leading_zero(std::string_view text) noexcept;

// |value| narrowed to the nearest 32-bit float, keeping the sign; a finite
// value beyond the 32-bit range becomes an infinity.
[[nodiscard]] float narrow_to_float(double value) noexcept;

// Whether the first non-blank, non-comment line of |text| is a %YAML
// directive of the form "%YAML <digits>.<digits>", optionally followed by
// blanks and a comment; texts that start otherwise pass. A leading byte
// order mark is no part of the first line. The error has no position.
[[nodiscard]] std::expected<void, Error> check_version_directive(std::string_view text);

}  // namespace quellmar::yaml
