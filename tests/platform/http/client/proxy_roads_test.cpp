// The roads through a SOCKS or an https proxy, against small proxies of the
// test's own on loopback: SOCKS5 with and without a user name and password,
// socks5h and socks4a sending the name, socks4, replies that are malformed,
// cut short or refusals, an https proxy (TLS to the proxy, then the absolute
// form or a tunnel with TLS inside), the pool through each, and bytes left
// after a reply through a proxy.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/client/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/environment.hpp"
#include "support/mock_server.hpp"
#include "support/test_tls.hpp"

namespace quellmar::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using mock::reply;
using ::testing::HasSubstr;

using Result = std::expected<ClientResponse, ClientError>;
constexpr std::size_t ANY_SIZE = std::numeric_limits<std::size_t>::max();
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

[[maybe_unused]] const bool PROXIES_CLEARED = mock::clear_proxy_environment();
[[maybe_unused]] const bool AUTHORITY_TRUSTED = !mock::trusted_authority_file().empty();

// One step of a scripted proxy: it reads |read| bytes, then writes |reply|.
struct Step {
  std::size_t read;
  std::string reply;
};

struct ProxyOptions {
  // Speak TLS to the client first (an https proxy) with this identity.
  std::optional<mock::TlsIdentity> tls{};
  // The SOCKS5 user name and password it wants, if any.
  std::optional<std::pair<std::string, std::string>> login{};
  // Instead of speaking SOCKS, play these steps and close, or with |hold|
  // keep the connection silent until the client closes it.
  std::vector<Step> script{};
  bool hold = false;
};

