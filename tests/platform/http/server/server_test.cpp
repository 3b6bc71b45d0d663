// Requests and fixed-body replies over real sockets, HTTP/1.1 and HTTP/2.
#include "platform/http/server/server.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/http/server/curl_client.hpp"
#include "platform/http/server/detail/http_date.hpp"
#include "platform/http/server/h2_client.hpp"
#include "platform/http/server/loopback.hpp"
#include "platform/http/server/server_fixture.hpp"

namespace quellmar::http::testing {
namespace {

// Each TEST_P below runs once over HTTP/1.1 and once over HTTP/2, using the Protocol values given
// when the suite is instantiated.
class ServerTest : public ::testing::TestWithParam<Protocol> {
 protected:
  Protocol protocol() const { return GetParam(); }
  long expected_version() const {
    return protocol() == Protocol::Http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
  }
};

TEST_P(ServerTest, FixedBodyCarriesHeadersAsSetAndItsOwnLength) {
  RunningServer server([](Request) -> asio::awaitable<Response> {
    // The handler's Content-Length of "999" is expected to be replaced by 5, the length of
    // "hello". The x- fields around it are expected to keep their order.
    co_return Response{.status = 201,
                       .headers = {{"content-type", "text/plain; charset=utf-8"},
                                   {"x-first", "1"},
                                   {"Content-Length", "999"},  // the server frames the body
                                   {"x-second", "two words"}},
                       .body = std::string("hello")};
  });
  CurlClient client(protocol(), server.port());

  const auto reply = client.perform({.method = "GET", .path = "/"});

  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.http_version, expected_version());
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "hello");
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("content-length"), "5");
  EXPECT_FALSE(reply.header("transfer-encoding"));
  // Only the two x- fields are collected, so the comparison checks their order and values and
  // ignores whatever other fields the reply carries.
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers) {
    if (name == "x-first" || name == "x-second") {
      names.push_back(name + "=" + value);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x-first=1", "x-second=two words"}));
}

TEST_P(ServerTest, EmptyBodyHasZeroLength) {
  RunningServer server(
      [](Request) -> asio::awaitable<Response> { co_return Response{.status = 404}; });
  CurlClient client(protocol(), server.port());

  const auto reply = client.perform({.method = "GET", .path = "/missing"});

  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("content-length"), "0");
}

TEST_P(ServerTest, HandlerSeesMethodTargetHeadersAndBody) {
  std::mutex mutex;
  std::vector<Request> seen;
  // The mutex is needed because the fixture runs the server on three threads, so the handler and
  // the test thread may touch seen at the same time.
  RunningServer server([&](Request request) -> asio::awaitable<Response> {
    const std::scoped_lock lock(mutex);
    seen.push_back(std::move(request));
    co_return text_response(200, "ok");
  });
  struct Case {
    CurlRequest request;
    std::string method;
    std::string path;
    std::string query;
    std::string body;
  };
  // The target is split at the '?': the query keeps "x", which has no '=', as sent. "/Health/"
  // keeps its capital letter and trailing slash, so the path reaches the handler without being
  // normalised.
  const std::vector<Case> cases = {
      {{.method = "GET", .path = "/v1/models?verbose=1&x", .headers = {"X-Custom: Abc"}},
       "GET",
       "/v1/models",
       "verbose=1&x",
       ""},
      {{.method = "DELETE", .path = "/health", .headers = {"X-Custom: delete"}},
       "DELETE",
       "/health",
       "",
       ""},
      {{.method = "POST",
        .path = "/v1/chat/completions",
        .headers = {"X-Custom: post", "Content-Type: application/json"},
        .body = "{\"a\":1}"},
       "POST",
       "/v1/chat/completions",
       "",
       "{\"a\":1}"},
      {{.method = "PATCH", .path = "/Health/", .headers = {"X-Custom: empty"}, .body = ""},
       "PATCH",
       "/Health/",
       "",
       ""},
  };
  CurlClient client(protocol(), server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto reply = client.perform(c.request);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    const std::scoped_lock lock(mutex);
    // Each perform is expected to bring exactly one request to the handler, and seen is cleared
    // after every case.
    ASSERT_EQ(seen.size(), 1U);
    const Request& request = seen.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    // Even a GET with nothing sent is expected to hold an empty body, not no body.
    ASSERT_TRUE(request.body.has_value());
    EXPECT_EQ(*request.body, c.body);
    const auto custom = c.request.headers.front().substr(std::string("X-Custom: ").size());
    // The lookup uses "x-custom" while HTTP/1.1 sends "X-Custom", so the request's fields are
    // found whatever the case of their name.
    EXPECT_EQ(request.headers.find("x-custom"), custom);
    seen.clear();
  }
}

