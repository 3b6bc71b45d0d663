// The client over TLS, against servers whose certificates come from test
// authorities made at run time: verification, the handshake's failures and
// time limit, session resumption and the pool of TLS connections.
#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/client/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/environment.hpp"
#include "support/mock_server.hpp"
#include "support/test_tls.hpp"

namespace quellmar::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mock::reply;
using ::testing::HasSubstr;

using Result = std::expected<ClientResponse, ClientError>;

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
      co_return co_await response->bytes();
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
    auto body = co_await response->bytes();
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
