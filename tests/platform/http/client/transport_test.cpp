// The client's transport over plain HTTP, against servers that put exact
// bytes on the wire: the request's bytes, every framing of a reply, malformed
// and doubtful heads, the pool's rules, the body's flow and cancellation,
// and redirects with their credentials.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/client/client.hpp"
#include "platform/http/client/detail/transport.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"
#include "support/environment.hpp"
#include "support/mock_server.hpp"

namespace quellmar::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using Result = std::expected<ClientResponse, ClientError>;
// A bound on the bodies read whole that none of the tests' bodies reaches.
constexpr std::size_t ANY_SIZE = std::numeric_limits<std::size_t>::max();

[[maybe_unused]] const bool PROXIES_CLEARED = mock::clear_proxy_environment();

// A loopback server that puts exact bytes on the wire: a script runs for each
// connection in turn, on the server's own thread, and may answer, keep the
// connection, cut it or close it wherever the test needs.
class RawServer {
 public:
  // Runs for the |index|th connection (from 0) until it is done with it.
  using Script = std::function<void(tcp::socket& socket, int index)>;

  explicit RawServer(Script script) : acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, script = std::move(script)] {
      for (int index = 0;; ++index) {
        tcp::socket socket(context_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        if (error || stopping_) {
          return;
        }
        current_ = socket.native_handle();
        script(socket, index);
        current_ = -1;
        accepted_ = index + 1;
      }
    });
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer() {
    stopping_ = true;
    // Wakes the thread from a blocking accept or read.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (const int socket = current_; socket >= 0) {
      ::shutdown(socket, SHUT_RDWR);
    }
    thread_.join();
  }

  [[nodiscard]] std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  // Connections whose script has ended.
  [[nodiscard]] int connections() const { return accepted_; }

  // The next request on |socket|, head and body as received; empty once the
  // client has closed it.
  static std::string read_request(tcp::socket& socket) {
    std::string data;
    boost::system::error_code error;
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      char buffer[4096];
      const std::size_t n = socket.read_some(asio::buffer(buffer), error);
      if (error) {
        return {};
      }
      data.append(buffer, n);
    }
    std::size_t length = 0;
    std::string lower = data.substr(0, head_end);
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (const std::size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 18, nullptr, 10);
    }
    const std::size_t total = head_end + 4 + length;
    while (data.size() < total) {
      char buffer[4096];
      const std::size_t n = socket.read_some(asio::buffer(buffer), error);
      if (error) {
        return {};
      }
      data.append(buffer, n);
    }
    return data;
  }
  static void write(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
  }
  // Ends the server's side of |socket| (a FIN) and waits until the client's
  // end has acknowledged it, so that a connection pooled there already reads
  // as closed. False when no acknowledgement came in time.
  static bool shut_down_until_acknowledged(tcp::socket& socket) {
    ::shutdown(socket.native_handle(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      tcp_info info{};
      socklen_t size = sizeof info;
      if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return false;
      }
      if (info.tcpi_state != TCP_FIN_WAIT1) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Waits until the client closes |socket|.
  static void drain(tcp::socket& socket) {
    while (!read_request(socket).empty()) {
    }
  }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> current_ = -1;
  std::atomic<int> accepted_ = 0;
  std::thread thread_;
};

ClientRequest request_of(std::string method, std::string url, std::string body = {},
                         ClientHeaders headers = {}) {
  ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

// A response read whole.
struct Exchange {
  std::uint16_t status = 0;
  ClientHeaders headers;
  std::string url;
  std::expected<std::string, ClientError> body;
};

class TransportTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::expected<Exchange, ClientError> exchange(Client& client, ClientRequest request) {
    return run([&]() -> asio::awaitable<std::expected<Exchange, ClientError>> {
      Result response = co_await client.send(std::move(request));
      if (!response) {
        co_return std::unexpected(response.error());
      }
      Exchange result{response->status(), response->headers(), response->url(), ""};
      result.body = co_await response->bytes(ANY_SIZE);
      co_return result;
    }());
  }

  runtime::Runtime runtime_ = *runtime::Runtime::start(1);
  Client client_ = *Client::create({.timeout = 10s});
};

// Every request, and the exact bytes sent for it (as libcurl wrote them too,
// which the system's upstreams were first met with). HOST stands for
// "127.0.0.1:<port>".
TEST_F(TransportTest, EachRequestGoesOnTheWireByteForByte) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    ClientHeaders headers;
    std::string wire;
  };
  const std::string accept = "Accept: */*\r\n";
  const std::vector<Case> cases = {
      {"a GET",
       "GET",
       "/v1/models?x=1&y=2",
       "",
       {},
       "GET /v1/models?x=1&y=2 HTTP/1.1\r\nHost: HOST\r\n" + accept + "\r\n"},
      {"a URL without a path",
       "GET",
       "",
       "",
       {},
       "GET / HTTP/1.1\r\nHost: HOST\r\n" + accept + "\r\n"},
      {"a POST with headers, one of them empty",
       "POST",
       "/v1/chat/completions",
       R"({"model":"m"})",
       {{"content-type", "application/json"}, {"Authorization", "Bearer t"}, {"x-empty", ""}},
       "POST /v1/chat/completions HTTP/1.1\r\nHost: HOST\r\n" + accept +
           "content-type: application/json\r\nAuthorization: Bearer t\r\nx-empty:\r\n"
           "Content-Length: 13\r\n\r\n{\"model\":\"m\"}"},
      {"a POST without a body",
       "POST",
       "/empty",
       "",
       {},
       "POST /empty HTTP/1.1\r\nHost: HOST\r\n" + accept + "Content-Length: 0\r\n\r\n"},
      {"a PUT with a body",
       "PUT",
       "/put",
       "data",
       {{"content-type", "text/plain"}},
       "PUT /put HTTP/1.1\r\nHost: HOST\r\n" + accept +
           "content-type: text/plain\r\nContent-Length: 4\r\n\r\ndata"},
      {"a DELETE",
       "DELETE",
       "/item/1",
       "",
       {},
       "DELETE /item/1 HTTP/1.1\r\nHost: HOST\r\n" + accept + "\r\n"},
      {"a HEAD",
       "HEAD",
       "/head",
       "",
       {},
       "HEAD /head HTTP/1.1\r\nHost: HOST\r\n" + accept + "\r\n"},
      {"a GET with a body",
       "GET",
       "/odd",
       "body",
       {},
       "GET /odd HTTP/1.1\r\nHost: HOST\r\n" + accept + "Content-Length: 4\r\n\r\nbody"},
      {"the caller's own accept",
       "GET",
       "/accept",
       "",
       {{"Accept", "text/event-stream"}},
       "GET /accept HTTP/1.1\r\nHost: HOST\r\nAccept: text/event-stream\r\n\r\n"},
      {"a fragment is not sent",
       "GET",
       "/frag#part",
       "",
       {},
       "GET /frag HTTP/1.1\r\nHost: HOST\r\n" + accept + "\r\n"},
      {"the caller's host",
       "GET",
       "/",
       "",
       {{"x-a", "1"}, {"host", "api.example"}},
       "GET / HTTP/1.1\r\nHost: api.example\r\n" + accept + "x-a: 1\r\n\r\n"},
      {"user information as Basic",
       "GET",
       "/who",
       "",
       {},
       "GET /who HTTP/1.1\r\nHost: HOST\r\n" + accept +
           "Authorization: Basic dXNlcjpwQHNz\r\n\r\n"},
      {"the caller's authorization over user information",
       "GET",
       "/who",
       "",
       {{"authorization", "Bearer own"}},
       "GET /who HTTP/1.1\r\nHost: HOST\r\n" + accept + "authorization: Bearer own\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> seen;
    RawServer server([&](tcp::socket& socket, int) {
      std::string request = RawServer::read_request(socket);
      {
        const std::scoped_lock lock(mutex);
        seen.push_back(std::move(request));
      }
      RawServer::write(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    });
    std::string url = server.url(c.path);
    if (c.name.find("user information") != std::string::npos) {
      url.insert(std::string_view("http://").size(), "user:p%40ss@");
    }
    const auto result = exchange(client_, request_of(c.method, url, c.body, c.headers));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->url.find('@'), std::string::npos) << "a credential in " << result->url;
    std::string wire = c.wire;
    const std::string host = server.url().substr(std::string_view("http://").size());
    if (const std::size_t at = wire.find("HOST"); at != std::string::npos) {
      wire.replace(at, 4, host);
    }
    const std::scoped_lock lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], wire);
  }
}