TEST_P(ServerTest, HeadReplyHasLengthButNoBody) {
  RunningServer server(
      [](Request) -> asio::awaitable<Response> { co_return text_response(200, "twelve bytes"); });
  CurlClient client(protocol(), server.port());

  const auto head = client.perform({.method = "HEAD", .path = "/"});

  ASSERT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
  // "twelve bytes" is 12 characters: a HEAD reply gives the length that a GET would have, but no
  // body.
  EXPECT_EQ(head.header("content-length"), "12");
  EXPECT_EQ(head.body, "");
}

TEST_P(ServerTest, HandlerThatThrowsGetsAnEmpty500AndTheServerGoesOn) {
  RunningServer server([](Request request) -> asio::awaitable<Response> {
    if (request.path == "/throw") {
      throw std::runtime_error("handler bug");
    }
    co_return text_response(200, "fine");
  });
  CurlClient client(protocol(), server.port());

  // Both requests go through the same client, one after the other, so the second shows the server
  // keeps answering after a handler has thrown.
  const auto failed = client.perform({.method = "GET", .path = "/throw"});
  const auto fine = client.perform({.method = "GET", .path = "/"});

  ASSERT_EQ(failed.code, CURLE_OK) << curl_easy_strerror(failed.code);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  ASSERT_EQ(fine.code, CURLE_OK) << curl_easy_strerror(fine.code);
  EXPECT_EQ(fine.body, "fine");
}

// A streamed body of one chunk.
class OneChunk : public ChunkSource {
 public:
  explicit OneChunk(std::string text) : text_(std::move(text)) {}

  // The first call yields the text and leaves text_ empty. Every later call yields nullopt, which
  // ends the body after one chunk.
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    co_return std::exchange(text_, std::nullopt);
  }

 private:
  std::optional<std::string> text_;
};

// Whether |date| is the Date field of some second from |before| to now.
bool is_date_since(std::optional<std::string> date, std::int64_t before) {
  // Each second from before up to now is formatted and compared, because the reply may have been
  // stamped at any second while the request ran. If date is empty, the loop never runs and the
  // result is false.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (auto second = before; date && second <= now.time_since_epoch().count(); ++second) {
    const auto text = detail::format_http_date(second);
    if (*date == std::string_view(text.data(), text.size())) {
      return true;
    }
  }
  return false;
}

// Floored to whole seconds, like now in is_date_since, so the range checked there starts at the
// same second.
std::int64_t seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// Every reply carries the date it went out at: a fixed body, no content, a
// streamed body and the 500 of a handler that failed.
TEST_P(ServerTest, EveryReplyCarriesItsDate) {
  RunningServer server([](Request request) -> asio::awaitable<Response> {
    if (request.path == "/throw") {
      throw std::runtime_error("handler bug");
    }
    if (request.path == "/none") {
      co_return Response{.status = 204};
    }
    if (request.path == "/streamed") {
      co_return Response{.status = 200, .body = std::make_unique<OneChunk>("streamed")};
    }
    co_return text_response(200, "fixed");
  });
  CurlClient client(protocol(), server.port());

  // before is taken again for each path, so each reply is checked against its own request.
  for (const std::string path : {"/fixed", "/none", "/streamed", "/throw"}) {
    SCOPED_TRACE(path);
    const auto before = seconds_now();
    const auto reply = client.perform({.method = "GET", .path = path});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_TRUE(is_date_since(reply.header("date"), before)) << reply.header("date").value_or("");
    // Exactly one date field is expected, for the 500 of a thrown handler and for the streamed
    // body as well.
    const auto names = reply.header_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "date"), 1);
  }
}

// A field whose name or value holds CR, LF or NUL would end the head early
// and let the rest of it add fields of its own: it is left out, and the reply
// goes with the others.
TEST_P(ServerTest, AFieldThatWouldBreakTheHeadIsLeftOut) {
  RunningServer server([](Request) -> asio::awaitable<Response> {
    Response response = text_response(200, "body");
    response.headers.add("x-cr", "a\rset-cookie: injected=1");
    response.headers.add("x-lf", "a\nset-cookie: injected=2");
    response.headers.add("x-nul", std::string("a\0b", 3));
    response.headers.add("x-name\r\nset-cookie", "injected=3");
    response.headers.add("x-kept", "fine\there");
    co_return response;
  });
  CurlClient client(protocol(), server.port());

  const auto reply = client.perform({.method = "GET", .path = "/"});

  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "body");
  EXPECT_EQ(reply.header("x-kept"), "fine\there");
  // set-cookie must be absent from the reply. That shows no value or name was split into a field
  // of its own.
  for (const std::string name : {"x-cr", "x-lf", "x-nul", "set-cookie", "x-name"}) {
    EXPECT_FALSE(reply.header(name).has_value()) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServerTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) {
                           // The parameter becomes the suffix of each test name, so a failure
                           // names the protocol.
                           return info.param == Protocol::Http2 ? "Http2" : "Http1";
                         });

