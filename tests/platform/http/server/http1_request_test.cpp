// How an HTTP/1.1 connection reads what frames a request: trailer sections
// against the header limit, transfer codings that leave the body's length in
// doubt, bodies that stop arriving, and bodies the handler does not read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/http/server/server.hpp"
#include "platform/http/server/server_fixture.hpp"

namespace quellmar::http::testing {
namespace {

using namespace std::chrono_literals;

// Tells the client which request the handler was given and what of its body.
Handler describe_request() {
  return [](Request request) -> asio::awaitable<Response> {
    std::string text = "served " + request.path + " ";
    if (request.body) {
      text += "body[" + *request.body + "]";
    } else {
      text += "refused body: " + request.body.error().reason;
    }
    co_return text_response(200, std::move(text));
  };
}

// Only the path "/read" has its body read.
bool reads_only_read(const Request& head) {
  return head.path == "/read";
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string chunked_post(std::string_view path, std::string_view trailer) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n" +
         std::string(trailer) + "\r\n";
}

std::string trailer_fields(std::size_t count, std::size_t value_size) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) {
    fields += "X-T" + std::to_string(i) + ": " + std::string(value_size, 'a') + "\r\n";
  }
  return fields;
}

// A trailer section counts against the header limit, together with the head;
// a field longer than Beast can hold (only a header limit above 64 KiB lets
// one through) is refused the same way instead of ending the process. A
// chunk-size line may take the header limit on its own.
TEST(Http1Trailers, BeyondTheHeaderLimitAreRefusedAndTheServerGoesOn) {
  struct Case {
    std::string name;
    std::size_t header_limit;
    std::string request;
    std::string status_line;
    std::string served;  // what the handler was given; empty when it did not run
    bool next_served;    // the request after it on the connection
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  const std::string huge = std::string(70'000, 'a');
  const std::vector<Case> cases = {
      {"no trailer", 65'536, chunked_post("/read", ""), ok, "served /read body[abc]", true},
      {"small trailer", 65'536, chunked_post("/read", "X-T: 1\r\n"), ok, "served /read body[abc]",
       true},
      {"trailer under the limit", 65'536, chunked_post("/read", trailer_fields(50, 1000)), ok,
       "served /read body[abc]", true},
      {"one field value of 70,000 bytes", 65'536, chunked_post("/read", "X-T: " + huge + "\r\n"),
       too_large, "", false},
      {"many fields past the limit", 65'536, chunked_post("/read", trailer_fields(100, 1000)),
       too_large, "", false},
      {"the head and the trailer together past the limit", 4096,
       "POST /read HTTP/1.1\r\nHost: test\r\nX-Pad: " + std::string(3000, 'p') +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailer_fields(2, 1000) + "\r\n",
       too_large, "", false},
      {"the last chunk's extensions past the limit", 65'536,
       "POST /read HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n0;x=" + huge +
           "\r\n\r\n",
       too_large, "", false},
      {"on a path that does not read its body, answered before the trailer", 65'536,
       chunked_post("/health", "X-T: " + huge + "\r\n"), ok, "served /health body[]", false},
      {"trailer value too long to store, under a large limit", 1'048'576,
       chunked_post("/read", "X-T: " + huge + "\r\n"), too_large, "", false},
      {"trailer name too long to store, under a large limit", 1'048'576,
       chunked_post("/read", huge + ": 1\r\n"), too_large, "", false},
      {"head field too long to store, under a large limit", 1'048'576,
       "GET /read HTTP/1.1\r\nHost: test\r\nX-Big: " + huge + "\r\n\r\n", too_large, "", false},
      {"a chunk's extensions past the limit", 65'536,
       "POST /read HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n3;x=" + huge +
           "\r\nabc\r\n0\r\n\r\n",
       ok, "served /read refused body: chunk header too large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer server(describe_request(), ServerLimits{.header_limit = c.header_limit},
                         reads_only_read);
    {
      RawConnection connection(server.port());
      connection.send(c.request);
      connection.send("GET /next HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
      const auto received = connection.read_until_closed();
      EXPECT_TRUE(received.starts_with(c.status_line)) << received.substr(0, 300);
      EXPECT_EQ(count_of(received, "served "),
                (c.served.empty() ? 0U : 1U) + (c.next_served ? 1U : 0U))
          << received.substr(0, 300);
      if (!c.served.empty()) {
        EXPECT_NE(received.find(c.served), std::string::npos) << received.substr(0, 300);
      }
      EXPECT_TRUE(connection.closed_by_server());
    }
    RawConnection after(server.port());
    after.send("GET /after HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    EXPECT_NE(after.read_until_closed().find("served /after"), std::string::npos)
        << "the server goes on serving";
  }
}

// Only one final "chunked", in a request of HTTP/1.1 without a Content-Length,
// tells where the body ends. Anything else is refused before a handler runs,
// and the connection closes so that what follows is never read as a request.
// An HTTP/1.1 request must name its host, even with an absolute target;
// HTTP/1.0 requests need not. A refused one is answered before any handler
// runs, and the connection closes.
TEST(Http1Framing, AnHttp11RequestWithoutHostIsRefused) {
  RunningServer server(describe_request());
  struct Case {
    std::string name;
    std::string request;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", true},
      {"HTTP/1.1 with an absolute target and no Host", "GET http://test/a HTTP/1.1\r\n\r\n", true},
      {"HTTP/1.1 with Host in another case", "GET /a HTTP/1.1\r\nhOST: test\r\n\r\n", false},
      {"HTTP/1.1 with an empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", false},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    // A request that is served is followed by one that closes the connection.
    connection.send(c.request + "GET /next HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    const auto received = connection.read_until_closed();

    EXPECT_TRUE(connection.closed_by_server());
    if (c.refused) {
      EXPECT_TRUE(received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << received;
      EXPECT_NE(received.find("\r\nDate: "), std::string::npos) << received;
      EXPECT_EQ(count_of(received, "HTTP/1."), 1U) << received;
      EXPECT_EQ(received.find("served"), std::string::npos) << received;
    } else {
      EXPECT_EQ(count_of(received, "served /a "), 1U) << received;
      EXPECT_EQ(count_of(received, "served /next "), 1U) << received;
    }
  }
}

TEST(Http1Framing, ThatLeavesTheBodyLengthInDoubtIsRefused) {
  RunningServer server(describe_request(), {}, reads_only_read);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string version;
    std::vector<std::string> fields;
    std::string body;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"chunked", "1.1", {"Transfer-Encoding: chunked"}, "3\r\nabc\r\n0\r\n\r\n", false},
      {"chunked in another case",
       "1.1",
       {"Transfer-Encoding: ChunKed"},
       "3\r\nabc\r\n0\r\n\r\n",
       false},
      {"chunked with blanks and an empty element",
       "1.1",
       {"Transfer-Encoding:  , chunked \t"},
       "3\r\nabc\r\n0\r\n\r\n",
       false},
      {"one Content-Length written twice", "1.1", {"Content-Length: 3, 3"}, "abc", false},
      {"an unknown coding with a zero length",
       "1.1",
       {"Transfer-Encoding: xchunked", "Content-Length: 0"},
       smuggled,
       true},
      {"chunked, then identity",
       "1.1",
       {"Transfer-Encoding: chunked, identity", "Content-Length: 0"},
       smuggled,
       true},
      {"chunked, then identity, without a length",
       "1.1",
       {"Transfer-Encoding: chunked, identity"},
       smuggled,
       true},
      {"a coding before chunked", "1.1", {"Transfer-Encoding: gzip, chunked"}, "0\r\n\r\n", true},
      {"chunked twice in one field",
       "1.1",
       {"Transfer-Encoding: chunked, chunked"},
       "0\r\n\r\n",
       true},
      {"chunked twice in two fields",
       "1.1",
       {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
       "0\r\n\r\n",
       true},
      {"a coding in a field before chunked",
       "1.1",
       {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"},
       "0\r\n\r\n",
       true},
      {"chunked with a parameter", "1.1", {"Transfer-Encoding: chunked;q=1"}, "0\r\n\r\n", true},
      {"an empty coding list", "1.1", {"Transfer-Encoding: "}, smuggled, true},
      {"chunked with a length after it",
       "1.1",
       {"Transfer-Encoding: chunked", "Content-Length: 5"},
       "0\r\n\r\n",
       true},
      {"chunked with a length before it",
       "1.1",
       {"Content-Length: 5", "Transfer-Encoding: chunked"},
       "0\r\n\r\n",
       true},
      {"chunked in HTTP/1.0", "1.0", {"Transfer-Encoding: chunked"}, "0\r\n\r\n", true},
      {"lengths that differ in one field", "1.1", {"Content-Length: 3, 4"}, "abc", true},
      {"lengths that differ in two fields",
       "1.1",
       {"Content-Length: 3", "Content-Length: 4"},
       "abc",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string path : {"/read", "/health"}) {
      SCOPED_TRACE(path);
      RawConnection connection(server.port());
      std::string request = "POST " + path + " HTTP/" + c.version + "\r\nHost: test\r\n";
      for (const auto& field : c.fields) {
        request += field + "\r\n";
      }
      connection.send(request + "\r\n" + c.body + smuggled);
      const auto received = connection.read_until_closed();

      EXPECT_EQ(count_of(received, "served /smuggled"), c.refused ? 0U : 1U) << received;
      if (c.refused) {
        EXPECT_TRUE(received.starts_with("HTTP/1.1 400 Bad Request\r\n")) << received;
        EXPECT_EQ(count_of(received, "HTTP/1."), 1U) << received;
        EXPECT_TRUE(connection.closed_by_server());
      } else {
        EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
        EXPECT_NE(received.find(path == "/read" ? "body[abc]" : "body[]"), std::string::npos)
            << received;
      }
    }
  }
}

// The reply tells the client why its body was not read; only then does the
// connection close. (The short timeout only makes the test quick.)
TEST(Http1RequestBody, ThatStopsArrivingIsAnsweredThenTheConnectionCloses) {
  RunningServer server(describe_request(), ServerLimits{.body_timeout = 100ms});
  const std::vector<std::string> starts = {
      "POST /read HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc",
      "POST /read HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\n",
      "POST /read HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "POST /read HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX",
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start);
    RawConnection connection(server.port());
    connection.send(start);
    const auto received = connection.read_until_closed();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("refused body: timed out reading the request body")) << received;
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// A request whose body the handler does not read is answered without waiting
// for the body; the body that follows is read and dropped, so that the next
// request on the connection is served as itself.
TEST(Http1RequestBody, ThatIsNotReadIsSkipped) {
  RunningServer server(describe_request(), ServerLimits{.body_limit = 1000}, reads_only_read);
  const std::string next = "GET /next HTTP/1.1\r\nHost: test\r\n\r\n";
  const std::string lookalike = "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string first_part;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"with a length, sent in part",
       "POST /health HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n", std::string(10, 'x'),
       std::string(90, 'x')},
      {"that looks like a request",
       "POST /health HTTP/1.1\r\nHost: test\r\nContent-Length: " +
           std::to_string(lookalike.size()) + "\r\n\r\n",
       "", lookalike},
      {"chunked, sent in part",
       "POST /unknown HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nab",
       "cde\r\n0\r\nX-T: 1\r\n\r\n"},
      {"at the body limit", "POST /health HTTP/1.1\r\nHost: test\r\nContent-Length: 1000\r\n\r\n",
       "", std::string(1000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    connection.send(c.head + c.first_part);
    const auto first = connection.read_response();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_TRUE(first.ends_with("body[]")) << first;
    EXPECT_EQ(first.find("Connection: close"), std::string::npos) << first;

    connection.send(c.rest + next);
    const auto second = connection.read_response();
    EXPECT_TRUE(second.ends_with("served /next body[]")) << second;
  }
}

// A skipped body that is too long, too slow, or awaits "100 Continue" is not
// waited for: the reply goes out and the connection closes after it.
TEST(Http1RequestBody, ThatIsNotReadEndsTheConnectionWhenItCannotBeSkipped) {
  RunningServer server(describe_request(), ServerLimits{.body_limit = 1000, .body_timeout = 100ms},
                       reads_only_read);
  struct Case {
    std::string name;
    std::string request;
    bool reply_says_close;
  };
  const std::vector<Case> cases = {
      {"length above the body limit",
       "POST /health HTTP/1.1\r\nHost: test\r\nContent-Length: 1001\r\n\r\nabc", true},
      {"waits for 100 Continue",
       "POST /health HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
       true},
      {"stops arriving", "POST /health HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc",
       false},
      {"chunked past the body limit",
       "POST /health HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'x') + "\r\n0\r\n\r\n",
       false},
      {"malformed chunking",
       "POST /health HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    connection.send(c.request);
    const auto received = connection.read_until_closed();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_EQ(received.find("HTTP/1.1 100"), std::string::npos) << received;
    EXPECT_EQ(received.find("Connection: close\r\n") != std::string::npos, c.reply_says_close)
        << received;
    EXPECT_EQ(count_of(received, "HTTP/1."), 1U) << received;
    EXPECT_TRUE(connection.closed_by_server());
  }
}

}  // namespace
}  // namespace quellmar::http::testing
