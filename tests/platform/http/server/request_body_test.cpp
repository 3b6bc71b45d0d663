// Request bodies read up to the body limit, bodies that cannot be read, and
// clients that stall while sending.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/server/curl_client.hpp"
#include "platform/http/server/h2_client.hpp"
#include "platform/http/server/server.hpp"
#include "platform/http/server/server_fixture.hpp"

namespace quellmar::http::testing {
namespace {

constexpr std::size_t LIMIT = ServerLimits{}.body_limit;

// Tells the client what the handler was given.
Handler report_body() {
  return [](Request request) -> asio::awaitable<Response> {
    if (request.body) {
      co_return text_response(200, "complete " + std::to_string(request.body->size()) + " " +
                                       std::to_string(std::hash<std::string>{}(*request.body)));
    }
    const auto& error = request.body.error();
    co_return text_response(
        200, (error.kind == BodyError::Kind::TooLong ? "too long: " : "failed: ") + error.reason);
  };
}

std::string complete(const std::string& body) {
  return "complete " + std::to_string(body.size()) + " " +
         std::to_string(std::hash<std::string>{}(body));
}

std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>('a' + i % 26);
  }
  return body;
}

TEST(RequestBody, IsReadUpToTheLimitAndFlaggedAboveIt) {
  RunningServer server(report_body());
  enum class Upload { Length, LengthAfterContinue, Chunked };
  struct Case {
    std::string name;
    Protocol protocol;
    Upload upload;
    std::size_t size;
    bool too_long;
  };
  const std::vector<Case> cases = {
      {"empty", Protocol::Http1, Upload::Length, 0, false},
      {"at the limit", Protocol::Http1, Upload::Length, LIMIT, false},
      {"one byte over", Protocol::Http1, Upload::Length, LIMIT + 1, true},
      {"at the limit, 100-continue", Protocol::Http1, Upload::LengthAfterContinue, LIMIT, false},
      {"one byte over, 100-continue", Protocol::Http1, Upload::LengthAfterContinue, LIMIT + 1,
       true},
      {"chunked at the limit", Protocol::Http1, Upload::Chunked, LIMIT, false},
      {"chunked one byte over", Protocol::Http1, Upload::Chunked, LIMIT + 1, true},
      {"HTTP/2 empty", Protocol::Http2, Upload::Length, 0, false},
      {"HTTP/2 at the limit", Protocol::Http2, Upload::Length, LIMIT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = patterned(c.size);
    CurlRequest request{.method = "POST", .path = "/", .body = body};
    request.chunked_upload = c.upload == Upload::Chunked;
    if (c.upload == Upload::LengthAfterContinue) {
      request.headers.push_back("Expect: 100-continue");
    } else {
      request.headers.push_back("Expect:");
    }

    const auto reply = CurlClient(c.protocol, server.port()).perform(request);

    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, c.too_long ? "too long: length limit exceeded" : complete(body));
  }
}

// The reply goes out as soon as the body has gone past the limit. The bytes
// the client still sends are taken in and discarded up to a bound, so that it
// sees the reply; a client that goes on past the bound is asked to stop with
// RST_STREAM(NO_ERROR), which must not cost it the reply.
TEST(Http2RequestBody, AboveTheLimitIsAnsweredAtOnce) {
  RunningServer server(report_body());
  for (const std::size_t size : {LIMIT + 1, 3 * LIMIT, LIMIT + 9 * 1024 * 1024}) {
    SCOPED_TRACE(size);
    H2Client client(server.port());

    const auto replies = client.exchange({{.method = "POST", .body = patterned(size)}});

    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "too long: length limit exceeded");
    EXPECT_EQ(replies[0].close_code, NGHTTP2_NO_ERROR);
  }
}

// libcurl 7.88 (like Python's h2) reports a reset that comes while it is still
// sending as a failure of the transfer, and drops the reply it has read.
TEST(Http2EarlyReply, ReachesAClientThatIsStillSending) {
  RunningServer server(report_body(), {},
                       [](const Request& head) { return head.path != "/unread"; });
  struct Case {
    std::string name;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"body past the limit", "/", "too long: length limit exceeded"},
      {"body that no handler reads", "/unread", complete("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlClient client(Protocol::Http2, server.port());

    const auto reply = client.perform(
        {.method = "POST", .path = c.path, .headers = {"Expect:"}, .body = patterned(3 * LIMIT)});

    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, c.expected);
  }
}

// A body that no handler reads is not waited for: the reply goes out at once
// and the body is discarded as it comes, its window given back, so that the
// client can send it whole. A client that then never ends it is reset once
// the body timeout has passed.
TEST(Http2UnreadBody, IsDiscardedAndTheReplyGoesOutAtOnce) {
  constexpr std::size_t STREAMS = 20;
  constexpr std::size_t SIZE = 64 * 1024;
  RunningServer server(report_body(),
                       ServerLimits{.idle_timeout = std::chrono::seconds(5),
                                    .body_timeout = std::chrono::seconds(1)},
                       [](const Request& head) { return head.path == "/read"; });
  H2Client client(server.port());
  const auto body = patterned(SIZE);
  const std::vector<H2Request> requests(
      STREAMS, {.method = "POST", .path = "/unread", .body = body, .end_body = false});

  const auto replies = client.exchange(requests);

  ASSERT_EQ(replies.size(), STREAMS);
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, complete(""));
    EXPECT_EQ(reply.uploaded, SIZE);
    EXPECT_EQ(reply.close_code, NGHTTP2_NO_ERROR);
  }
}