TEST(Http1Server, KeepsTheConnectionForTheNextRequest) {
  // The counter is atomic because the handler may run on any of the fixture's three threads.
  std::atomic<int> count = 0;
  RunningServer server([&](Request) -> asio::awaitable<Response> {
    co_return text_response(200, std::to_string(++count));
  });
  CurlClient client(Protocol::Http1, server.port());

  const auto head = client.perform({.method = "HEAD", .path = "/"});
  const auto get = client.perform({.method = "GET", .path = "/"});
  const auto post = client.perform({.method = "POST", .path = "/", .body = "x"});

  for (const auto* reply : {&head, &get, &post}) {
    ASSERT_EQ(reply->code, CURLE_OK) << curl_easy_strerror(reply->code);
  }
  // A body sent after the HEAD reply would have been read as the GET's reply.
  EXPECT_EQ(get.body, "2");
  EXPECT_EQ(post.body, "3");
  // Only the first request opens a connection: the later two reuse it.
  EXPECT_EQ(head.new_connections, 1);
  EXPECT_EQ(get.new_connections, 0);
  EXPECT_EQ(post.new_connections, 0);
}

TEST(Http1Server, AnswersPipelinedRequestsInOrder) {
  RunningServer server([](Request request) -> asio::awaitable<Response> {
    co_return text_response(200, request.path);
  });
  RawConnection connection(server.port());

  // All three requests go out in one write. The last asks to close, so the server closes after
  // answering it and read_until_closed can return.
  connection.send(
      "GET /first HTTP/1.1\r\nHost: test\r\n\r\n"
      "POST /second HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n\r\nabc"
      "GET /third HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  const auto received = connection.read_until_closed();

  // Each path is searched right after the empty line that ends a head, so it matches the body of a
  // reply and not some other text.
  const auto first = received.find("\r\n\r\n/first");
  const auto second = received.find("\r\n\r\n/second");
  const auto third = received.find("\r\n\r\n/third");
  ASSERT_NE(first, std::string::npos) << received;
  ASSERT_NE(second, std::string::npos) << received;
  ASSERT_NE(third, std::string::npos) << received;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Nothing is expected after the last reply's body.
  EXPECT_TRUE(received.ends_with("/third")) << received;
}

// A client that leaves while the handler of its request waits (as the chat
// route waits for a model and an upstream) cancels the handler at once: one
// that closes the connection and one that half-closes it alike, on its first
// request or on a later one of the same connection. The one that half-closes
// gets no reply.
TEST(Http1Server, AClientThatLeavesCancelsTheWaitingHandlerAtOnce) {
  struct Case {
    std::string name;
    bool answered_first;  // a request answered at once comes first
    bool half_closes;
  };
  const std::vector<Case> cases = {
      {"closes", false, false},
      {"half-closes", false, true},
      {"closes on its second request", true, false},
      {"half-closes on its second request", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::atomic<bool> opened = false;
    // held is set once the handler has reached the wait, so the client leaves only while the
    // handler is parked at the gate.
    std::promise<void> held;
    std::promise<bool> ended;  // true when the wait ended before the gate opened
    RunningServer server([&](Request request) -> asio::awaitable<Response> {
      if (request.path == "/wait") {
        held.set_value();
        co_await gate.wait();
        // opened is still false unless the test has already opened the gate, so true here means
        // that cancellation, not the gate, ended the wait.
        ended.set_value(!opened);
      }
      co_return text_response(200, request.path);
    });
    RawConnection client(server.port());
    if (c.answered_first) {
      // Answering this request first makes the waiting one the second request on the connection.
      client.send("POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
      EXPECT_TRUE(client.read_response().ends_with("/now"));
    }
    client.send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
    held.get_future().wait();
    if (c.half_closes) {
      client.shut_down_sending();
    } else {
      client.close();
    }
    auto cancelled = ended.get_future();
    // Bounded, so that a handler that is not cancelled fails the case instead
    // of hanging it.
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(HANG_GUARD_SECONDS)),
              std::future_status::ready);
    EXPECT_TRUE(cancelled.get());
    if (c.half_closes) {
      // After a half-close the server is expected to send nothing at all and then close.
      EXPECT_EQ(client.read_until_closed(), "");
      EXPECT_TRUE(client.closed_by_server());
    }
    // The flag is set before opening the gate, so a handler that the gate itself wakes would
    // report false.
    opened = true;
    gate.open();
  }
}

TEST(Http1Server, RefusesHeadsItCannotServe) {
  RunningServer server(
      [](Request) -> asio::awaitable<Response> { co_return text_response(200, "served"); });
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  // The 70,000-byte field is the case that this test expects to get 431 under the default
  // ServerLimits.
  const std::vector<Case> cases = {
      {"malformed request line", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header field", "GET / HTTP/1.1\r\nHost test\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"head above the header limit",
       "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new connection, because the server closes it after the refusal. That close
    // is what lets read_until_closed return.
    RawConnection connection(server.port());
    connection.send(c.bytes);
    const auto received = connection.read_until_closed();
    EXPECT_TRUE(received.starts_with(c.status_line)) << received.substr(0, 200);
    // "served" appears only if the handler ran, so its absence shows the refused head never
    // reached the handler.
    EXPECT_EQ(received.find("served"), std::string::npos);
  }
}

// Every handler waits until all of them have started: the requests can only
// complete if the server runs them at the same time.
class AllAtOnce {
 public:
  explicit AllAtOnce(int expected) : expected_(expected) {}

  Handler handler() {
    // arrived_ counts handlers atomically across the server's threads, and the handler whose count
    // reaches expected_ opens the gate. A handler that reaches the wait after that sees the gate
    // open and goes straight on. If fewer than expected_ handlers ever arrive, they all keep
    // waiting.
    return [this](Request request) -> asio::awaitable<Response> {
      if (++arrived_ == expected_) {
        all_arrived_.open();
      }
      co_await all_arrived_.wait();
      co_return text_response(200, request.path);
    };
  }

 private:
  int expected_;
  std::atomic<int> arrived_ = 0;
  Gate all_arrived_;
};

TEST(Http1Server, ServesConnectionsConcurrently) {
  constexpr int REQUESTS = 8;
  AllAtOnce barrier(REQUESTS);
  RunningServer server(barrier.handler());
  std::vector<CurlRequest> requests;
  for (int i = 0; i < REQUESTS; ++i) {
    requests.push_back({.method = "GET", .path = "/" + std::to_string(i)});
  }

  // The reply at index i is checked against the path "/" + i, the request it answers.
  const auto replies = perform_concurrently(Protocol::Http1, server.port(), requests);

  for (int i = 0; i < REQUESTS; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].code, CURLE_OK) << curl_easy_strerror(replies[i].code);
    EXPECT_EQ(replies[i].body, "/" + std::to_string(i));
  }
}

