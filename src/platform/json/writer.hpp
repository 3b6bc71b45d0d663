// The compact JSON writer: strings, numbers and the generic value.
//
// Every JSON text the system sends or answers with is written through these
// functions, so their forms are the system's wire forms: no blanks, the
// standard escapes, floats in their shortest round-trip digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace quellmar::json {

// Appends |text| as a JSON string: quote, backslash, \b \f \n \r \t escaped,
// every other byte below 0x20 as \u00xx (lower-case hex), all else unchanged.
void write_string(std::string& out, std::string_view text);

// Appends a 32-bit float: null when not finite, 0.0 / -0.0 for zeros, the
// shortest round-trip digits in plain form for decimal exponents -6..12
// (whole values end in ".0"), else the exponent form (1e-7, 1e+13).
void write_f32(std::string& out, float value);

// As write_f32 for a 64-bit float, with the plain form for exponents -5..15.
void write_f64(std::string& out, double value);

void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);

// Appends |value| compactly: objects with their keys in ascending byte order,
// numbers in the form they hold.
void write(std::string& out, const Value& value);
void write(std::string& out, ValueRef value);

// The compact JSON text of |value|.
[[nodiscard]] std::string to_string(const Value& value);

}  // namespace quellmar::json
