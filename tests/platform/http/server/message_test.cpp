/*
 * Checks that Headers::find ignores case but otherwise needs an exact name and returns the first
 * of duplicate fields, and that iteration keeps insertion order and spelling.
 */
#include "platform/http/server/message.hpp"

#include <gtest/gtest.h>

namespace quellmar::http {
namespace {

TEST(Headers, FindIgnoresCaseAndTakesTheFirstField) {
  Headers headers;
  headers.add("Content-Type", "application/json");
  headers.add("x-id", "1");
  headers.add("X-ID", "2");

  struct Case {
    std::string_view name;
    std::optional<std::string_view> expected;
  };
  // A prefix, a trailing space and the empty name must all miss. "X-Id" must hit the earlier
  // "x-id" field, with value 1.
  const Case cases[] = {
      {"content-type", "application/json"},
      {"CONTENT-TYPE", "application/json"},
      {"X-Id", "1"},
      {"content-typ", std::nullopt},
      {"content-type ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headers.find(c.name), c.expected);
  }
}

TEST(Headers, KeepOrderAndSpelling) {
  Headers headers;
  headers.add("B", "1");
  headers.add("a", "2");
  headers.add("B", "3");
  std::vector<std::pair<std::string, std::string>> fields;
  // Both "B" fields must come back separately, one on each side of "a", so adding neither merges
  // nor sorts.
  for (const auto& [name, value] : headers) {
    fields.emplace_back(name, value);
  }
  EXPECT_EQ(fields,
            (std::vector<std::pair<std::string, std::string>>{{"B", "1"}, {"a", "2"}, {"B", "3"}}));
}

}  // namespace
}  // namespace quellmar::http