TEST(Http2Server, ServesManyStreamsOfOneConnectionConcurrently) {
  constexpr int STREAMS = 40;
  AllAtOnce barrier(STREAMS);
  RunningServer server(barrier.handler());
  H2Client client(server.port());
  std::vector<H2Request> requests;
  for (int i = 0; i < STREAMS; ++i) {
    // Even streams are GETs with no body, and odd streams are POSTs with the body "body", so both
    // kinds run side by side on one connection.
    requests.push_back({.method = i % 2 == 0 ? "GET" : "POST",
                        .path = "/" + std::to_string(i),
                        .body = i % 2 == 0 ? std::nullopt : std::optional<std::string>("body")});
  }

  const auto replies = client.exchange(requests);

  for (int i = 0; i < STREAMS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(replies[i].body, "/" + std::to_string(i));
    // Each stream's Content-Length must equal the body actually received.
    EXPECT_EQ(replies[i].header("content-length"), std::to_string(replies[i].body.size()));
    EXPECT_EQ(replies[i].close_code, NGHTTP2_NO_ERROR);
  }
}

// A head that nghttp2 cannot compress (a field beyond its limit) resets its
// stream at once instead of leaving it without a reply until the write
// timeout, and the connection serves the next stream.
TEST(Http2Server, AHeadThatCannotBeSentResetsItsStreamAtOnce) {
  RunningServer server([](Request request) -> asio::awaitable<Response> {
    Response response = text_response(200, "fine");
    if (request.path == "/huge") {
      // A 100 KiB value is the field that this test expects to be too large for nghttp2 to send in
      // a head.
      response.headers.add("x-huge", std::string(100 * 1024, 'h'));
    }
    co_return response;
  });
  H2Client client(server.port());

  const auto replies =
      client.exchange({{.method = "GET", .path = "/huge"}, {.method = "GET", .path = "/"}});

  ASSERT_EQ(replies.size(), 2u);
  // Status 0 means no head arrived. The stream was reset with INTERNAL_ERROR, and the next stream
  // still got "fine".
  EXPECT_EQ(replies[0].status, 0);
  EXPECT_EQ(replies[0].close_code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].body, "fine");
}

