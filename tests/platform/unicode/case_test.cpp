/*
 * Checks to_lower and to_upper with full case mappings, where one character can become several and
 * the byte length can change, along with context-dependent final sigma and bytes that are not
 * well-formed UTF-8, which must pass through unchanged; each table row is traced by name so a
 * failure shows which row broke.
 */
#include "platform/unicode/case.hpp"

#include <gtest/gtest.h>

namespace quellmar::unicode {
namespace {

// One table row: a label for failure output, the text to map, and the exact bytes the mapping must
// return.
struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view expected;
};

TEST(ToLower, FullMappingsAndFinalSigma) {
  const Case cases[] = {
      {"ASCII", "Hello WORLD 42", "hello world 42"},
      {"empty", "", ""},
      {"A grave", "\xc3\x80", "\xc3\xa0"},
      // Capital I with dot above: two bytes become three.
      {"I with dot above", "\xc4\xb0", "i\xcc\x87"},
      {"final sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},
      {"final sigma before punctuation", "\xce\x9f\xce\xa3.", "\xce\xbf\xcf\x82."},
      {"lone sigma", "\xce\xa3", "\xcf\x83"},
      {"sigma inside a word", "\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},
      // No Turkish or Lithuanian tailoring in the root locale.
      {"plain I", "I", "i"},
      {"no mapping", "\xe4\xb8\xad 1 _", "\xe4\xb8\xad 1 _"},
      {"ill-formed bytes kept",
       "A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.input), c.expected);
  }
}

TEST(ToUpper, FullMappings) {
  const Case cases[] = {
      {"ASCII", "simple_code", "SIMPLE_CODE"},
      {"long s", "\xc5\xbfhell", "SHELL"},
      {"dotless i",
       "rev\xc4\xb1"
       "ew",
       "REVIEW"},
      {"sharp s",
       "stra\xc3\x9f"
       "e",
       "STRASSE"},
      {"ligature", "\xef\xac\x81", "FI"},
      {"already upper", "META", "META"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_upper(c.input), c.expected);
  }
}

TEST(CaseMapping, LongTextsKeepEveryByte) {
  // A text longer than any fixed buffer, growing as it is lowercased.
  std::string input;
  std::string expected;
  // Each pass adds 3 bytes of input and 4 of expected output, so 10000 passes give 30000 bytes in
  // and 40000 out.
  for (int i = 0; i < 10000; ++i) {
    input +=
        "\xc4\xb0"
        "A";
    expected +=
        "i\xcc\x87"
        "a";
  }
  EXPECT_EQ(to_lower(input), expected);
}

}  // namespace
}  // namespace quellmar::unicode