// A proxy on loopback that speaks what its client speaks: SOCKS4 and 4a,
// SOCKS5, CONNECT, or a request in absolute form that it answers itself
// ("proxied <target>"). It connects to loopback only, whatever name or
// address it is asked for, and records what it was asked.
class TestProxy {
 public:
  explicit TestProxy(ProxyOptions options = {})
      : options_(std::move(options)), acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
    if (options_.tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(options_.tls->certificate_pem));
      tls_->use_private_key(asio::buffer(options_.tls->key_pem), asio::ssl::context::pem);
    }
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;
  ~TestProxy() {
    context_.stop();
    thread_.join();
  }

  // "<scheme>://[user_info@]127.0.0.1:<port>"
  [[nodiscard]] std::string url(std::string_view scheme, std::string_view user_info = "") const {
    return std::string(scheme) + "://" + std::string(user_info) + (user_info.empty() ? "" : "@") +
           "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  [[nodiscard]] std::vector<std::string> asked() const {
    const std::scoped_lock lock(mutex_);
    return asked_;
  }
  [[nodiscard]] int connections() const { return connections_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(tuple);
      if (error) {
        co_return;
      }
      ++connections_;
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }

  void record(std::string what) {
    const std::scoped_lock lock(mutex_);
    asked_.push_back(std::move(what));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (tls_) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
      auto [failed] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
      if (!failed) {
        co_await session(stream);
      }
      co_return;
    }
    co_await session(socket);
  }

  template <typename Stream>
  asio::awaitable<void> session(Stream& client) {
    if (!options_.script.empty()) {
      for (const Step& step : options_.script) {
        std::string got(step.read, '\0');
        auto [read, n] = co_await asio::async_read(client, asio::buffer(got), tuple);
        if (read) {
          co_return;
        }
        co_await asio::async_write(client, asio::buffer(step.reply), tuple);
      }
      std::array<char, 64> rest{};
      while (options_.hold) {
        auto [ended, n] = co_await client.async_read_some(asio::buffer(rest), tuple);
        if (ended) {
          break;
        }
      }
      co_return;
    }
    std::array<char, 1> first{};
    auto [read, n] = co_await asio::async_read(client, asio::buffer(first), tuple);
    if (read) {
      co_return;
    }
    std::optional<std::uint16_t> port;
    if (first[0] == 5) {
      port = co_await socks5(client);
    } else if (first[0] == 4) {
      port = co_await socks4(client);
    } else {
      std::string head(1, first[0]);
      port = co_await http(client, head);
    }
    if (!port) {
      co_return;
    }
    tcp::socket upstream(context_);
    auto [connected] =
        co_await upstream.async_connect({asio::ip::address_v4::loopback(), *port}, tuple);
    if (!connected) {
      co_await (relay(client, upstream) || relay(upstream, client));
    }
  }

  template <typename Stream>
  static asio::awaitable<std::optional<std::string>> read_bytes(Stream& s, std::size_t n) {
    std::string bytes(n, '\0');
    auto [read, got] = co_await asio::async_read(s, asio::buffer(bytes), tuple);
    co_return read ? std::nullopt : std::optional(bytes);
  }

  // A length byte, then that many bytes. (No co_await inside a conditional
  // expression: g++ 12 mishandles it.)
  template <typename Stream>
  static asio::awaitable<std::optional<std::string>> read_sized(Stream& s) {
    std::optional<std::string> size = co_await read_bytes(s, 1);
    if (!size) {
      co_return std::nullopt;
    }
    co_return co_await read_bytes(s, static_cast<unsigned char>((*size)[0]));
  }

  // After the version byte: the greeting, the login if one is wanted, then
  // CONNECT; answered with a success, its bound address 0.0.0.0:0.
  template <typename Stream>
  asio::awaitable<std::optional<std::uint16_t>> socks5(Stream& client) {
    std::optional<std::string> methods = co_await read_sized(client);
    if (!methods) {
      co_return std::nullopt;
    }
    const char wanted = options_.login ? '\x02' : '\x00';
    if (methods->find(wanted) == std::string::npos) {
      co_await asio::async_write(client, asio::buffer(std::string_view("\x05\xff", 2)), tuple);
      co_return std::nullopt;
    }
    const std::string chosen = {'\x05', wanted};
    co_await asio::async_write(client, asio::buffer(chosen), tuple);
    if (options_.login) {
      std::optional<std::string> version = co_await read_bytes(client, 1);
      if (!version) {
        co_return std::nullopt;
      }
      std::optional<std::string> user = co_await read_sized(client);
      if (!user) {
        co_return std::nullopt;
      }
      std::optional<std::string> password = co_await read_sized(client);
      if (!password) {
        co_return std::nullopt;
      }
      record("login " + *user + ":" + *password);
      const bool good = std::pair(*user, *password) == *options_.login;
      const std::string status = {'\x01', good ? '\x00' : '\x01'};
      co_await asio::async_write(client, asio::buffer(status), tuple);
      if (!good) {
        co_return std::nullopt;
      }
    }
    auto request = co_await read_bytes(client, 4);
    if (!request) {
      co_return std::nullopt;
    }
    std::string where;
    if ((*request)[3] == 1) {
      auto address = co_await read_bytes(client, 4);
      if (!address) {
        co_return std::nullopt;
      }
      where = fmt::format("address {}.{}.{}.{}", static_cast<unsigned char>((*address)[0]),
                          static_cast<unsigned char>((*address)[1]),
                          static_cast<unsigned char>((*address)[2]),
                          static_cast<unsigned char>((*address)[3]));
    } else if ((*request)[3] == 3) {
      std::optional<std::string> name = co_await read_sized(client);
      if (!name) {
        co_return std::nullopt;
      }
      where = "name " + *name;
    } else {
      co_return std::nullopt;
    }
    auto port = co_await read_bytes(client, 2);
    if (!port) {
      co_return std::nullopt;
    }
    record("socks5 " + where);
    co_await asio::async_write(
        client, asio::buffer(std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)),
        tuple);
    co_return static_cast<std::uint16_t>(static_cast<unsigned char>((*port)[0]) << 8 |
                                         static_cast<unsigned char>((*port)[1]));
  }

  // After the version byte: the command, port, address, user id and, for 4a,
  // the name, each NUL-ended.
  template <typename Stream>
  asio::awaitable<std::optional<std::uint16_t>> socks4(Stream& client) {
    auto fixed = co_await read_bytes(client, 7);
    if (!fixed) {
      co_return std::nullopt;
    }
    const auto until_nul = [&]() -> asio::awaitable<std::optional<std::string>> {
      std::string text;
      for (;;) {
        auto byte = co_await read_bytes(client, 1);
        if (!byte) {
          co_return std::nullopt;
        }
        if ((*byte)[0] == '\0') {
          co_return text;
        }
        text += *byte;
      }
    };
    auto user = co_await until_nul();
    if (!user) {
      co_return std::nullopt;
    }
    std::string where = fmt::format("address {}.{}.{}.{}", static_cast<unsigned char>((*fixed)[3]),
                                    static_cast<unsigned char>((*fixed)[4]),
                                    static_cast<unsigned char>((*fixed)[5]),
                                    static_cast<unsigned char>((*fixed)[6]));
    if (where.starts_with("address 0.0.0.") && where != "address 0.0.0.0") {
      auto name = co_await until_nul();
      if (!name) {
        co_return std::nullopt;
      }
      where = "name " + *name;
    }
    record("socks4 " + where + " user " + *user);
    co_await asio::async_write(client, asio::buffer(std::string_view("\x00\x5a\0\0\0\0\0\0", 8)),
                               tuple);
    co_return static_cast<std::uint16_t>(static_cast<unsigned char>((*fixed)[1]) << 8 |
                                         static_cast<unsigned char>((*fixed)[2]));
  }

  // A CONNECT, answered 200 and tunnelled; or requests in absolute form,
  // each answered here, until the client closes.
  template <typename Stream>
  asio::awaitable<std::optional<std::uint16_t>> http(Stream& client, std::string head) {
    for (;;) {
      auto [read, n] =
          co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", tuple);
      if (read) {
        co_return std::nullopt;
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::size_t auth = head.find("\r\nProxy-Authorization: ");
      record(line +
             (auth == std::string::npos
                  ? ""
                  : " with " + head.substr(auth + 2, head.find("\r\n", auth + 2) - auth - 2)));
      head.erase(0, n);
      if (line.starts_with("CONNECT ")) {
        co_await asio::async_write(
            client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
            tuple);
        const std::size_t colon = line.rfind(':');
        co_return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
      }
      const std::string target =
          line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      const std::string body = "proxied " + target;
      const std::string answer =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      auto [written, w] = co_await asio::async_write(client, asio::buffer(answer), tuple);
      if (written) {
        co_return std::nullopt;
      }
    }
  }

  template <typename From, typename To>
  static asio::awaitable<void> relay(From& from, To& to) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
      auto [error, n] = co_await from.async_read_some(asio::buffer(buffer), tuple);
      if (error) {
        co_return;
      }
      auto [failed, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), tuple);
      if (failed) {
        co_return;
      }
    }
  }

  ProxyOptions options_;
  std::optional<asio::ssl::context> tls_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

