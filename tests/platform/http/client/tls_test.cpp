// The client over TLS, against servers whose certificates come from test
// authorities made at run time: verification, the handshake's failures and
// time limit, session resumption, the pool of TLS connections, and https and
// http upstreams through a local proxy.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/client/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/environment.hpp"
#include "support/mock_server.hpp"
#include "support/test_tls.hpp"

namespace quellmar::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using mock::reply;
using ::testing::HasSubstr;

using Result = std::expected<ClientResponse, ClientError>;

// Bodies here are read whole whatever their size.
constexpr std::size_t ANY_SIZE = std::numeric_limits<std::size_t>::max();

[[maybe_unused]] const bool PROXIES_CLEARED = mock::clear_proxy_environment();
// Before any client is built: the clients of this process trust it.
[[maybe_unused]] const bool AUTHORITY_TRUSTED = !mock::trusted_authority_file().empty();

ClientRequest get(std::string url) {
  ClientRequest request;
  request.url = std::move(url);
  return request;
}

std::string url_of(std::string_view host, const mock::Server& server, std::string_view path) {
  return "https://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
}

mock::Server tls_server(mock::Response response, mock::TlsIdentity identity) {
  return mock::Server(
      [response = std::move(response)](const mock::RecordedRequest&) { return response; },
      mock::ServerOptions{.tls = std::move(identity)});
}

class TlsTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // The body of a GET to |url|, or the error of the send or of the body.
  std::expected<std::string, ClientError> fetch(std::string url) {
    return run([&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
      Result response = co_await client_.send(get(std::move(url)));
      if (!response) {
        co_return std::unexpected(response.error());
      }
      co_return co_await response->bytes(ANY_SIZE);
    }());
  }

  runtime::Runtime runtime_ = *runtime::Runtime::start(1);
  Client client_ = *Client::create({.timeout = 10s});
};