// The client frames each message itself: a caller's framing header would
// let the server read the body, or the next request, otherwise.
TEST_F(TransportTest, AFramingHeaderOfTheCallersIsRefused) {
  for (const std::string name : {"Content-Length", "transfer-encoding", "Expect", "connection"}) {
    SCOPED_TRACE(name);
    const auto result =
        exchange(client_, request_of("POST", "http://127.0.0.1:9/x", "body", {{name, "1"}}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ClientErrorKind::InvalidRequest) << result.error().message();
    EXPECT_EQ(result.error().message(),
              "error building request for url (http://127.0.0.1:9/x): the header \"" + name +
                  "\" frames the message, which the client does itself");
  }
}

TEST_F(TransportTest, EveryFramingIsRead) {
  struct Case {
    std::string name;
    std::string reply;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"chunked, with an extension and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Case: Kept\r\n\r\n"
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "hello world"},
      {"until the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", 200,
       "to the end"},
      {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\n\r\nold style", 200, "old style"},
      {"an interim reply first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 4\r\n\r\nlater", 202,
       "late"},
      {"a folded header", "HTTP/1.1 200 OK\r\nX-Long: one\r\n two\r\nContent-Length: 2\r\n\r\nok",
       200, "ok"},
      {"an error status with a body", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", 503,
       "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](tcp::socket& socket, int) {
      if (!RawServer::read_request(socket).empty()) {
        RawServer::write(socket, c.reply);
      }
    });
    const auto result = exchange(client_, request_of("GET", server.url("/")));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->status, c.status);
    ASSERT_TRUE(result->body.has_value()) << result->body.error().message();
    EXPECT_EQ(*result->body, c.body);
  }
}

