#include "platform/http/client/detail/url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::http::detail {
namespace {

TEST(RedactUrlTest, DropsTheCredentialsOfTheAuthorityOnly) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8081/v1/chat/completions", "http://127.0.0.1:8081/v1/chat/completions"},
      {"https://user:secret@api.example/v1", "https://api.example/v1"},
      {"https://token@api.example", "https://api.example"},
      {"http://user:p@ss@host:1/x", "http://host:1/x"},
      {"http://host/path@not-credentials", "http://host/path@not-credentials"},
      {"http://host?q=a@b", "http://host?q=a@b"},
      {"http://host#a@b", "http://host#a@b"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

}  // namespace
}  // namespace quellmar::http::detail
