/*
 * Checks excerpt against texts below, at and over MAX_LOGGED_TEXT, including multi-byte UTF-8
 * characters that straddle the cut.
 */
#include "logging/excerpt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::logging {
namespace {

TEST(ExcerptTest, CutsLongTextAtACharacterAndNamesItsSize) {
  // "one byte over" expects 4097 bytes in all, so MAX_LOGGED_TEXT is 4096 bytes.
  const std::string fits(MAX_LOGGED_TEXT, 'a');
  // "é" is two bytes: placed across the cut, it goes out whole or not at all.
  const std::string split = std::string(MAX_LOGGED_TEXT - 1, 'b') + "\xc3\xa9" + "tail";
  // The euro sign is three bytes, starting two bytes before the bound: 4094 + 3 + 4 = 4101 bytes
  // in all. Likewise, split has 4095 + 2 + 4 = 4101.
  const std::string euro = std::string(MAX_LOGGED_TEXT - 2, 'c') + "\xe2\x82\xac" + "tail";
  struct Case {
    std::string name;
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short", "plain text", "plain text"},
      {"at the bound", fits, fits},
      {"one byte over", fits + "z", fits + "... (4097 bytes in all)"},
      {"a two-byte character across the cut", split,
       std::string(MAX_LOGGED_TEXT - 1, 'b') + "... (4101 bytes in all)"},
      {"a three-byte character across the cut", euro,
       std::string(MAX_LOGGED_TEXT - 2, 'c') + "... (4101 bytes in all)"},
      {"5 MB", std::string(5'000'000, 'x'),
       std::string(MAX_LOGGED_TEXT, 'x') + "... (5000000 bytes in all)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Formatting through fmt checks what excerpt produces as a format argument, not just its
    // stored value.
    EXPECT_EQ(fmt::format("body - {}", excerpt(c.text)), "body - " + c.logged);
  }
}

}  // namespace
}  // namespace quellmar::logging