// A body read whole with a bound: one of the bound's size is read, one byte
// more fails with TooLarge naming the bound, in every framing and whether the
// excess is announced or only arrives; the connection is closed (the server
// sees it end while the body is still open), so the next request gets a new
// one.
TEST_F(TransportTest, ABodyBeyondItsBoundFailsAndClosesItsConnection) {
  // Past the first 256 KiB, where a body read whole takes the room of its
  // bound at once.
  constexpr std::size_t BOUND = 300 * 1024;
  const std::string fits(BOUND, 'a');
  const std::string over(BOUND + 1, 'b');
  const auto chunked = [](std::string_view body) {
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 3000) {
      const std::string_view piece = body.substr(at, 3000);
      char size[16];
      const auto [end, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
      wire.append(size, end).append("\r\n").append(piece).append("\r\n");
    }
    return wire;  // the last chunk never comes: only the bound ends the read
  };
  struct Case {
    std::string name;
    std::string reply;                // after it the server keeps the connection open
    bool text = false;                // read by text(BOUND) instead of bytes(BOUND)
    std::optional<std::string> body;  // none: TooLarge
  };
  const std::vector<Case> cases = {
      {"a length of the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BOUND) + "\r\n\r\n" + fits, false,
       fits},
      {"chunks up to the bound", chunked(fits) + "0\r\n\r\n", false, fits},
      {"a length beyond the bound, announced",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\nfirst", false, std::nullopt},
      {"chunks past the bound, as text",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=latin1\r\n" +
           chunked(over).substr(std::string_view("HTTP/1.1 200 OK\r\n").size()),
       true, std::nullopt},
      {"chunks past the bound", chunked(over), false, std::nullopt},
      {"until the close, past the bound", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over,
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](tcp::socket& socket, int index) {
      if (RawServer::read_request(socket).empty()) {
        return;
      }
      RawServer::write(socket,
                       index == 0 ? c.reply : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      RawServer::drain(socket);
    });
    const auto body = run([&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
      Result response = co_await client_.send(request_of("GET", server.url("/")));
      if (!response) {
        co_return std::unexpected(response.error());
      }
      // Chosen before it is awaited: g++ 12 mishandles a conditional
      // operator inside co_await.
      asio::awaitable<std::expected<std::string, ClientError>> reading =
          c.text ? response->text(BOUND) : response->bytes(BOUND);
      co_return co_await std::move(reading);
    }());
    if (c.body) {
      ASSERT_TRUE(body.has_value()) << body.error().message();
      EXPECT_EQ(*body, *c.body);
      continue;
    }
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), ClientErrorKind::TooLarge) << body.error().message();
    EXPECT_THAT(body.error().message(),
                HasSubstr("error reading response body from url (" + server.url("/") +
                          "): the response body is larger than the limit of 307200 bytes"));
    const auto next = exchange(client_, request_of("GET", server.url("/")));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "ok");
    EXPECT_EQ(server.connections(), 1) << "the first connection was closed, not pooled";
  }
}

