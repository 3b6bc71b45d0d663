#include "platform/unicode/white_space.hpp"

#include <gtest/gtest.h>

namespace quellmar::unicode {
namespace {

TEST(WhiteSpace, Property) {
  for (const char32_t c :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte order mark are not White_Space.
  for (const char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  {} ", "{}"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},      // ideographic space, no-break space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space stays
      {"a b", "a b"},
      {" \xff ", "\xff"},  // an ill-formed byte is kept
      {"\xc2", "\xc2"},    // a cut-off sequence is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_white_space(c.input), c.expected);
  }
}

}  // namespace
}  // namespace quellmar::unicode
