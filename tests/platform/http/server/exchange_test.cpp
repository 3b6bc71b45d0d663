#include "platform/http/server/detail/exchange.hpp"

#include <gtest/gtest.h>

namespace quellmar::http::detail {
namespace {

TEST(SplitTarget, SeparatesPathAndQuery) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  };
  const Case cases[] = {
      {"/health", "/health", ""},
      {"/health/", "/health/", ""},
      {"/v1/models?x=1&y=2", "/v1/models", "x=1&y=2"},
      {"/a?b?c", "/a", "b?c"},
      {"/a?", "/a", ""},
      {"/%68ealth", "/%68ealth", ""},  // left encoded: routes match the raw path
      {"*", "*", ""},
      {"http://127.0.0.1:8080/stats?full", "/stats", "full"},
      {"http://127.0.0.1:8080", "/", ""},
      {"http://127.0.0.1:8080?q", "/", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto target = split_target(c.target);
    EXPECT_EQ(target.path, c.path);
    EXPECT_EQ(target.query, c.query);
  }
}

TEST(ResponseFraming, StatusesWithoutContent) {
  for (const std::uint16_t status : {100, 101, 204, 304}) {
    EXPECT_FALSE(status_has_content(status)) << status;
  }
  for (const std::uint16_t status : {200, 201, 205, 400, 404, 413, 500}) {
    EXPECT_TRUE(status_has_content(status)) << status;
  }
}

}  // namespace
}  // namespace quellmar::http::detail
