// Bytes on an HTTP/1.1 connection to the real program that curl would never
// send: framing that leaves a body's length in doubt, bodies a route does not
// read, trailer sections past the header limit.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/proxy_fixture.hpp"
#include "platform/http/server/raw_connection.hpp"

namespace quellmar::integration {
namespace {

using http::testing::RawConnection;

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class Http1WireTest : public ProxyTest {
 protected:
  void SetUp() override {
    model_ = std::make_unique<mock::Server>(model_classifies("ARCHITECTURE"));
    upstream_ = std::make_unique<mock::Server>(upstream_json(200, R"({"id":"up"})"));
    start_proxy();
  }

  [[nodiscard]] std::uint16_t port() const { return proxy_->port(); }
};

// A chat request hidden in the body of another request, behind a coding that
// is not a single final chunked, is never read as a request of its own.
TEST_P(Http1WireTest, ASmuggledChatRequestNeverReachesTheUpstream) {
  const std::string body = chat_body("design a cache");
  const std::string smuggled =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (const std::string framing :
       {"Transfer-Encoding: xchunked\r\nContent-Length: 0", "Transfer-Encoding: chunked, identity",
        "Transfer-Encoding: chunked, identity\r\nContent-Length: 0"}) {
    for (const std::string path : {"/health", "/v1/chat/completions"}) {
      SCOPED_TRACE(framing + " on " + path);
      RawConnection connection(port());
      connection.send("POST " + path + " HTTP/1.1\r\nHost: test\r\n" + framing + "\r\n\r\n" +
                      smuggled);
      const auto received = connection.read_until_closed();
      EXPECT_TRUE(received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << received;
      EXPECT_EQ(count_of(received, "HTTP/1.1 "), 1U) << received;
    }
  }
  EXPECT_TRUE(upstream_->requests().empty());
  EXPECT_EQ(requests_processed(), 0U);
}

// Only the chat route reads a body: the others answer at once, and the body
// that follows does not disturb the next request on the connection.
TEST_P(Http1WireTest, RoutesThatReadNoBodyDoNotWaitForIt) {
  struct Case {
    std::string method_and_path;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"POST /health", "HTTP/1.1 200 OK\r\n"},
      {"POST /stats", "HTTP/1.1 200 OK\r\n"},
      {"PUT /v1/models", "HTTP/1.1 200 OK\r\n"},
      {"POST /nowhere", "HTTP/1.1 404 Not Found\r\n"},
      {"OPTIONS /v1/chat/completions", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_and_path);
    RawConnection connection(port());
    connection.send(c.method_and_path + " HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n" +
                    std::string(10, 'x'));
    const auto first = connection.read_response();
    EXPECT_TRUE(first.starts_with(c.status_line)) << first;

    connection.send(std::string(90, 'x') + "GET /health HTTP/1.1\r\nHost: test\r\n\r\n");
    const auto second = connection.read_response();
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  }
}

// A trailer section past the header limit is refused on that connection; the
// program goes on serving others.
TEST_P(Http1WireTest, ATrailerPastTheHeaderLimitEndsOnlyItsConnection) {
  const std::string trailer = "X-T: " + std::string(70'000, 'a') + "\r\n";
  struct Case {
    std::string path;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      // Answered before its body is read; the connection closes at the trailer.
      {"/health", "HTTP/1.1 200 OK\r\n"},
      {"/v1/chat/completions", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawConnection connection(port());
    connection.send("POST " + c.path +
                    " HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n" +
                    trailer + "\r\n");
    const auto received = connection.read_until_closed();
    EXPECT_TRUE(received.starts_with(c.status_line)) << received.substr(0, 300);
    EXPECT_TRUE(connection.closed_by_server());

    const CurlReply health = get("/health");
    ASSERT_TRUE(health.complete()) << health.error();
    EXPECT_EQ(health.status, 200);
  }
}

// The other requests of these tests (health, statistics) go over HTTP/1.1 too.
INSTANTIATE_TEST_SUITE_P(Protocols, Http1WireTest, ::testing::Values(Protocol::Http1),
                         protocol_name);

}  // namespace
}  // namespace quellmar::integration