// A reply that is not valid HTTP is named for what it is.
TEST_F(TransportTest, MalformedRepliesAreRefused) {
  struct Case {
    std::string name;
    std::string reply;
    bool head_arrives;
  };
  const std::vector<Case> cases = {
      {"a head too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
       false},
      {"a header line without a colon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", false},
      {"a bad status line", "HTTP/1.1 2000 OK\r\n\r\n", false},
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", true},
      {"a chunk longer than it said",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](tcp::socket& socket, int) {
      if (!RawServer::read_request(socket).empty()) {
        RawServer::write(socket, c.reply);
        RawServer::drain(socket);
      }
    });
    const auto result = exchange(client_, request_of("GET", server.url("/")));
    const ClientError error = result ? result->body.error() : result.error();
    EXPECT_EQ(result.has_value(), c.head_arrives);
    EXPECT_EQ(error.kind(), ClientErrorKind::Protocol) << error.message();
    EXPECT_THAT(error.message(), HasSubstr(c.head_arrives ? "error reading response body"
                                                          : "error sending request"));
    EXPECT_THAT(error.message(), HasSubstr(server.url("/")));
  }
}

// A head whose framing is ambiguous or malformed is refused before any of it
// is handed on.
TEST_F(TransportTest, AHeadWhoseFramingIsInDoubtIsRefused) {
  const std::string body(18, 'b');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a signed length", "Content-Length: +18\r\n"},
      {"a length in hex", "Content-Length: 0x12\r\n"},
      {"a list of differing lengths", "Content-Length: 18, 19\r\n"},
      {"two differing lengths", "Content-Length: 18\r\nContent-Length: 19\r\n"},
      {"a length of 10^23", "Content-Length: 100000000000000000000000\r\n"},
      {"a length beside chunked", "Content-Length: 18\r\nTransfer-Encoding: chunked\r\n"},
      {"a CR inside a field", "X-Id: a\rSet-Cookie: b=1\r\nContent-Length: 18\r\n"},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    RawServer server([&](tcp::socket& socket, int) {
      if (!RawServer::read_request(socket).empty()) {
        RawServer::write(socket, "HTTP/1.1 200 OK\r\n" + fields + "\r\n" + body);
        RawServer::drain(socket);
      }
    });
    const auto result = exchange(client_, request_of("GET", server.url("/")));
    ASSERT_FALSE(result.has_value()) << "relayed as a " << result->status;
    EXPECT_EQ(result.error().kind(), ClientErrorKind::Protocol) << result.error().message();
    EXPECT_THAT(result.error().message(), HasSubstr("error sending request for url"));
  }
}

// A pooled connection that the server has closed, seen before the request
// goes out or only once it has: the request reaches the server on a new one.
TEST_F(TransportTest, ARequestOnAConnectionTheServerClosedGoesOnANewOne) {
  struct Case {
    std::string name;
    bool closes_while_idle;  // else only after reading the next request
  };
  const std::vector<Case> cases = {{"closed while idle", true},
                                   {"closed on the next request", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests = 0;
    std::promise<bool> close_seen;  // by the client, while the connection is idle
    std::future<bool> close_seen_future = close_seen.get_future();
    RawServer server([&](tcp::socket& socket, int index) {
      if (RawServer::read_request(socket).empty()) {
        return;
      }
      ++requests;
      RawServer::write(socket, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::string(index == 0 ? "5\r\n\r\nfirst" : "6\r\n\r\nsecond"));
      if (index == 0 && c.closes_while_idle) {
        close_seen.set_value(RawServer::shut_down_until_acknowledged(socket));
      }
      if (index == 0 && !c.closes_while_idle && !RawServer::read_request(socket).empty()) {
        ++requests;
      }
    });
    const auto first = exchange(client_, request_of("GET", server.url("/1")));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->body, "first");
    if (c.closes_while_idle) {
      ASSERT_EQ(close_seen_future.wait_for(10s), std::future_status::ready);
      ASSERT_TRUE(close_seen_future.get()) << "the client never acknowledged the close";
    }
    const auto second = exchange(client_, request_of("POST", server.url("/2"), "x"));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->body, "second");
    EXPECT_EQ(requests, c.closes_while_idle ? 2 : 3);
  }
}

