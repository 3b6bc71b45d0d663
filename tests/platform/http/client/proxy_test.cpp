#include "platform/http/client/detail/proxy.hpp"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "platform/http/client/client.hpp"
#include "platform/http/client/detail/proxy_handshake.hpp"
#include "platform/http/client/detail/request.hpp"
#include "platform/http/client/detail/transport.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/environment.hpp"
#include "support/mock_server.hpp"

namespace quellmar::http {
namespace {

namespace asio = boost::asio;
using detail::ProxySettings;

TEST(ProxySettingsTest, ReadsEitherLetterCase) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    ProxySettings settings;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"upper case, which libcurl alone would ignore for http",
       {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}, {"NO_PROXY", "a,b"}},
       {"http://p:1", "http://s:2", "a,b"}},
      {"lower case",
       {{"http_proxy", "http://p:1"}, {"https_proxy", "http://s:2"}, {"no_proxy", "*"}},
       {"http://p:1", "http://s:2", "*"}},
      {"lower case wins over upper case",
       {{"http_proxy", "http://lower"}, {"HTTP_PROXY", "http://upper"}},
       {"http://lower", "", ""}},
      {"an empty value counts as unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://upper"}, {"no_proxy", ""}},
       {"http://upper", "", ""}},
      {"all_proxy stands in for both schemes",
       {{"ALL_PROXY", "socks5://all:9"}},
       {"socks5://all:9", "socks5://all:9", ""}},
      {"a scheme's own proxy wins over all_proxy",
       {{"all_proxy", "http://all"}, {"HTTPS_PROXY", "http://secure"}},
       {"http://all", "http://secure", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySettings settings =
        detail::read_proxy_settings([&](const char* name) -> std::optional<std::string> {
          const auto it = c.environment.find(name);
          return it == c.environment.end() ? std::nullopt : std::optional(it->second);
        });
    EXPECT_EQ(settings, c.settings);
  }
}

TEST(ProxySettingsTest, ChoosesTheProxyByTheUrlsScheme) {
  const ProxySettings settings{"http://plain", "http://secure", ""};
  EXPECT_EQ(settings.for_url("http://host/x"), "http://plain");
  EXPECT_EQ(settings.for_url("https://host/x"), "http://secure");
  EXPECT_EQ(settings.for_url("HTTPS://host/x"), "http://secure");
  EXPECT_EQ(settings.for_url("host:80/x"), "http://plain");
}

// NO_PROXY read as libcurl reads it, which is what users know: where other
// tools read the list differently (address ranges, say) it answers no, and
// the proxy is used.
TEST(NoProxyTest, CoversTheHostItsDomainsAndItsAddressOnly) {
  struct Case {
    std::string no_proxy;
    std::string host;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"*", "anything.example", true},
      {"", "api.example.com", false},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"example.com", "notexample.com", false},
      {"api.example.com", "example.com", false},
      {"one.test, two.test three.test", "three.test", true},
      {"one.test,,two.test", "two.test", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"0.0.1", "127.0.0.1", false},
      {"127.0.0.0/8", "127.0.0.1", false},
      {"::1", "[::1]", true},
      {"[::1]", "[::1]", false},
      {"localhost", "localhost.", false},
      {"*.example.com", "api.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " / " + c.host);
    EXPECT_EQ(detail::no_proxy_covers(c.no_proxy, c.host), c.covered);
  }
}