mock::Server tls_server(mock::Server::Handler handler) {
  return mock::Server(std::move(handler), mock::ServerOptions{.tls = mock::loopback_identity()});
}

// Each test sets the proxy variable and builds its client with it; the
// variables go again when it ends.
class ProxyRoadTest : public ::testing::Test {
 protected:
  ~ProxyRoadTest() override { mock::clear_proxy_environment(); }

  // The bodies of GETs of |urls|, one after the other, through a client built
  // with |variable| set to |proxy|; or the first error.
  std::expected<std::vector<std::string>, ClientError> fetch_through(
      const char* variable, const std::string& proxy, const std::vector<std::string>& urls,
      std::chrono::milliseconds limit = 10s) {
    setenv(variable, proxy.c_str(), 1);
    auto client = Client::create({.timeout = limit});
    EXPECT_TRUE(client.has_value());
    std::vector<std::string> bodies;
    for (const std::string& url : urls) {
      auto body =
          runtime_.block_on([&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
            ClientRequest request;
            request.url = url;
            Result response = co_await client->send(std::move(request));
            if (!response) {
              co_return std::unexpected(response.error());
            }
            co_return co_await response->bytes(ANY_SIZE);
          }());
      if (!body) {
        return std::unexpected(body.error());
      }
      bodies.push_back(std::move(*body));
    }
    return bodies;
  }

  runtime::Runtime runtime_ = *runtime::Runtime::start(1);
};

