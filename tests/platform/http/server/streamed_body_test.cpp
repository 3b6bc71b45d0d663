// Replies whose body is a chunk source: written as the chunks come, cut off
// when the source fails, and the source destroyed when the client goes away.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/server/curl_client.hpp"
#include "platform/http/server/h2_client.hpp"
#include "platform/http/server/raw_connection.hpp"
#include "platform/http/server/server.hpp"
#include "platform/http/server/server_fixture.hpp"

namespace quellmar::http::testing {
namespace {

// Long enough for any working server; only a broken one makes the wait run out.
constexpr auto HANG_GUARD = std::chrono::seconds(30);

// A source that plays a script: chunks, waits at gates, and a failure. One
// that |tells| says what its next step holds: at hand, a wait, or the end.
class ScriptedSource : public ChunkSource {
 public:
  struct Step {
    enum class Kind { Chunk, WaitAt, Fail } kind;
    std::string text;
    Gate* gate = nullptr;
    // Set, for a wait, as the source comes to it.
    std::promise<void>* reached = nullptr;
  };

  explicit ScriptedSource(std::vector<Step> steps, std::promise<void>* destroyed = nullptr,
                          bool tells = false, int* calls = nullptr)
      : steps_(std::move(steps)), destroyed_(destroyed), tells_(tells), calls_(calls) {}

  ~ScriptedSource() override {
    if (destroyed_ != nullptr) {
      destroyed_->set_value();
    }
  }

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    if (calls_ != nullptr) {
      ++*calls_;
    }
    while (next_ < steps_.size()) {
      const Step& step = steps_[next_++];
      switch (step.kind) {
        case Step::Kind::Chunk:
          co_return step.text;
        case Step::Kind::Fail:
          co_return std::unexpected(step.text);
        case Step::Kind::WaitAt:
          if (step.reached != nullptr) {
            step.reached->set_value();
          }
          co_await step.gate->wait();
          break;
      }
    }
    co_return std::nullopt;
  }

  Readiness readiness() const noexcept override {
    if (!tells_) {
      return Readiness::Unknown;
    }
    if (next_ == steps_.size()) {
      return Readiness::Ended;
    }
    return steps_[next_].kind == Step::Kind::WaitAt ? Readiness::Unknown : Readiness::Ready;
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::promise<void>* destroyed_;
  bool tells_;
  int* calls_;
};

using Step = ScriptedSource::Step;

Step chunk(std::string text) {
  return {Step::Kind::Chunk, std::move(text)};
}
Step wait_at(Gate& gate, std::promise<void>* reached = nullptr) {
  return {Step::Kind::WaitAt, {}, &gate, reached};
}
Step fail(std::string reason) {
  return {Step::Kind::Fail, std::move(reason)};
}

Response streamed(std::vector<Step> steps, std::promise<void>* destroyed = nullptr,
                  bool tells = false, int* calls = nullptr) {
  return Response{
      .status = 200,
      .headers = {{"content-type", "text/event-stream"}},
      .body = std::make_unique<ScriptedSource>(std::move(steps), destroyed, tells, calls)};
}

class StreamedBodyTest : public ::testing::TestWithParam<Protocol> {
 protected:
  Protocol protocol() const { return GetParam(); }
};

// The second chunk is only produced once the client has received the first:
// a server that held chunks back until the body ended would never finish.
TEST_P(StreamedBodyTest, ChunksReachTheClientAsTheyAreProduced) {
  Gate first_received;
  RunningServer server([&](Request) -> asio::awaitable<Response> {
    co_return streamed({chunk("data: 1\n\n"), wait_at(first_received), chunk("data: 2\n\n")});
  });
  std::vector<std::string> pieces;
  CurlRequest request{.method = "GET", .path = "/stream"};
  request.on_body = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    first_received.open();
    return true;
  };

  const auto reply = CurlClient(protocol(), server.port()).perform(request);

  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "data: 1\n\ndata: 2\n\n");
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front(), "data: 1\n\n");
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_FALSE(reply.header("content-length"));
  EXPECT_EQ(reply.header("transfer-encoding"),
            protocol() == Protocol::Http1 ? std::optional<std::string>("chunked") : std::nullopt);
}

