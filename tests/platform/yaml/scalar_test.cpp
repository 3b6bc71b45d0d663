/*
 * Table tests for the scalar helpers that type YAML text: parse_unsigned and parse_float, the
 * is_null_word and has_leading_zero predicates, narrow_to_float, and check_version_directive,
 * which inspects only the first meaningful line of a text. In each row std::nullopt or a failed
 * expected marks a refused form, and SCOPED_TRACE labels failures by their input.
 */
#include "platform/yaml/scalar.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace quellmar::yaml {
namespace {

// Prefixes must be lowercase 0x, 0o or 0b, after at most one plus sign; the largest value is 2^64
// - 1, so the decimal and hex forms of UINT64_MAX pass and one more fails.
TEST(ScalarForms, UnsignedIntegers) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"120", 120},
      {"+120", 120},
      {"0x78", 120},
      {"0xFf", 255},
      {"+0x78", 120},
      {"0o170", 120},
      {"0b1111000", 120},
      {"18446744073709551615", UINT64_MAX},
      {"0xffffffffffffffff", UINT64_MAX},
      // Refused: leading zeros, signs after the first, fractions, exponents,
      // negatives, empty digit runs, 65 bits, upper-case prefixes.
      {"007", std::nullopt},
      {"00", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x", std::nullopt},
      {"0b102", std::nullopt},
      {"0o8", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0X78", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text), c.value);
  }
}

// Unlike parse_unsigned, leading zeros pass here (007 gives 7); a value that overflows to infinity
// is refused while one that underflows becomes 0.0, and infinity must be spelled .inf in one of
// three casings.
TEST(ScalarForms, Floats) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1", 1.0},
      {"0.5", 0.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"-2", -2.0},
      {"+2.5", 2.5},
      {"1e-3", 1e-3},
      {"1E+3", 1e3},
      {"007", 7.0},
      {"1e39", 1e39},
      {"1e-400", 0.0},
      {".inf", inf},
      {"+.Inf", inf},
      {"-.INF", -inf},
      // Refused: an infinite value, words, hex, a lone sign or point, a
      // mixed-case infinity, a signed not-a-number.
      {"1e400", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"nan", std::nullopt},
      {".iNf", std::nullopt},
      {"-.nan", std::nullopt},
      {"0x10", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_float(c.text), c.value);
  }
  // NaN never compares equal to itself, so these rows sit outside the table and are checked with
  // std::isnan.
  for (const std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    SCOPED_TRACE(nan);
    const auto value = parse_float(nan);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isnan(*value));
  }
}

// The empty string counts as a null word; has_leading_zero flags a zero followed by more digits,
// signed or not, but not a lone zero, a 0x prefix, or 007a.
TEST(ScalarForms, NullWordsAndLeadingZeros) {
  for (const std::string_view word : {"", "~", "null", "Null", "NULL"}) {
    EXPECT_TRUE(is_null_word(word)) << word;
  }
  for (const std::string_view word : {"nULL", "none", "~~", " "}) {
    EXPECT_FALSE(is_null_word(word)) << word;
  }
  for (const std::string_view text : {"007", "00", "-01", "+00"}) {
    EXPECT_TRUE(has_leading_zero(text)) << text;
  }
  for (const std::string_view text : {"0", "10", "0.5", "0x07", "-0", "007a"}) {
    EXPECT_FALSE(has_leading_zero(text)) << text;
  }
}

// FLT_MAX has an all-ones mantissa and float spacing at its exponent is 2^104, so FLT_MAX + 2^103
// lies exactly halfway to 2^128 and rounds to even, infinity, while FLT_MAX times (1 + 2^-30),
// about 2^98 above it, rounds back down.
TEST(ScalarForms, NarrowingToFloatRoundsToNearestAndOverflowsToInfinity) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case {
    double value;
    float expected;
  };
  const Case cases[] = {
      {0.1, 0.1F},
      {0.8, 0.8F},
      {1.0, 1.0F},
      {-0.0, -0.0F},
      {1e39, inf},
      {-1e39, -inf},
      {static_cast<double>(FLT_MAX), FLT_MAX},
      // Just above FLT_MAX but nearer to it than to the overflow point.
      {static_cast<double>(FLT_MAX) * (1 + 0x1p-30), FLT_MAX},
      {static_cast<double>(FLT_MAX) + 0x1p103, inf},
      {std::numeric_limits<double>::infinity(), inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const float narrowed = narrow_to_float(c.value);
    EXPECT_EQ(narrowed, c.expected);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own.
    EXPECT_EQ(std::signbit(narrowed), std::signbit(c.expected));
  }
  EXPECT_TRUE(std::isnan(narrow_to_float(std::numeric_limits<double>::quiet_NaN())));
}

// A text passes when its first line that is neither blank nor a comment, after any byte order
// mark, is not a %YAML directive, or is %YAML, whitespace and digits-dot-digits with an optional
// comment; a later %YAML line is not checked.
TEST(VersionDirective, OnlyTheFirstMeaningfulLineIsLookedAt) {
  struct Case {
    std::string_view text;
    bool passes;
  };
  const Case cases[] = {
      {"", true},
      {"# comment\n\n", true},
      {"%YAML 1.2\n---\na: 1\n", true},
      {"%YAML 1.1\n---\n", true},
      {"  %YAML\t1.2   \r\n---\n", true},
      {"%YAML 1.2 # a comment\n---\n", true},
      {"# header\n\n%YAML 1.2\n---\n", true},
      {"%YAML 10.25\n", true},
      {"%TAG ! tag:example.com,2000:\n---\n", true},
      {"a: 1\n%YAML junk\n", true},
      {"%YAML\n---\n", false},
      {"%YAML 1\n---\n", false},
      {"%YAML 1.\n---\n", false},
      {"%YAML 1.2 extra\n---\n", false},
      {"%YAML1.2\n---\n", false},
      {"%YAMLX 1.2\n", false},
      {"%YAML .2\n", false},
      // A leading byte order mark is no part of the first line.
      {"\xEF\xBB\xBF%YAML 1.1\n---\n", true},
      {"\xEF\xBB\xBF%YAML 1\n---\n", false},
      {"\xEF\xBB\xBF# header\n%YAML 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = check_version_directive(c.text);
    EXPECT_EQ(checked.has_value(), c.passes);
    // Every refusal in the table must carry this one message.
    if (!checked) {
      EXPECT_EQ(checked.error(), Error("invalid %YAML version directive"));
    }
  }
}

}  // namespace
}  // namespace quellmar::yaml