TEST_F(TlsTest, VerifiesTheServerByNameAndByAddress) {
  mock::Server server = tls_server(reply(200, "secret"), mock::loopback_identity());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto body = fetch(url_of(host, server, "/v1"));
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, "secret");
  }
  ASSERT_EQ(server.requests().size(), 2U);
  EXPECT_EQ(server.requests()[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

// A certificate that does not prove the server's identity ends the request
// at the handshake: nothing of the request reaches the server.
TEST_F(TlsTest, ACertificateThatFailsVerificationSendsNothing) {
  const mock::TestAuthority stranger("an authority nobody trusts");
  struct Case {
    std::string name;
    mock::TlsIdentity identity;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an unknown authority", stranger.issue({.ip_addresses = {"127.0.0.1"}}),
       "unable to get local issuer certificate"},
      {"another host's name", mock::trusted_authority().issue({.dns_names = {"elsewhere.test"}}),
       "IP address mismatch"},
      {"an expired certificate",
       mock::trusted_authority().issue({.ip_addresses = {"127.0.0.1"}, .expired = true}),
       "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server server = tls_server(reply(200, "secret"), c.identity);
    const std::string url = server.url("/v1");
    const auto body = fetch(url);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), ClientErrorKind::Tls) << body.error().message();
    EXPECT_THAT(body.error().message(), HasSubstr("error sending request for url (" + url +
                                                  "): SSL certificate problem: " + c.reason));
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(TlsTest, AHostNameIsCheckedAgainstTheCertificatesNames) {
  mock::Server server = tls_server(reply(200, "secret"),
                                   mock::trusted_authority().issue({.dns_names = {"other.test"}}));
  const auto body = fetch(url_of("localhost", server, "/"));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), ClientErrorKind::Tls);
  EXPECT_THAT(body.error().message(), HasSubstr("hostname mismatch"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsTest, AServerThatClosesMidBodyEndsTheBodyWithAnError) {
  mock::Response cut = reply(200, std::string(100'000, 'x'));
  cut.cut_after = 50'000;
  mock::Server server = tls_server(cut, mock::loopback_identity());
  const auto body = fetch(server.url("/"));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), ClientErrorKind::Connection) << body.error().message();
  EXPECT_THAT(body.error().message(), HasSubstr("error reading response body"));
}

// A body that lasts until the close ends there, close_notify or not.
TEST_F(TlsTest, ABodyEndedByTheCloseIsWhole) {
  mock::Response until_close;
  until_close.raw = "HTTP/1.1 200 OK\r\n\r\nall of it";
  mock::Server server = tls_server(until_close, mock::loopback_identity());
  const auto body = fetch(server.url("/"));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, "all of it");
}

TEST_F(TlsTest, AReconnectionResumesTheSession) {
  // Each reply closes its connection, so each request needs a new one.
  mock::Server server =
      tls_server(reply(200, "once", {{"connection", "close"}}), mock::loopback_identity());
  for (int i = 0; i < 3; ++i) {
    const auto body = fetch(server.url("/"));
    ASSERT_TRUE(body.has_value()) << body.error().message();
  }
  EXPECT_EQ(server.handshakes(), 3U);
  EXPECT_EQ(server.resumed_handshakes(), 2U);
}

// Concurrent requests share the loop's pool: a round at the concurrency of
// the first opens no connection of its own.
TEST_F(TlsTest, ConcurrentRequestsReuseThePooledConnections) {
  constexpr int CONCURRENCY = 16;
  constexpr int ROUNDS = 4;
  mock::Server server = tls_server(reply(200, "pooled"), mock::loopback_identity());
  const auto one = [this, url = server.url("/")]() -> asio::awaitable<bool> {
    Result response = co_await client_.send(get(url));
    if (!response) {
      co_return false;
    }
    auto body = co_await response->bytes(ANY_SIZE);
    co_return body&&* body == "pooled";
  };
  std::size_t after_first_round = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    std::vector<std::future<bool>> results;
    for (int i = 0; i < CONCURRENCY; ++i) {
      results.push_back(asio::co_spawn(runtime_.executor(), one(), asio::use_future));
    }
    for (auto& result : results) {
      EXPECT_TRUE(result.get());
    }
    if (r == 0) {
      after_first_round = server.connections_accepted();
    }
  }
  EXPECT_LE(after_first_round, static_cast<std::size_t>(CONCURRENCY));
  EXPECT_EQ(server.connections_accepted(), after_first_round);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(CONCURRENCY * ROUNDS));
}

// The debug sink hears the transport's own events and changes nothing of
// the road: the requests go as they would without it, on one pooled connection.
TEST_F(TlsTest, TheDebugSinkHearsTheConnectionsEvents) {
  std::vector<std::string> lines;  // written on the runtime's one thread
  auto client = Client::create(
      {.timeout = 10s, .debug = [&](std::string_view line) { lines.emplace_back(line); }});
  ASSERT_TRUE(client.has_value());
  mock::Server server = tls_server(reply(200, "seen"), mock::loopback_identity());
  for (int i = 0; i < 2; ++i) {
    const auto body = run([&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
      Result response = co_await client->send(get(server.url("/")));
      if (!response) {
        co_return std::unexpected(response.error());
      }
      co_return co_await response->bytes(ANY_SIZE);
    }());
    ASSERT_TRUE(body.has_value()) << body.error().message();
  }
  const std::string port = std::to_string(server.port());
  EXPECT_THAT(
      lines,
      ::testing::ElementsAre(
          "Connected to 127.0.0.1 (127.0.0.1) port " + port,
          ::testing::MatchesRegex("TLS handshake with 127\\.0\\.0\\.1: TLSv1\\.3 .*, new session"),
          "Re-using the idle connection to 127.0.0.1 port " + port));
  EXPECT_EQ(server.connections_accepted(), 1U);
}