// The source fails once the client has the first chunk, so that the client
// has seen the reply begin before it is cut off.
TEST_P(StreamedBodyTest, FailingSourceCutsTheReplyOff) {
  Gate first_received;
  RunningServer server([&](Request request) -> asio::awaitable<Response> {
    if (request.path == "/after") {
      co_return text_response(200, "still serving");
    }
    co_return streamed({chunk("partial"), wait_at(first_received), fail("upstream broke")});
  });
  CurlRequest request{.method = "GET", .path = "/stream"};
  request.on_body = [&](std::string_view) {
    first_received.open();
    return true;
  };

  const auto cut = CurlClient(protocol(), server.port()).perform(request);
  const auto after = CurlClient(protocol(), server.port()).perform({.path = "/after"});

  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "partial");
  ASSERT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code);
  EXPECT_EQ(after.body, "still serving");
}

// The source waits for a chunk that never comes; only the client's leaving can
// end it, and the server must then destroy it (which cancels the transfer
// behind a real source) and go on serving.
// A source that tells that its first chunk is at hand is watched from the
// wait that follows it.
TEST_P(StreamedBodyTest, ClientLeavingMidStreamDestroysTheSource) {
  for (const bool tells : {false, true}) {
    SCOPED_TRACE(tells ? "the source tells" : "the source does not tell");
    Gate never;
    std::promise<void> destroyed;
    auto destroyed_future = destroyed.get_future();
    RunningServer server([&](Request request) -> asio::awaitable<Response> {
      if (request.path == "/after") {
        co_return text_response(200, "still serving");
      }
      co_return streamed({chunk("first"), wait_at(never), chunk("never sent")}, &destroyed, tells);
    });
    CurlRequest leaving{.method = "GET", .path = "/stream"};
    leaving.on_body = [](std::string_view) { return false; };

    const auto left = CurlClient(protocol(), server.port()).perform(leaving);

    EXPECT_EQ(left.code, CURLE_WRITE_ERROR);
    EXPECT_EQ(left.body, "first");
    EXPECT_EQ(destroyed_future.wait_for(HANG_GUARD), std::future_status::ready);
    const auto after = CurlClient(protocol(), server.port()).perform({.path = "/after"});
    ASSERT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code);
    EXPECT_EQ(after.body, "still serving");
  }
}

