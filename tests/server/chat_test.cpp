#include "server/chat.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quellmar::server {
namespace {

TEST(ExtractAuthorizationTest, TakesTheFirstAuthorizationValueWhenItIsVisibleText) {
  struct Case {
    std::string name;
    http::Headers headers;
    std::optional<std::string> credential;
  };
  const Case cases[] = {
      {"no header", {{"content-type", "application/json"}}, std::nullopt},
      {"a bearer token", {{"authorization", "Bearer sk-abc"}}, "Bearer sk-abc"},
      {"other letter case", {{"AuThOrIzAtIoN", "Bearer x"}}, "Bearer x"},
      {"empty value", {{"authorization", ""}}, ""},
      {"tab, space and tilde", {{"authorization", "a\tb c~"}}, "a\tb c~"},
      {"a byte of 128 or more", {{"authorization", "Bearer caf\xc3\xa9"}}, std::nullopt},
      {"DEL", {{"authorization", "Bearer \x7f"}}, std::nullopt},
      {"a control character", {{"authorization", "Bearer \x01"}}, std::nullopt},
      {"a line feed", {{"authorization", "a\nb"}}, std::nullopt},
      {"the first of two", {{"authorization", "first"}, {"Authorization", "second"}}, "first"},
      // An unusable first header is no credential; the second is never consulted.
      {"an unusable first of two",
       {{"authorization", "\x80"}, {"authorization", "second"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_authorization(c.headers), c.credential);
  }
}

}  // namespace
}  // namespace quellmar::server