TEST(Http2Server, ServesStreamsOneAfterAnotherOnOneConnection) {
  std::atomic<int> count = 0;
  RunningServer server([&](Request request) -> asio::awaitable<Response> {
    co_return text_response(200, request.method + " " + std::to_string(++count));
  });
  H2Client client(server.port());

  const auto head = client.exchange({{.method = "HEAD", .path = "/"}});
  const auto get = client.exchange({{.method = "GET", .path = "/"}});
  const auto post = client.exchange({{.method = "POST", .path = "/", .body = "x"}});

  ASSERT_EQ(head.size(), 1U);
  EXPECT_EQ(head[0].status, 200);
  EXPECT_EQ(head[0].body, "");
  // 6 is the length of "HEAD 1", the body a GET would have had. No DATA frame was sent at all.
  EXPECT_EQ(head[0].header("content-length"), "6");
  EXPECT_TRUE(head[0].data_frame_sizes.empty());
  ASSERT_EQ(get.size(), 1U);
  EXPECT_EQ(get[0].body, "GET 2");
  ASSERT_EQ(post.size(), 1U);
  EXPECT_EQ(post[0].body, "POST 3");
}

// Each new connection goes to the next worker loop in turn, and its requests
// are handled there.
TEST(ServerWorkers, SpreadConnectionsOverTheWorkersInTurn) {
  constexpr std::size_t WORKERS = 3;
  // The pending accept on the listener's loop holds a socket of the next
  // worker's loop: the listener's loop must go first.
  std::array<asio::io_context, WORKERS> worker_loops;
  asio::io_context listener_loop;
  std::vector<asio::any_io_executor> workers;
  for (auto& loop : worker_loops) {
    workers.emplace_back(loop.get_executor());
  }
  std::mutex mutex;
  std::vector<std::size_t> served_by;
  // The handler finds which worker runs it by comparing its executor's context with each worker
  // loop. It records WORKERS if none matches, which then fails the final check.
  Handler handler = [&](Request) -> asio::awaitable<Response> {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const asio::execution_context* loop = &asio::query(executor, asio::execution::context);
    std::size_t worker = WORKERS;
    for (std::size_t i = 0; i < WORKERS; ++i) {
      if (loop == &worker_loops[i]) {
        worker = i;
      }
    }
    const std::scoped_lock lock(mutex);
    served_by.push_back(worker);
    co_return text_response(200, "ok");
  };
  Server server(listener_loop.get_executor(), handler, {}, workers);
  ASSERT_FALSE(server.bind({asio::ip::make_address("127.0.0.1"), 0}));
  asio::co_spawn(listener_loop, server.serve(), asio::detached);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { listener_loop.run(); });
  // The work guards keep the worker loops running while they have nothing to do yet. Without them,
  // run would return at once and the threads would end before any connection came in.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : worker_loops) {
    busy.emplace_back(loop.get_executor());
    threads.emplace_back([&loop] { loop.run(); });
  }

  // Each CurlClient opens a new connection, and the requests go one after another. So six
  // connections over three workers should land on 0, 1, 2, 0, 1, 2.
  for (std::size_t i = 0; i < 2 * WORKERS; ++i) {
    CurlClient client(Protocol::Http1, server.local_endpoint().port());
    const auto reply = client.perform({.method = "GET", .path = "/"});
    EXPECT_EQ(reply.status, 200);
  }

  listener_loop.stop();
  for (auto& loop : worker_loops) {
    loop.stop();
  }
  // The threads are joined before served_by is read, so every handler's write to it is finished.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(served_by, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
}

TEST(ServerBind, ReportsAPortInUse) {
  asio::io_context io;
  Handler handler = [](Request) -> asio::awaitable<Response> { co_return Response{}; };
  Server first(io.get_executor(), handler);
  ASSERT_FALSE(first.bind({asio::ip::make_address("127.0.0.1"), 0}));
  Server second(io.get_executor(), handler);

  // Binding a second server to the first's endpoint returns the error as a code instead of
  // throwing. Neither server is ever served, because io never runs.
  const auto ec = second.bind(first.local_endpoint());

  EXPECT_EQ(ec, std::errc::address_in_use) << ec.message();
}

}  // namespace
}  // namespace quellmar::http::testing