TEST_P(StreamedBodyTest, HeadReplyDropsTheSource) {
  std::promise<void> destroyed;
  auto destroyed_future = destroyed.get_future();
  RunningServer server([&](Request) -> asio::awaitable<Response> {
    co_return streamed({chunk("not for HEAD")}, &destroyed);
  });

  const auto reply = CurlClient(protocol(), server.port()).perform({.method = "HEAD"});

  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(destroyed_future.wait_for(HANG_GUARD), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamedBodyTest,
                         ::testing::Values(Protocol::Http1, Protocol::Http2), [](const auto& info) {
                           return info.param == Protocol::Http2 ? "Http2" : "Http1";
                         });

const std::string LARGE_CHUNK(20'000, 'x');

TEST(Http1StreamedBody, IsChunkedOneChunkPerPieceAndEndedProperly) {
  RunningServer server([](Request) -> asio::awaitable<Response> {
    co_return streamed({chunk("a"), chunk(""), chunk("bb"), chunk(LARGE_CHUNK)});
  });
  RawConnection connection(server.port());

  connection.send("GET / HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  const auto received = connection.read_until_closed();

  const auto body_start = received.find("\r\n\r\n");
  ASSERT_NE(body_start, std::string::npos) << received;
  EXPECT_NE(received.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << received;
  // The empty chunk is skipped: written out, it would end the body early.
  EXPECT_EQ(received.substr(body_start + 4),
            "1\r\na\r\n2\r\nbb\r\n4e20\r\n" + LARGE_CHUNK + "\r\n0\r\n\r\n");
}

// A source whose first chunk is still to come: the head goes out before it,
// so the client learns the status while the source waits. The chunk is only
// produced once the client has read the head; a server that held the head
// back for it would never get there.
TEST(Http1StreamedBody, HeadGoesOutWhileTheFirstChunkIsAwaited) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string rest;  // what follows the head
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "5\r\nfirst\r\n0\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "first"},
  };
  for (const Case& c : cases) {
    for (const bool tells : {false, true}) {
      SCOPED_TRACE(c.request);
      SCOPED_TRACE(tells ? "the source tells" : "the source does not tell");
      Gate head_received;
      RunningServer server([&](Request) -> asio::awaitable<Response> {
        co_return streamed({wait_at(head_received), chunk("first")}, nullptr, tells);
      });
      RawConnection connection(server.port());

      connection.send(c.request);
      const auto head = connection.read_response();
      head_received.open();
      const auto rest = connection.read_until_closed();

      EXPECT_TRUE(head.starts_with(c.status_line)) << head;
      EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
      EXPECT_EQ(rest, c.rest);
    }
  }
}

// A source that tells that its body has ended is not asked for the end, which
// goes out with the last chunk; one that cannot tell is asked.
TEST(Http1StreamedBody, ASourceThatTellsItsEndIsNotAskedForIt) {
  for (const bool tells : {false, true}) {
    SCOPED_TRACE(tells ? "the source tells" : "the source does not tell");
    int calls = 0;
    RunningServer server([&](Request) -> asio::awaitable<Response> {
      co_return streamed({chunk("a"), chunk("bb")}, nullptr, tells, &calls);
    });
    RawConnection connection(server.port());

    connection.send("GET / HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    const auto received = connection.read_until_closed();

    EXPECT_TRUE(received.ends_with("\r\n\r\n1\r\na\r\n2\r\nbb\r\n0\r\n\r\n")) << received;
    EXPECT_EQ(calls, tells ? 2 : 3);
  }
}

// A request sent while a streamed reply is still going out is answered after
// it: the departure watch sees its bytes, which are no departure, and ends with
// the reply, whether that is at once or only after the source has waited.
TEST(Http1StreamedBody, ARequestPipelinedBehindItIsAnsweredAfterIt) {
  for (const auto& [held, tells] : {std::pair{false, false}, std::pair{true, false},
                                    std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(held ? "the source waits" : "the source is ready");
    SCOPED_TRACE(tells ? "and tells" : "and does not tell");
    Gate gate;
    std::promise<void> at_gate;
    std::future<void> at_gate_future = at_gate.get_future();
    RunningServer server([&](Request request) -> asio::awaitable<Response> {
      if (request.path != "/stream") {
        co_return text_response(200, "next");
      }
      std::vector<Step> steps = {chunk("a")};
      if (held) {
        steps.push_back(wait_at(gate, &at_gate));
      }
      steps.push_back(chunk("b"));
      co_return streamed(std::move(steps), nullptr, tells);
    });
    RawConnection connection(server.port());

    connection.send(
        "GET /stream HTTP/1.1\r\nHost: test\r\n\r\n"
        "GET /next HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    if (held) {
      // The source waits with the reply begun and the next request sent; the
      // bytes the server sends meanwhile wait in the socket's buffer.
      const bool reached = at_gate_future.wait_for(HANG_GUARD) == std::future_status::ready;
      gate.open();
      EXPECT_TRUE(reached) << "the source never came to its wait";
    }
    const auto received = connection.read_until_closed();

    const auto stream_end = received.find("1\r\na\r\n1\r\nb\r\n0\r\n\r\n");
    ASSERT_NE(stream_end, std::string::npos) << received;
    EXPECT_NE(received.find("HTTP/1.1 200", stream_end), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\nnext")) << received;
  }
}

// A source fails before its first chunk or after some: either way the client
// gets the reply's head and the chunks before the failure, then no proper end.
struct FailureCase {
  std::string name;
  std::vector<Step> steps;
  std::string http1_tail;  // how the bytes on the wire end
  std::string body;
};

std::vector<FailureCase> failure_cases() {
  return {
      {.name = "before the first chunk",
       .steps = {fail("upstream broke")},
       .http1_tail = "Transfer-Encoding: chunked\r\n\r\n",
       .body = ""},
      {.name = "after a chunk",
       .steps = {chunk("partial"), fail("upstream broke")},
       .http1_tail = "\r\n\r\n7\r\npartial\r\n",
       .body = "partial"},
  };
}

TEST(Http1StreamedBody, FailureLeavesTheLastChunkOut) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    RunningServer server(
        [&](Request) -> asio::awaitable<Response> { co_return streamed(c.steps); });
    RawConnection connection(server.port());

    connection.send("GET / HTTP/1.1\r\nHost: test\r\n\r\n");
    const auto received = connection.read_until_closed();

    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_TRUE(received.ends_with(c.http1_tail)) << received;
  }
}

// nghttp2 drops a reply head that is still queued when its stream is reset, so
// the reset of a source that fails at once must wait for the HEADERS frame.
TEST(Http2StreamedBody, FailureResetsTheStreamAfterItsHead) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    RunningServer server(
        [&](Request) -> asio::awaitable<Response> { co_return streamed(c.steps); });
    H2Client client(server.port());

    const auto replies = client.exchange({{.path = "/failing"}});

    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].header("content-type"), "text/event-stream");
    EXPECT_EQ(replies[0].body, c.body);
    EXPECT_EQ(replies[0].close_code, NGHTTP2_INTERNAL_ERROR);
  }
}