TEST(Http2RequestBody, ThatNeverEndsTimesOut) {
  RunningServer server(report_body(), ServerLimits{.idle_timeout = std::chrono::seconds(5),
                                                   .body_timeout = std::chrono::milliseconds(100)});
  H2Client client(server.port());

  const auto replies = client.exchange({{.method = "POST", .body = "abc", .end_body = false}});

  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].body, "failed: timed out reading the request body");
  EXPECT_EQ(replies[0].close_code, NGHTTP2_NO_ERROR);
}

// Eight bodies on one connection, their handlers holding them until the client
// has to wait: the windows the server grants, added to the bytes it holds,
// never go past the connection's budget, and every body still gets through.
TEST(Http2RequestBody, WindowsKeepToTheConnectionBudget) {
  constexpr std::size_t BUDGET = 256 * 1024;
  constexpr std::size_t SIZE = 50 * 1024;
  constexpr std::uint32_t STREAMS = 8;
  const ServerLimits limits{
      .body_limit = 60 * 1024, .max_concurrent_streams = STREAMS, .connection_body_budget = BUDGET};
  for (const bool with_length : {false, true}) {
    SCOPED_TRACE(with_length ? "with a length" : "without a length");
    Gate release;
    const Handler report = report_body();
    RunningServer server(
        [&](Request request) -> asio::awaitable<Response> {
          co_await release.wait();
          co_return co_await report(std::move(request));
        },
        limits);
    H2Client client(server.port());
    std::vector<H2Request> requests;
    std::vector<std::string> bodies;
    for (std::uint32_t i = 0; i < STREAMS; ++i) {
      bodies.push_back(patterned(SIZE) + std::to_string(i));
    }
    for (const auto& body : bodies) {
      H2Request request{.method = "POST", .body = body};
      if (with_length) {
        request.headers.emplace_back("content-length", std::to_string(body.size()));
      }
      requests.push_back(std::move(request));
    }

    const auto replies = client.exchange(requests, [&] { release.open(); });

    ASSERT_EQ(replies.size(), STREAMS);
    for (std::uint32_t i = 0; i < STREAMS; ++i) {
      EXPECT_EQ(replies[i].body, complete(bodies[i])) << i;
    }
    EXPECT_LE(client.peak_allowance(), BUDGET);
  }
}

TEST(RequestBody, FollowsTheConfiguredLimit) {
  RunningServer server(report_body(), ServerLimits{.body_limit = 10});

  for (const auto protocol : {Protocol::Http1, Protocol::Http2}) {
    SCOPED_TRACE(to_string(protocol));
    CurlClient client(protocol, server.port());
    EXPECT_EQ(client.perform({.method = "POST", .body = "0123456789"}).body,
              complete("0123456789"));
    EXPECT_EQ(client.perform({.method = "POST", .body = "0123456789a"}).body,
              "too long: length limit exceeded");
  }
}

TEST(RequestBody, MalformedChunkingIsReportedToTheHandler) {
  RunningServer server(report_body());
  RawConnection connection(server.port());

  connection.send(
      "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\nzz\r\n");
  const auto received = connection.read_until_closed();

  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with("\r\n\r\nfailed: bad chunk")) << received;
}

TEST(Http2RequestHead, AboveTheHeaderLimitResetsOnlyItsStream) {
  RunningServer server(report_body(), ServerLimits{.header_limit = 4096});
  H2Client client(server.port());

  const auto replies = client.exchange({
      {.path = "/big", .headers = {{"x-big", std::string(5000, 'a')}}},
      {.path = "/small", .headers = {{"x-small", std::string(100, 'a')}}},
  });

  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0].status, 0);
  EXPECT_NE(replies[0].close_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].body, complete(""));
}

// Each stalled client sends the start of a request one byte at a time and then
// nothing more. There are more of them than the server has threads, so a
// server that waited for any of them on a thread of its own would stall.
TEST(StalledClients, DoNotHoldUpOtherConnections) {
  RunningServer server(report_body());
  const std::vector<std::string> stalled_starts = {
      "GET /health HTTP/1.1\r\nHo",
      "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc",
      "PRI * HTTP/2.0\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "G",
  };
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (const auto& start : stalled_starts) {
    stalled.push_back(std::make_unique<RawConnection>(server.port()));
    for (const char byte : start) {
      stalled.back()->send(std::string_view(&byte, 1));
    }
  }

  for (const auto protocol : {Protocol::Http1, Protocol::Http2}) {
    SCOPED_TRACE(to_string(protocol));
    const auto reply = CurlClient(protocol, server.port()).perform({.method = "GET"});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, complete(""));
  }
}

// A connection that stays silent past the idle timeout is closed; the small
// timeout only makes the test quick, nothing here measures time.
TEST(StalledClients, AreDisconnectedAfterTheIdleTimeout) {
  RunningServer server(report_body(), ServerLimits{.idle_timeout = std::chrono::milliseconds(50)});
  for (const std::string start : {"", "GET / HTTP/1.1\r\n", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}) {
    SCOPED_TRACE(start);
    RawConnection connection(server.port());
    connection.send(start);
    const auto received = connection.read_until_closed();
    EXPECT_TRUE(connection.closed_by_server());
    EXPECT_EQ(received.find("complete"), std::string::npos) << received;
  }
}

}  // namespace
}  // namespace quellmar::http::testing