// Each SOCKS version, to an http and an https origin: the proxy is asked for
// the name (socks5h, socks4a) or for the address looked up here (socks5,
// socks4), and the second request goes through the first one's tunnel.
TEST_F(ProxyRoadTest, EachSocksVersionCarriesHttpAndHttpsAndKeepsItsTunnel) {
  struct Case {
    std::string scheme;
    std::string asked;  // what the proxy records
  };
  const std::vector<Case> cases = {
      {"socks5", "socks5 address 127.0.0.1"},
      {"socks5h", "socks5 name localhost"},
      {"socks4", "socks4 address 127.0.0.1 user "},
      {"socks4a", "socks4 name localhost user "},
  };
  for (const Case& c : cases) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(c.scheme + (tls ? " to https" : " to http"));
      const mock::Server::Handler handler = [](const mock::RecordedRequest& request) {
        return reply(200, "via " + request.target);
      };
      mock::Server origin = tls ? tls_server(handler) : mock::Server(handler);
      TestProxy proxy;
      const std::string base =
          std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(origin.port());
      const auto bodies =
          fetch_through("ALL_PROXY", proxy.url(c.scheme), {base + "/a", base + "/b"});
      ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
      EXPECT_THAT(*bodies, ::testing::ElementsAre("via /a", "via /b"));
      EXPECT_THAT(proxy.asked(), ::testing::ElementsAre(c.asked));
      EXPECT_EQ(proxy.connections(), 1);
      EXPECT_EQ(origin.connections_accepted(), 1U);
    }
  }
}