TEST(Http2StreamedBody, SendsOneDataFramePerChunk) {
  RunningServer server([](Request) -> asio::awaitable<Response> {
    co_return streamed({chunk("a"), chunk(""), chunk("bb"), chunk(LARGE_CHUNK)});
  });
  H2Client client(server.port());

  const auto replies = client.exchange({{.path = "/"}});

  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, "abb" + LARGE_CHUNK);
  EXPECT_FALSE(replies[0].header("content-length"));
  // 16384 is the largest frame the client allows by default; the empty frame
  // at the end carries END_STREAM.
  EXPECT_EQ(replies[0].data_frame_sizes,
            (std::vector<std::size_t>{1, 2, 16'384, LARGE_CHUNK.size() - 16'384, 0}));
  EXPECT_EQ(replies[0].close_code, NGHTTP2_NO_ERROR);
}

TEST(Http2StreamedBody, FailureResetsOnlyItsOwnStream) {
  RunningServer server([](Request request) -> asio::awaitable<Response> {
    if (request.path == "/failing") {
      co_return streamed({chunk("partial"), fail("upstream broke")});
    }
    co_return streamed({chunk("whole "), chunk("body")});
  });
  H2Client client(server.port());

  const auto replies = client.exchange({{.path = "/failing"}, {.path = "/fine"}});

  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0].body, "partial");
  EXPECT_EQ(replies[0].close_code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(replies[1].body, "whole body");
  EXPECT_EQ(replies[1].close_code, NGHTTP2_NO_ERROR);
}

TEST(Http2StreamedBody, StreamResetByTheClientDestroysTheSourceAndTheConnectionGoesOn) {
  Gate never;
  std::promise<void> destroyed;
  auto destroyed_future = destroyed.get_future();
  RunningServer server([&](Request request) -> asio::awaitable<Response> {
    if (request.path == "/after") {
      co_return text_response(200, "still serving");
    }
    co_return streamed({chunk("first"), wait_at(never)}, &destroyed);
  });
  H2Client client(server.port());

  const auto reset = client.exchange({{.path = "/stream", .reset_after_first_data = true}});

  ASSERT_EQ(reset.size(), 1U);
  EXPECT_EQ(reset[0].body, "first");
  EXPECT_EQ(reset[0].close_code, NGHTTP2_CANCEL);
  EXPECT_EQ(destroyed_future.wait_for(HANG_GUARD), std::future_status::ready);
  const auto after = client.exchange({{.path = "/after"}});
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0].body, "still serving");
}

// A client that keeps its windows closed (an initial window of 0 and never a
// WINDOW_UPDATE) can take no byte of a reply body.
H2ClientOptions closed_windows() {
  return {.initial_window = 0, .hold_windows = true};
}

