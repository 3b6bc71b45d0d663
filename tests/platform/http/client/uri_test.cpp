// URLs taken apart and redirects resolved: the normal form a request and its
// response name, and what is refused.
#include "platform/http/client/detail/uri.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/client/detail/request.hpp"

namespace quellmar::http::detail {
namespace {

TEST(UriTest, TakesAUrlApartInItsNormalForm) {
  struct Case {
    std::string url;
    std::optional<std::string> normal;  // none: refused
    std::string host{};
    std::uint16_t port = 0;
    std::string target{};
    bool credentials = false;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8081/v1", "http://127.0.0.1:8081/v1", "127.0.0.1", 8081, "/v1"},
      {"https://api.openai.com", "https://api.openai.com/", "api.openai.com", 443, "/"},
      {"HTTP://Example.COM/A/../b/./c?q=1#frag", "http://Example.COM/b/c?q=1#frag", "Example.COM",
       80, "/b/c?q=1"},
      {"http://user:p%40ss@host:1/x", "http://user:p%40ss@host:1/x", "host", 1, "/x", true},
      {"http://:pw@host/", "http://:pw@host/", "host", 80, "/", true},
      {"http://h:80/", "http://h:80/", "h", 80, "/"},
      {"http://h:/x", "http://h/x", "h", 80, "/x"},
      {"http://[0:0::1]:8080/x", "http://[::1]:8080/x", "[::1]", 8080, "/x"},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", 80, "/"},
      {"http://h/a/b/../../../c", "http://h/c", "h", 80, "/c"},
      {"http://h?q", "http://h/?q", "h", 80, "/?q"},
      {"http://host/path@not-credentials", "http://host/path@not-credentials", "host", 80,
       "/path@not-credentials"},
      {"http://exa mple.com/", std::nullopt},
      {"http://", std::nullopt},
      {"not a url", std::nullopt},
      {"127.0.0.1:8081/v1", std::nullopt},
      {"ftp://127.0.0.1/file", std::nullopt},
      {"http:/one.slash/", std::nullopt},
      {"http://h%41/", std::nullopt},
      {"http://h:99999/", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[zz]/", std::nullopt},
      {"http://h/\x01", std::nullopt},
      {"http://caf\xc3\xa9.example/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = parse_target(c.url);
    ASSERT_EQ(target.has_value(), c.normal.has_value()) << (target ? target->url : target.error());
    if (!target) {
      EXPECT_TRUE(target.error().starts_with("invalid URL: ")) << target.error();
      continue;
    }
    EXPECT_EQ(target->url, *c.normal);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->target, c.target);
    EXPECT_EQ(target->has_credentials, c.credentials);
  }
}

TEST(UriTest, ResolvesARedirectFromTheUrlThatGaveIt) {
  const std::string base = "http://u:p@127.0.0.1:8081/v1/chat/completions?x=1";
  struct Case {
    std::string location;
    std::optional<std::string> url;  // none: refused
  };
  const std::vector<Case> cases = {
      {"/hop/0", "http://u:p@127.0.0.1:8081/hop/0"},
      {"next", "http://u:p@127.0.0.1:8081/v1/chat/next"},
      {"../models", "http://u:p@127.0.0.1:8081/v1/models"},
      {"../../../../up", "http://u:p@127.0.0.1:8081/up"},
      {"?page=2", "http://u:p@127.0.0.1:8081/v1/chat/completions?page=2"},
      {"#part", "http://u:p@127.0.0.1:8081/v1/chat/completions?x=1#part"},
      {"//other.example/p", "http://other.example/p"},
      {"https://elsewhere.example/y", "https://elsewhere.example/y"},
      {"/a b/\xc3\xa9", "http://u:p@127.0.0.1:8081/a%20b/%c3%a9"},
      {"ftp://127.0.0.1/file", std::nullopt},
      {"/tab\there", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto next = resolve_location(base, c.location);
    ASSERT_EQ(next.has_value(), c.url.has_value()) << (next ? next->url : next.error());
    if (next) {
      EXPECT_EQ(next->url, *c.url);
    }
  }
}

TEST(UriTest, DecodesTheUserInformation) {
  const auto info = url_credentials("socks5://us%40er:p%3Ass%zz@proxy:1080");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->user, "us@er");
  EXPECT_EQ(info->password, "p:ss%zz");
  EXPECT_EQ(url_user_info("http://agent@proxy/"), "agent");
  EXPECT_EQ(url_user_info("http://proxy/"), std::nullopt);
}

}  // namespace
}  // namespace quellmar::http::detail