// SOCKS5's username/password from the proxy URL, decoded; a refused one, or
// none where the proxy wants one, ends the request before the origin.
TEST_F(ProxyRoadTest, Socks5SendsTheProxysUserNameAndPassword) {
  struct Case {
    std::string name;
    std::string user_info;               // in the proxy's URL
    std::optional<std::string> refused;  // the error's text
  };
  const std::vector<Case> cases = {
      {"the wanted credential", "agent:p%40ss", std::nullopt},
      {"a wrong password", "agent:wrong",
       "SOCKS5 tunnel failed, the proxy refused the user name and password (status 1)"},
      {"none", "", "SOCKS5 tunnel failed, the proxy wants a user name and password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server origin(reply(200, "behind"));
    TestProxy proxy({.login = std::pair<std::string, std::string>("agent", "p@ss")});
    const auto bodies =
        fetch_through("http_proxy", proxy.url("socks5h", c.user_info), {origin.url("/x")});
    if (!c.refused) {
      ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
      EXPECT_THAT(*bodies, ::testing::ElementsAre("behind"));
      EXPECT_THAT(proxy.asked(),
                  ::testing::ElementsAre("login agent:p@ss", "socks5 address 127.0.0.1"));
      continue;
    }
    ASSERT_FALSE(bodies.has_value());
    EXPECT_EQ(bodies.error().kind(), ClientErrorKind::Connect) << bodies.error().message();
    EXPECT_THAT(bodies.error().message(), HasSubstr("error sending request for url (" +
                                                    origin.url("/x") + "): " + *c.refused));
    EXPECT_TRUE(origin.requests().empty());
  }
}

// A proxy's reply is read strictly: a refusal, a malformed or a cut-short
// reply, or bytes after it end the request with the reason, and nothing
// reaches the origin.
TEST_F(ProxyRoadTest, ASocksReplyThatIsNoGrantEndsTheRequest) {
  // The greeting without credentials, and CONNECT to an IPv4 address.
  constexpr std::size_t GREETING = 3;
  constexpr std::size_t CONNECT5 = 10;
  constexpr std::size_t CONNECT4 = 9;  // with an empty user id
  const std::string granted5("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  struct Case {
    std::string name;
    std::string scheme;
    std::vector<Step> script;
    ClientErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a refusal",
       "socks5",
       {{GREETING, std::string("\x05\x00", 2)},
        {CONNECT5, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)}},
       ClientErrorKind::Connect,
       "SOCKS5 tunnel failed, reply 5 (connection refused)"},
      {"another version",
       "socks5",
       {{GREETING, std::string("\x04\x00", 2)}},
       ClientErrorKind::Protocol,
       "invalid SOCKS5 reply: the version is 4, not 5"},
      {"an unknown address type",
       "socks5",
       {{GREETING, std::string("\x05\x00", 2)}, {CONNECT5, std::string("\x05\x00\x00\x09\0\0", 6)}},
       ClientErrorKind::Protocol,
       "invalid SOCKS5 reply: unknown address type 9"},
      {"a reserved byte set",
       "socks5",
       {{GREETING, std::string("\x05\x00", 2)},
        {CONNECT5, std::string("\x05\x00\x01\x01\0\0\0\0\0\0", 10)}},
       ClientErrorKind::Protocol,
       "invalid SOCKS5 reply: the reserved byte is 1, not 0"},
      {"cut short",
       "socks5",
       {{GREETING, std::string("\x05\x00", 2)}, {CONNECT5, std::string("\x05\x00\x00\x01\x7f", 5)}},
       ClientErrorKind::Connect,
       "SOCKS5 tunnel failed, the proxy closed the connection before its reply"},
      {"bytes after the reply",
       "socks5",
       {{GREETING, std::string("\x05\x00", 2)}, {CONNECT5, granted5 + "HTTP/1.1 200 OK\r\n\r\n"}},
       ClientErrorKind::Protocol,
       "invalid SOCKS5 reply: bytes follow the reply"},
      {"a method not offered",
       "socks5",
       {{GREETING, std::string("\x05\x02", 2)}},
       ClientErrorKind::Connect,
       "SOCKS5 tunnel failed, the proxy chose method 2, which was not offered"},
      {"a SOCKS4 refusal",
       "socks4",
       {{CONNECT4, std::string("\x00\x5b\0\0\0\0\0\0", 8)}},
       ClientErrorKind::Connect,
       "SOCKS4 tunnel failed, reply 91 (request rejected or failed)"},
      {"a SOCKS4 reply of another version",
       "socks4",
       {{CONNECT4, std::string("\x04\x5a\0\0\0\0\0\0", 8)}},
       ClientErrorKind::Protocol,
       "invalid SOCKS4 reply: the version is 4, not 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server origin(reply(200, "never"));
    TestProxy proxy({.script = c.script});
    const auto bodies = fetch_through("http_proxy", proxy.url(c.scheme), {origin.url("/")});
    ASSERT_FALSE(bodies.has_value());
    EXPECT_EQ(bodies.error().kind(), c.kind) << bodies.error().message();
    EXPECT_THAT(bodies.error().message(),
                HasSubstr("error sending request for url (" + origin.url("/") + "): " + c.text));
    EXPECT_EQ(origin.connections_accepted(), 0U);
  }
}

// A proxy that takes the connection and the greeting but never answers: the
// request's time limit ends the handshake.
TEST_F(ProxyRoadTest, TheTimeLimitCoversTheSocksHandshake) {
  mock::Server origin(reply(200, "never"));
  TestProxy proxy({.script = {{3, ""}}, .hold = true});
  const auto bodies = fetch_through("http_proxy", proxy.url("socks5"), {origin.url("/")}, 200ms);
  ASSERT_FALSE(bodies.has_value());
  EXPECT_EQ(bodies.error().kind(), ClientErrorKind::Timeout) << bodies.error().message();
  EXPECT_EQ(origin.connections_accepted(), 0U);
}