TEST_F(TransportTest, AConnectionIsReusedOnlyWhenBothSidesAllow) {
  struct Case {
    std::string name;
    std::string reply;
    int connections;  // for two requests
  };
  const std::vector<Case> cases = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 1},
      {"connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       2},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int closed = 0;
    {
      RawServer server([&](tcp::socket& socket, int) {
        while (!RawServer::read_request(socket).empty()) {
          RawServer::write(socket, c.reply);
          if (c.connections == 2) {
            return;
          }
        }
      });
      for (int i = 0; i < 2; ++i) {
        const auto result = exchange(client_, request_of("GET", server.url("/")));
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->body, "ok");
      }
      // The client holds a kept connection open: it ends with the server.
      closed = server.connections();
      if (c.connections == 1) {
        EXPECT_EQ(closed, 0);
      } else {
        EXPECT_GE(closed, 1);
      }
    }
  }
}

TEST_F(TransportTest, AResponseDroppedMidBodyTakesItsConnectionAlong) {
  RawServer server([&](tcp::socket& socket, int index) {
    if (RawServer::read_request(socket).empty()) {
      return;
    }
    if (index == 0) {
      RawServer::write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
      RawServer::drain(socket);  // until the client lets go
    } else {
      RawServer::write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      RawServer::drain(socket);
    }
  });
  const bool read_part = run([&]() -> asio::awaitable<bool> {
    Result response = co_await client_.send(request_of("GET", server.url("/")));
    if (!response) {
      co_return false;
    }
    auto chunk = co_await response->next_chunk();
    co_return chunk&&* chunk&&** chunk == "first part";
  }());
  EXPECT_TRUE(read_part);
  const auto next = exchange(client_, request_of("GET", server.url("/")));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->body, "ok");
  EXPECT_EQ(server.connections(), 1) << "the first connection was closed, not reused";
}

// A chunked body whose many small chunks arrive together is handed on in a
// few pieces, as libcurl hands on what one read brings, not one piece per
// chunk: a relay writes each piece it gets.
TEST_F(TransportTest, SmallChunksThatArriveTogetherAreHandedOnTogether) {
  constexpr int CHUNKS = 200;
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body;
  for (int i = 0; i < CHUNKS; ++i) {
    const std::string event = "data: " + std::to_string(i) + "\n\n";
    std::array<char, 8> size{};
    const auto end = std::to_chars(size.data(), size.data() + size.size(), event.size(), 16).ptr;
    wire += std::string(size.data(), end) + "\r\n" + event + "\r\n";
    body += event;
  }
  wire += "0\r\n\r\n";
  RawServer server([&](tcp::socket& socket, int) {
    if (!RawServer::read_request(socket).empty()) {
      RawServer::write(socket, wire);
      RawServer::drain(socket);
    }
  });
  const auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> read;
    Result response = co_await client_.send(request_of("GET", server.url("/")));
    if (!response) {
      co_return read;
    }
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk || !*chunk) {
        co_return read;
      }
      read.push_back(std::move(**chunk));
    }
  }());
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), MAX_CHUNK_SIZE);
    joined += piece;
  }
  EXPECT_EQ(joined, body);
  EXPECT_LT(pieces.size(), CHUNKS / 10) << "pieces: " << pieces.size();
}