TEST(Http2StalledReply, IsResetAfterTheWriteTimeoutAndItsSourceDropped) {
  for (const bool streamed_reply : {false, true}) {
    SCOPED_TRACE(streamed_reply ? "streamed" : "fixed");
    Gate never;
    std::promise<void> destroyed;
    auto destroyed_future = destroyed.get_future();
    RunningServer server(
        [&](Request request) -> asio::awaitable<Response> {
          if (request.path == "/empty") {
            co_return text_response(200, "");
          }
          if (streamed_reply) {
            co_return streamed({chunk("first"), wait_at(never)}, &destroyed);
          }
          co_return text_response(200, std::string(100'000, 'x'));
        },
        ServerLimits{.write_timeout = std::chrono::milliseconds(100)});
    H2Client client(server.port(), closed_windows());

    const auto replies = client.exchange({{.path = "/stalled"}});

    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, "");
    EXPECT_EQ(replies[0].close_code, NGHTTP2_CANCEL);
    if (streamed_reply) {
      EXPECT_EQ(destroyed_future.wait_for(HANG_GUARD), std::future_status::ready);
    }
    // The connection goes on with replies that need no window.
    const auto after = client.exchange({{.path = "/empty"}});
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].status, 200);
    EXPECT_EQ(after[0].close_code, NGHTTP2_NO_ERROR);
  }
}

// A client that stops reading is cut off once a write has waited for the
// write timeout, though the idle timeout that the connection began with is far
// longer, and the source is dropped. The reply is larger than the socket
// buffers hold, and its source never ends on its own.
TEST(Http1StalledReply, IsCutOffAfterTheWriteTimeout) {
  constexpr std::size_t CHUNKS = 32;
  constexpr std::size_t CHUNK_SIZE = 1 << 20;
  Gate never;
  std::promise<void> destroyed;
  auto destroyed_future = destroyed.get_future();
  RunningServer server(
      [&](Request) -> asio::awaitable<Response> {
        std::vector<Step> steps(CHUNKS, chunk(std::string(CHUNK_SIZE, 'x')));
        steps.push_back(wait_at(never));
        co_return streamed(std::move(steps), &destroyed);
      },
      ServerLimits{.idle_timeout = std::chrono::seconds(60),
                   .write_timeout = std::chrono::milliseconds(100)});
  RawConnection connection(server.port());
  connection.send("GET /stalled HTTP/1.1\r\nhost: test\r\n\r\n");

  ASSERT_EQ(destroyed_future.wait_for(HANG_GUARD), std::future_status::ready);
  const auto received = connection.read_until_closed();
  EXPECT_TRUE(connection.closed_by_server());
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(received.size(), CHUNKS * CHUNK_SIZE);
}

// The source fails while its first chunk still waits for the client's window:
// the stream is reset at once, not after the write timeout.
TEST(Http2StalledReply, FailingSourceIsNoticedWhileTheWindowIsClosed) {
  std::promise<void> destroyed;
  auto destroyed_future = destroyed.get_future();
  RunningServer server([&](Request) -> asio::awaitable<Response> {
    co_return streamed({chunk("first"), fail("upstream timed out")}, &destroyed);
  });
  H2Client client(server.port(), closed_windows());

  const auto replies = client.exchange({{.path = "/failing"}});

  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].close_code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(destroyed_future.wait_for(HANG_GUARD), std::future_status::ready);
}

// A reply that waits for the client's window is no work of the server's: the
// connection is idle and closes after the idle timeout.
TEST(Http2StalledReply, LeavesTheConnectionIdle) {
  RunningServer server(
      [](Request) -> asio::awaitable<Response> {
        co_return text_response(200, std::string(100'000, 'x'));
      },
      ServerLimits{.idle_timeout = std::chrono::milliseconds(100)});
  H2Client client(server.port(), closed_windows());

  const auto replies = client.exchange({{.path = "/stalled"}});

  ASSERT_EQ(replies.size(), 1U);
  EXPECT_FALSE(replies[0].close_code);
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace quellmar::http::testing