// Bytes that a reply leaves on its connection (a body longer than its
// Content-Length) are never the answer to the next request, over TLS or not:
// such a connection is not pooled.
TEST_F(TlsTest, BytesLeftAfterAReplyAreNotTheNextAnswer) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::atomic<int> served = 0;
    const mock::Server::Handler handler = [&](const mock::RecordedRequest&) {
      if (served++ == 0) {
        return reply(200, "okHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged",
                     {{"Content-Length", "2"}});
      }
      return reply(200, "real");
    };
    mock::Server server =
        tls ? mock::Server(handler, mock::ServerOptions{.tls = mock::loopback_identity()})
            : mock::Server(handler);
    const auto first = fetch(server.url("/1"));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(*first, "ok");
    const auto second = fetch(server.url("/2"));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*second, "real");
    EXPECT_EQ(server.connections_accepted(), 2U);
  }
}

// A server that takes the connection but never answers the handshake: the
// request's time limit ends it.
TEST_F(TlsTest, TheTimeLimitCoversTheHandshake) {
  asio::io_context context;
  asio::ip::tcp::acceptor silent(context, {asio::ip::address_v4::loopback(), 0});
  ClientRequest request =
      get("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  request.timeout = 200ms;
  const Result result = run(client_.send(std::move(request)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ClientErrorKind::Timeout) << result.error().message();
}

}  // namespace
}  // namespace quellmar::http

namespace quellmar::http {
namespace {

// A CONNECT proxy on loopback: it reads a CONNECT head, answers 407 when it
// wants a credential that the head lacks, else connects to the authority
// asked for, answers 200 and relays both ways until either side closes.
class TunnelProxy {
 public:
  // |credential|: the Proxy-Authorization value it wants, if any.
  explicit TunnelProxy(std::optional<std::string> credential = std::nullopt)
      : credential_(std::move(credential)),
        acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;
  ~TunnelProxy() {
    context_.stop();
    thread_.join();
  }

  // "http://[user_info@]127.0.0.1:<port>"
  [[nodiscard]] std::string url(std::string_view user_info = "") const {
    return "http://" + std::string(user_info) + (user_info.empty() ? "" : "@") +
           "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  [[nodiscard]] std::vector<std::string> heads() const {
    const std::scoped_lock lock(mutex_);
    return heads_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return;
      }
      asio::co_spawn(context_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(asio::ip::tcp::socket client) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    std::string head;
    auto [read, n] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", tuple);
    if (read) {
      co_return;
    }
    head.resize(n);
    {
      const std::scoped_lock lock(mutex_);
      heads_.push_back(head);
    }
    if (credential_ &&
        head.find("\r\nProxy-Authorization: " + *credential_ + "\r\n") == std::string::npos) {
      co_await asio::async_write(
          client,
          asio::buffer(std::string_view("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                        "Content-Length: 0\r\n\r\n")),
          tuple);
      co_return;
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1": the tests tunnel to loopback only.
    const std::size_t colon = head.find(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1)));
    asio::ip::tcp::socket upstream(context_);
    auto [connected] =
        co_await upstream.async_connect({asio::ip::address_v4::loopback(), port}, tuple);
    if (connected) {
      co_return;
    }
    co_await asio::async_write(
        client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
        tuple);
    co_await (relay(client, upstream) || relay(upstream, client));
  }

  static asio::awaitable<void> relay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
      auto [error, n] =
          co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return;
      }
      auto [failed, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                          asio::as_tuple(asio::use_awaitable));
      if (failed) {
        co_return;
      }
    }
  }

  std::optional<std::string> credential_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Each test sets the proxy variables and builds its client with them; the
// variables go again when it ends.
class ProxiedTest : public ::testing::Test {
 protected:
  ~ProxiedTest() override { mock::clear_proxy_environment(); }