// Each proxy URL gives its road: the kind of proxy, the form the request
// takes, the port when the URL names none, and the credential in the form the
// proxy takes it.
TEST(RouteTest, EachProxyUrlGivesItsRoad) {
  using Kind = detail::Route::Kind;
  using Proxy = detail::Route::Proxy;
  struct Case {
    std::string name;
    std::string url;
    ProxySettings proxies;
    Kind kind;
    Proxy proxy;
    std::uint16_t port;
    std::string authorization;
    std::optional<std::string> socks_user;
  };
  const std::vector<Case> cases = {
      {"no proxy", "http://127.0.0.1:8081/v1", {}, Kind::Direct, Proxy::None, 0, "", {}},
      {"https with a proxy for http only",
       "https://127.0.0.1:8443/v1",
       {"http://proxy:3128", "", ""},
       Kind::Direct,
       Proxy::None,
       0,
       "",
       {}},
      {"https through an http proxy",
       "https://127.0.0.1:8443/v1",
       {"", "http://proxy:3128", ""},
       Kind::Tunnel,
       Proxy::Http,
       3128,
       "",
       {}},
      {"http through an http proxy with a credential",
       "http://127.0.0.1:8081/v1",
       {"http://a:b@proxy:3128", "", ""},
       Kind::Forward,
       Proxy::Http,
       3128,
       "Basic YTpi",
       {}},
      {"a proxy without a scheme",
       "http://127.0.0.1:8081/v1",
       {"proxy:3128", "", ""},
       Kind::Forward,
       Proxy::Http,
       3128,
       "",
       {}},
      {"https through an https proxy",
       "https://127.0.0.1:8443/v1",
       {"", "https://proxy:8443", ""},
       Kind::Tunnel,
       Proxy::Https,
       8443,
       "",
       {}},
      {"http through an https proxy without a port",
       "http://127.0.0.1:8081/v1",
       {"HTTPS://proxy", "", ""},
       Kind::Forward,
       Proxy::Https,
       443,
       "",
       {}},
      {"https through socks5h",
       "https://127.0.0.1:8443/v1",
       {"", "socks5h://proxy:1081", ""},
       Kind::Tunnel,
       Proxy::Socks,
       1081,
       "",
       {}},
      {"http through socks4 without a port",
       "http://127.0.0.1:8081/v1",
       {"socks4://proxy", "", ""},
       Kind::Tunnel,
       Proxy::Socks,
       1080,
       "",
       {}},
      {"socks5 with a credential, decoded",
       "http://127.0.0.1:8081/v1",
       {"socks5://us%40er:pw@proxy:1080", "", ""},
       Kind::Tunnel,
       Proxy::Socks,
       1080,
       "",
       "us@er"},
      {"a proxy the host is exempt from",
       "http://127.0.0.1:8081/v1",
       {"socks5://proxy:1080", "", "localhost,127.0.0.1"},
       Kind::Direct,
       Proxy::None,
       0,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = detail::parse_target(c.url);
    ASSERT_TRUE(target.has_value()) << target.error();
    const auto route = detail::route_for(*target, c.proxies);
    ASSERT_TRUE(route.has_value()) << route.error();
    EXPECT_EQ(route->kind, c.kind);
    EXPECT_EQ(route->proxy, c.proxy);
    if (c.kind != Kind::Direct) {
      EXPECT_EQ(route->host, "proxy");
      EXPECT_EQ(route->port, c.port);
    }
    EXPECT_EQ(route->authorization, c.authorization);
    EXPECT_EQ(route->credentials ? std::optional(route->credentials->user) : std::nullopt,
              c.socks_user);
  }
  const auto target = detail::parse_target("http://127.0.0.1:8081/v1");
  const auto unknown = detail::route_for(*target, {"ftp://proxy:21", "", ""});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unsupported proxy scheme \"ftp\"");
}

// The client reads the proxy variables of the process when it is built: each
// test sets them, builds its client, and leaves the environment as it was.
class ProxyEnvironmentTest : public ::testing::Test {
 protected:
  static constexpr const char* VARIABLES[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                              "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                              "no_proxy",    "NO_PROXY"};

  ProxyEnvironmentTest() {
    for (const char* name : VARIABLES) {
      if (const char* value = std::getenv(name)) {
        saved_[name] = value;
      }
      unsetenv(name);
    }
  }
  ~ProxyEnvironmentTest() override {
    for (const char* name : mock::PROXY_VARIABLES) {
      unsetenv(name);
    }
    for (const auto& [name, value] : saved_) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // The status of a GET of |url| through a client built now.
  std::expected<std::uint16_t, ClientError> status_of(const std::string& url) {
    auto client = Client::create();
    EXPECT_TRUE(client.has_value());
    return runtime_.block_on([&]() -> asio::awaitable<std::expected<std::uint16_t, ClientError>> {
      ClientRequest request;
      request.url = url;
      auto response = co_await client->send(std::move(request));
      if (!response) {
        co_return std::unexpected(response.error());
      }
      co_return response->status();
    }());
  }

  std::map<std::string, std::string> saved_;
  runtime::Runtime runtime_ = *runtime::Runtime::start(1);
};

// The target host does not exist: only the proxy can answer, so nothing
// leaves the machine.
TEST_F(ProxyEnvironmentTest, AnUpperCaseHttpProxyCarriesTheRequest) {
  mock::Server proxy(mock::reply(203));
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  const auto status = status_of("http://quellmar.invalid/v1/models?x=1");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 203);
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://quellmar.invalid/v1/models?x=1");
  EXPECT_EQ(seen[0].header("host"), "quellmar.invalid");
}

TEST_F(ProxyEnvironmentTest, AnHttpsProxyIsAskedForATunnel) {
  mock::Server proxy(mock::reply(403));
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  const auto status = status_of("https://quellmar.invalid/v1/models");
  EXPECT_FALSE(status.has_value()) << "the proxy refused the tunnel";
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "quellmar.invalid:443");
}

TEST_F(ProxyEnvironmentTest, NoProxyCoveringTheHostGoesDirect) {
  mock::Server proxy(mock::reply(203));
  mock::Server target(mock::reply(200));
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", "example.invalid, localhost", 1);
  const auto status = status_of("http://localhost:" + std::to_string(target.port()) + "/direct");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_TRUE(proxy.requests().empty());
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].target, "/direct");
}

TEST_F(ProxyEnvironmentTest, WithoutVariablesNoProxyIsUsed) {
  mock::Server target(mock::reply(200));
  const auto status = status_of(target.url("/unproxied"));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(target.requests().at(0).target, "/unproxied");
}

}  // namespace
}  // namespace quellmar::http