// What a response tells of its body without waiting: the transport knows
// when a piece of a counted body has arrived, and that the body has ended once
// its last piece is read (the end of a chunked body coming with it).
TEST_F(TransportTest, AResponseTellsWhatOfItsBodyHasArrived) {
  using Seen = std::pair<bool, bool>;  // body_ready, body_ended
  struct Case {
    std::string name;
    std::string first;       // written at once, with the head
    std::string second;      // written once the first piece has been read
    std::vector<Seen> seen;  // before each read of a piece, and after the last
  };
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"a counted body whole",
       head + "Content-Length: 5\r\n\r\nhello",
       "",
       {{true, false}, {true, true}}},
      {"a chunked body whole",
       head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "",
       // Unsure before a chunk-size line has been read.
       {{false, false}, {true, true}}},
      {"a counted body in two parts",
       head + "Content-Length: 10\r\n\r\nhello",
       "world",
       {{true, false}, {false, false}, {true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> first_read;
    auto first_read_future = first_read.get_future();
    RawServer server([&](tcp::socket& socket, int) {
      if (!RawServer::read_request(socket).empty()) {
        RawServer::write(socket, c.first);
        if (!c.second.empty()) {
          first_read_future.wait();
          RawServer::write(socket, c.second);
        }
        RawServer::drain(socket);
      }
    });
    const auto seen = run([&]() -> asio::awaitable<std::vector<Seen>> {
      std::vector<Seen> seen;
      Result response = co_await client_.send(request_of("GET", server.url("/")));
      if (!response) {
        co_return seen;
      }
      for (;;) {
        seen.push_back({response->body_ready(), response->body_ended()});
        auto chunk = co_await response->next_chunk();
        if (seen.size() == 1) {
          first_read.set_value();
        }
        if (!chunk || !*chunk) {
          co_return seen;
        }
      }
    }());
    EXPECT_EQ(seen, c.seen);
  }
}

// runtime::with_timeout cancels the read it waits for: the read fails as
// cancelled, and so does every read after it.
TEST_F(TransportTest, ACancelledReadEndsTheTransfer) {
  RawServer server([&](tcp::socket& socket, int) {
    if (!RawServer::read_request(socket).empty()) {
      RawServer::write(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
      RawServer::drain(socket);
    }
  });
  struct Outcome {
    bool timed_out = false;
    std::optional<ClientError> after;
  };
  const Outcome outcome = run([&]() -> asio::awaitable<Outcome> {
    Outcome result;
    Result response = co_await client_.send(request_of("GET", server.url("/")));
    if (!response) {
      co_return result;
    }
    auto first = co_await response->next_chunk();  // "some"
    auto second = co_await runtime::with_timeout(response->bytes(ANY_SIZE), 50ms);
    result.timed_out = first.has_value() && !second.has_value();
    auto after = co_await response->next_chunk();
    if (!after) {
      result.after = after.error();
    }
    co_return result;
  }());
  EXPECT_TRUE(outcome.timed_out);
  ASSERT_TRUE(outcome.after.has_value());
  EXPECT_EQ(outcome.after->kind(), ClientErrorKind::Cancelled) << outcome.after->message();
  EXPECT_THAT(outcome.after->message(), HasSubstr("error reading response body"));
}

// The resolver takes no per-operation cancellation of its own: a send cancelled
// while its host name resolves must still end as cancelled, not throw from its
// next wait.
TEST_F(TransportTest, ASendCancelledWhileItsHostResolvesEndsAsCancelled) {
  mock::Server server(mock::reply(200, "answer"));
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
  struct Outcome {
    bool threw = false;
    std::optional<ClientErrorKind> kind;
  };
  const Outcome outcome = run([&]() -> asio::awaitable<Outcome> {
    const auto executor = co_await asio::this_coro::executor;
    asio::cancellation_signal signal;
    std::optional<Outcome> result;
    const auto sending = [&]() -> asio::awaitable<std::optional<ClientErrorKind>> {
      Result response = co_await client_.send(request_of("GET", url));
      co_return response ? std::nullopt : std::optional(response.error().kind());
    };
    asio::co_spawn(
        executor, sending(),
        asio::bind_cancellation_slot(signal.slot(), [&](const std::exception_ptr& error,
                                                        std::optional<ClientErrorKind> kind) {
          result.emplace(Outcome{.threw = error != nullptr, .kind = kind});
        }));
    // The send runs up to the resolution, which goes on on another thread.
    co_await asio::post(executor, asio::use_awaitable);
    signal.emit(asio::cancellation_type::terminal);
    asio::steady_timer pause(executor);
    for (int i = 0; i < 2000 && !result; ++i) {
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return result.value_or(Outcome{.threw = true, .kind = std::nullopt});
  }());
  EXPECT_FALSE(outcome.threw);
  EXPECT_EQ(outcome.kind, ClientErrorKind::Cancelled);

  const auto after = exchange(client_, request_of("GET", url));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->body, "answer");
}

// Each host is held against the first one: a credential that stayed behind
// for another host goes again when the chain comes back; the URL's user
// information is such a credential too.
TEST_F(TransportTest, ACredentialReturnsWithTheChainToTheFirstHost) {
  struct Case {
    std::string name;
    std::string user_info;  // in the first URL
    ClientHeaders headers;
    std::string seen;  // by the first host when the chain is back
  };
  const std::vector<Case> cases = {
      {"an authorization header", "", {{"authorization", "Bearer secret"}}, "Bearer secret"},
      {"user information", "user:pw@", {}, "Basic dXNlcjpwdw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<mock::Server> first;
    mock::Server other([&](const mock::RecordedRequest&) {
      return mock::reply(302, "", {{"location", first->url("/back")}});
    });
    first = std::make_unique<mock::Server>([&](const mock::RecordedRequest& request) {
      if (request.target == "/back") {
        return mock::reply(200, request.header("authorization").value_or("none"));
      }
      return mock::reply(302, "", {{"location", other.url("/away")}});
    });
    std::string url = first->url("/start");
    url.insert(std::string_view("http://").size(), c.user_info);
    const auto result = exchange(client_, request_of("GET", url, "", c.headers));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->body.value_or(""), c.seen);
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("authorization"), std::nullopt);
  }
}

// A redirect from a host reached directly to one behind a proxy: the chain
// goes on through the proxy, with the redirects that are left, and the
// credential stays behind.
class ProxiedRedirectTest : public TransportTest {
 protected:
  ~ProxiedRedirectTest() override { mock::clear_proxy_environment(); }
};

TEST_F(ProxiedRedirectTest, ARedirectToAProxiedHostGoesOnThroughTheProxy) {
  // The proxy answers for elsewhere.invalid: /x redirects once more, /y answers.
  mock::Server proxy([](const mock::RecordedRequest& request) {
    if (request.target.ends_with("/x")) {
      return mock::reply(307, "", {{"location", "/y"}});
    }
    return mock::reply(200, request.method + " " + request.body + " " +
                                request.header("authorization").value_or("no credential"));
  });
  // /hop/N redirects to /hop/N-1, and /hop/0 to the proxied host.
  mock::Server origin([](const mock::RecordedRequest& request) {
    const int n = std::atoi(request.target.substr(request.target.rfind('/') + 1).c_str());
    const std::string to = n == 0 ? "http://elsewhere.invalid/x" : "/hop/" + std::to_string(n - 1);
    return mock::reply(307, "", {{"location", to}});
  });
  setenv("http_proxy", proxy.url().c_str(), 1);
  setenv("no_proxy", "127.0.0.1", 1);
  Client client = *Client::create({.timeout = 10s});

  struct Case {
    int hops;  // on the origin, each one redirect
    bool arrives;
  };
  // Two more redirects follow the origin's: to elsewhere, and from /x to /y.
  for (const Case& c : {Case{8, true}, Case{9, false}}) {
    SCOPED_TRACE(c.hops);
    const std::string url = origin.url("/hop/" + std::to_string(c.hops));
    const auto result =
        exchange(client, request_of("POST", url, "payload", {{"authorization", "Bearer secret"}}));
    if (!c.arrives) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ClientErrorKind::TooManyRedirects)
          << result.error().message();
      EXPECT_THAT(result.error().message(), HasSubstr(url)) << "errors name the URL first asked";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body.value_or(""), "POST payload no credential");
    EXPECT_EQ(result->url, "http://elsewhere.invalid/y");
    EXPECT_EQ(origin.requests().back().header("authorization"), "Bearer secret");
  }
  const auto seen = proxy.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "http://elsewhere.invalid/x");
}

}  // namespace
}  // namespace quellmar::http