// An https proxy: TLS to it, then the absolute form with its credential for
// an http URL, or a tunnel and the origin's TLS inside it for an https one;
// the second request goes on the first one's connection.
TEST_F(ProxyRoadTest, AnHttpsProxyCarriesHttpAndHttpsOnItsOwnTls) {
  mock::Server origin = tls_server(
      [](const mock::RecordedRequest& request) { return reply(200, "inside " + request.target); });
  {
    SCOPED_TRACE("an http URL");
    TestProxy proxy({.tls = mock::loopback_identity()});
    const auto bodies =
        fetch_through("http_proxy", proxy.url("https", "agent:s3cret"),
                      {"http://quellmar.invalid/v1?x=1", "http://quellmar.invalid:8080/"});
    ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
    EXPECT_THAT(*bodies, ::testing::ElementsAre("proxied http://quellmar.invalid/v1?x=1",
                                                "proxied http://quellmar.invalid:8080/"));
    EXPECT_THAT(proxy.asked(),
                ::testing::ElementsAre("GET http://quellmar.invalid/v1?x=1 HTTP/1.1 with "
                                       "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0",
                                       "GET http://quellmar.invalid:8080/ HTTP/1.1 with "
                                       "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0"));
    EXPECT_EQ(proxy.connections(), 1);
  }
  mock::clear_proxy_environment();
  {
    SCOPED_TRACE("an https URL");
    TestProxy proxy({.tls = mock::loopback_identity()});
    const auto bodies =
        fetch_through("https_proxy", proxy.url("https"), {origin.url("/a"), origin.url("/b")});
    ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
    EXPECT_THAT(*bodies, ::testing::ElementsAre("inside /a", "inside /b"));
    EXPECT_THAT(
        proxy.asked(),
        ::testing::ElementsAre("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1"));
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_EQ(origin.connections_accepted(), 1U);
  }
}

// The proxy's certificate is checked as an origin's is, against the proxy's
// own name: one that fails ends the request as a TLS error, nothing sent.
TEST_F(ProxyRoadTest, AnHttpsProxyWithAWrongCertificateFailsAsTls) {
  const mock::TestAuthority stranger("an authority nobody trusts");
  struct Case {
    std::string name;
    mock::TlsIdentity identity;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an unknown authority", stranger.issue({.ip_addresses = {"127.0.0.1"}}),
       "SSL certificate problem: unable to get local issuer certificate (the proxy 127.0.0.1"},
      {"another host's", mock::trusted_authority().issue({.dns_names = {"elsewhere.test"}}),
       "SSL certificate problem: IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server origin = tls_server([](const mock::RecordedRequest&) { return reply(200); });
    TestProxy proxy({.tls = c.identity});
    const auto bodies = fetch_through("https_proxy", proxy.url("https"), {origin.url("/")});
    ASSERT_FALSE(bodies.has_value());
    EXPECT_EQ(bodies.error().kind(), ClientErrorKind::Tls) << bodies.error().message();
    EXPECT_THAT(bodies.error().message(), HasSubstr(c.reason));
    EXPECT_TRUE(proxy.asked().empty());
    mock::clear_proxy_environment();
  }
}

// Bytes that a reply leaves on a connection through a proxy are never the
// answer to the next request: such a connection is not pooled.
TEST_F(ProxyRoadTest, BytesLeftAfterAReplyThroughAProxyAreNotTheNextAnswer) {
  struct Case {
    std::string name;
    std::string variable;
    std::optional<mock::TlsIdentity> proxy_tls;
    std::string scheme;
    bool origin_tls;
  };
  const std::vector<Case> cases = {
      {"socks5h to http", "http_proxy", std::nullopt, "socks5h", false},
      {"socks5 to https", "https_proxy", std::nullopt, "socks5", true},
      {"an https proxy's tunnel", "https_proxy", mock::loopback_identity(), "https", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> served = 0;
    const mock::Server::Handler handler = [&](const mock::RecordedRequest&) {
      if (served++ == 0) {
        return reply(200, "okHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged",
                     {{"Content-Length", "2"}});
      }
      return reply(200, "real");
    };
    mock::Server origin = c.origin_tls ? tls_server(handler) : mock::Server(handler);
    TestProxy proxy({.tls = c.proxy_tls});
    const auto bodies = fetch_through(c.variable.c_str(), proxy.url(c.scheme),
                                      {origin.url("/1"), origin.url("/2")});
    ASSERT_TRUE(bodies.has_value()) << bodies.error().message();
    EXPECT_THAT(*bodies, ::testing::ElementsAre("ok", "real"));
    EXPECT_EQ(origin.connections_accepted(), 2U);
    EXPECT_EQ(proxy.connections(), 2);
    mock::clear_proxy_environment();
  }
}

}  // namespace
}  // namespace quellmar::http
