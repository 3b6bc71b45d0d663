#include "platform/text/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellmar {
namespace {

TEST(DebugQuote, EscapesEveryCharacterThatNeedsIt) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Users\me)", R"("C:\\Users\\me")"},
      {"a\tb", R"("a\tb")"},
      {"a\rb", R"("a\rb")"},
      {"a\nb", R"("a\nb")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      // Other control characters take the code-point form, lower-case hex.
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      // A single quote is printable and stays as it is.
      {"it's", R"("it's")"},
      // Printable non-ASCII text stays as UTF-8.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // C1 controls, a no-break space, a format character and a line separator.
      {"\xc2\x85", R"("\u{85}")"},
      {"\xc2\xa0", R"("\u{a0}")"},
      {"\xe2\x80\x8b", R"("\u{200b}")"},
      {"\xe2\x80\xa8", R"("\u{2028}")"},
      // Bytes that are not UTF-8, and an encoded surrogate.
      {"a\xffz", R"("a\xFFz")"},
      {"\xed\xa0\x80", R"("\xED\xA0\x80")"},
      {"\xc3", R"("\xC3")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_quote(c.text), c.expected);
  }
}

TEST(DebugQuote, AppendsToWhatIsThere) {
  std::string out = "Validation(";
  append_debug_quote(out, "x\"y");
  EXPECT_EQ(out, R"(Validation("x\"y")");
}

}  // namespace
}  // namespace quellmar
