/*
 * Checks truncate_lines against a table of texts and limits. A text with more lines than the limit
 * comes back as a one-line notice naming both counts, followed by its first lines, each ended by a
 * line feed. Any other text comes back unchanged.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/compression.hpp"

namespace quellmar::pipeline {
namespace {

// "line 1\n" ... "line n\n".
std::string numbered_lines(int count, std::string_view line_end = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i);
    text += line_end;
  }
  return text;
}

TEST(TruncateLines, CutsOnlyTextsLongerThanTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t limit;
    std::string expected;
  };
  // The table fixes how lines are counted: a final line feed opens no new line, an unterminated
  // tail is a line, and only a CR directly before LF ends a line, so "a\r\r\nb" has two lines.
  const Case cases[] = {
      {"21 lines at limit 20", numbered_lines(21), 20,
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
      {"exactly the limit stays", numbered_lines(20), 20, numbered_lines(20)},
      {"unterminated last line counts", "a\nb\nc", 2,
       "[Output truncated: 3 lines -> showing first 2]\na\nb\n"},
      {"final line feed starts no line", "a\nb\n", 2, "a\nb\n"},
      {"only line feeds are empty lines", "\n\n\n", 2,
       "[Output truncated: 3 lines -> showing first 2]\n\n\n"},
      {"CRLF kept when not cut", "a\r\nb\r\n", 2, "a\r\nb\r\n"},
      {"CRLF becomes LF when cut", numbered_lines(21, "\r\n"), 20,
       "[Output truncated: 21 lines -> showing first 20]\n" + numbered_lines(20)},
      {"lone CR belongs to its line", "a\rb\nc", 1,
       "[Output truncated: 2 lines -> showing first 1]\na\rb\n"},
      {"only the CR before LF is a line end", "a\r\r\nb", 1,
       "[Output truncated: 2 lines -> showing first 1]\na\r\n"},
      {"limit 0 leaves the notice alone", "one line", 0,
       "[Output truncated: 1 lines -> showing first 0]\n"},
      {"empty text has no lines", "", 0, ""},
      {"huge limit", numbered_lines(3), UINT64_MAX, numbered_lines(3)},
  };
  // SCOPED_TRACE tags any failure with the case's name, so one loop can stand for a dozen separate
  // tests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_lines(c.text, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace quellmar::pipeline
