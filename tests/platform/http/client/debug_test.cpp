#include "platform/http/client/detail/debug.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::http::detail {
namespace {

TEST(DebugLines, EachLineWithoutItsEndingAndNoEmptyOnes) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"Connected to 127.0.0.1 (127.0.0.1) port 9 (#0)\n",
       {"Connected to 127.0.0.1 (127.0.0.1) port 9 (#0)"}},
      {"no line feed", {"no line feed"}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\n\r\nb", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"", {}},
      {"\n", {}},
      // The URL of a redirect is named without its credential.
      {"Issue another request to this URL: 'http://user:s3cret@127.0.0.1:9/v1?a=b'\n",
       {"Issue another request to this URL: 'http://127.0.0.1:9/v1?a=b'"}},
      {"to https://u:p@ss@h and http://x@y/z, kept: a@b http://h/u@v\n",
       {"to https://h and http://y/z, kept: a@b http://h/u@v"}},
      {"http://u:p@h", {"http://h"}},
      {"odd ://@ and :// end", {"odd :// and :// end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    std::vector<std::string> lines;
    for_each_debug_line(c.text, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace quellmar::http::detail