  std::expected<std::string, ClientError> fetch_through(const std::string& variable,
                                                        const std::string& proxy,
                                                        const std::vector<std::string>& urls) {
    setenv(variable.c_str(), proxy.c_str(), 1);
    auto client = Client::create({.timeout = 10s});
    EXPECT_TRUE(client.has_value());
    std::string bodies;
    for (const std::string& url : urls) {
      auto body =
          runtime_.block_on([&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
            Result response = co_await client->send(get(url));
            if (!response) {
              co_return std::unexpected(response.error());
            }
            co_return co_await response->bytes(ANY_SIZE);
          }());
      if (!body) {
        return body;
      }
      bodies += *body;
    }
    return bodies;
  }

  runtime::Runtime runtime_ = *runtime::Runtime::start(1);
};

TEST_F(ProxiedTest, AnHttpsUpstreamIsReachedThroughOneTunnelWithOrWithoutACredential) {
  struct Case {
    std::string name;
    std::optional<std::string> wanted;  // by the proxy
    std::string user_info;              // in the proxy's URL
  };
  const std::vector<Case> cases = {
      {"no credential", std::nullopt, ""},
      // "user:p@ss word", percent-encoded in the URL, decoded for the header.
      {"a credential", "Basic dXNlcjpwQHNzIHdvcmQ=", "user:p%40ss%20word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server upstream = tls_server(reply(200, "tunnelled"), mock::loopback_identity());
    TunnelProxy proxy(c.wanted);
    const auto bodies = fetch_through("HTTPS_PROXY", proxy.url(c.user_info),
                                      {upstream.url("/a"), upstream.url("/b")});
    ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
    EXPECT_EQ(*bodies, "tunnelledtunnelled");
    // The second request went through the tunnel of the first.
    ASSERT_EQ(proxy.heads().size(), 1U);
    const std::string authority = "127.0.0.1:" + std::to_string(upstream.port());
    EXPECT_THAT(proxy.heads()[0], ::testing::StartsWith("CONNECT " + authority + " HTTP/1.1\r\n"));
    EXPECT_EQ(proxy.heads()[0].find("Proxy-Authorization") != std::string::npos,
              c.wanted.has_value());
    EXPECT_EQ(upstream.connections_accepted(), 1U);
    ASSERT_EQ(upstream.requests().size(), 2U);
    EXPECT_EQ(upstream.requests()[0].target, "/a");
  }
}

TEST_F(ProxiedTest, ATunnelTheProxyRefusesSendsNothingToTheUpstream) {
  mock::Server upstream = tls_server(reply(200, "secret"), mock::loopback_identity());
  TunnelProxy proxy("Basic d2FudGVkOmNyZWRlbnRpYWw=");
  const auto body = fetch_through("HTTPS_PROXY", proxy.url(), {upstream.url("/")});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), ClientErrorKind::Connect);
  EXPECT_THAT(body.error().message(), HasSubstr("CONNECT tunnel failed, response 407"));
  EXPECT_EQ(upstream.connections_accepted(), 0U);
}

// An http upstream through an http proxy: the absolute form, the proxy's
// credential on every request, and one pooled connection to the proxy.
TEST_F(ProxiedTest, AnHttpProxyGetsTheAbsoluteFormAndItsCredential) {
  mock::Server proxy(reply(200, "proxied"));
  const std::string proxy_url = "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  const auto bodies =
      fetch_through("http_proxy", proxy_url,
                    {"http://quellmar.invalid/v1/models?x=1", "http://quellmar.invalid:8080/"});
  ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].target, "http://quellmar.invalid/v1/models?x=1");
  EXPECT_EQ(seen[0].header("host"), "quellmar.invalid");
  EXPECT_EQ(seen[1].target, "http://quellmar.invalid:8080/");
  EXPECT_EQ(seen[1].header("host"), "quellmar.invalid:8080");
  for (const mock::RecordedRequest& request : seen) {
    EXPECT_EQ(request.header("proxy-authorization"), "Basic YWdlbnQ6czNjcmV0");
  }
  EXPECT_EQ(proxy.connections_accepted(), 1U);
}

}  // namespace
}  // namespace quellmar::http
