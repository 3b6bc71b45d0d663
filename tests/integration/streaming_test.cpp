// The streaming road over the wire: the upstream's event stream relayed as it
// arrives, its error statuses, a cut-off stream and a client that leaves.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/proxy_fixture.hpp"
#include "platform/http/server/raw_connection.hpp"

namespace quellmar::integration {
namespace {

const std::string STREAM_REQUEST = chat_body("write a haiku", R"("stream":true,"n":3)");

std::vector<mock::Chunk> chunks_of(const std::vector<std::string>& pieces) {
  std::vector<mock::Chunk> chunks;
  for (const std::string& piece : pieces) {
    chunks.push_back({.data = piece});
  }
  return chunks;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) {
    all += piece;
  }
  return all;
}

class StreamingTest : public ProxyTest {
 protected:
  void start(mock::Response upstream_reply) {
    upstream_ = std::make_unique<mock::Server>(std::move(upstream_reply));
    start_proxy();
  }
  CurlReply post_stream(std::function<bool(std::string_view)> on_chunk = {}) {
    return send({.method = "POST",
                 .path = "/v1/chat/completions",
                 .headers = JSON_CONTENT_TYPE,
                 .body = STREAM_REQUEST,
                 .on_body = std::move(on_chunk)});
  }
};

TEST_P(StreamingTest, RelaysEachChunkAsTheUpstreamSendsIt) {
  // The upstream holds every chunk after the first until the client has seen
  // the one before: a proxy that gathered the body would never finish.
  const std::vector<std::string> pieces = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n",
                                           "data: [DONE]\n\n"};
  start(mock::Response{.status = 200,
                       .headers = {{"content-type", "text/event-stream"}},
                       .chunks = chunks_of(pieces),
                       .hold_chunks = true});
  std::string seen;
  std::vector<std::string> seen_at_release;
  const CurlReply reply = post_stream([&](std::string_view chunk) {
    seen += chunk;
    // Once everything sent so far has arrived, the upstream may send more.
    const std::size_t sent = seen_at_release.size() + 1;
    if (sent < pieces.size() && seen == joined({pieces.begin(), pieces.begin() + sent})) {
      seen_at_release.push_back(seen);
      upstream_->release_chunk();
    }
    return true;
  });

  ASSERT_TRUE(reply.complete()) << reply.error();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, joined(pieces));
  EXPECT_EQ(seen_at_release, (std::vector<std::string>{pieces[0], pieces[0] + pieces[1]}));
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_EQ(reply.header("cache-control"), "no-cache");
  EXPECT_EQ(reply.header("x-accel-buffering"), "no");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_FALSE(reply.header("content-length").has_value());
}

TEST_P(StreamingTest, SendsTheRequestAsReadWithoutThePipeline) {
  model_ = std::make_unique<mock::Server>(model_classifies("SHELL"));
  start(mock::Response{.status = 200, .chunks = chunks_of({"data: [DONE]\n\n"})});
  const std::string request =
      R"({"model":"gpt-test","stream":true,"user":"u","messages":[{"role":"user",)"
      R"("content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}],"temperature":1})";
  const CurlReply reply =
      send({.method = "POST",
            .path = "/v1/chat/completions",
            .headers = {"content-type: application/json", "authorization: Bearer stream-key"},
            .body = request});
  ASSERT_TRUE(reply.complete()) << reply.error();

  const auto received = upstream_->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1/chat/completions");
  EXPECT_EQ(received[0].header("authorization"), "Bearer stream-key");
  // Content parts stay parts: no compression on this road.
  EXPECT_EQ(received[0].body,
            R"({"model":"gpt-test","messages":[{"role":"user","content":[{"type":"text",)"
            R"("text":"one"},{"type":"text","text":"two"}]}],"temperature":1.0,"stream":true})");
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_EQ(
      log_lines_with("Chat completion request: model=gpt-test, messages=1, stream=true").size(),
      1u);
  EXPECT_TRUE(log_lines_with("Intent:").empty());
}

TEST_P(StreamingTest, PassesEveryByteOfTheStreamUnchanged) {
  const std::vector<std::string> pieces = {"data: {\"text\":\"caf\xc3\xa9\"}\r\n\r\n",
                                           "data: partial", " event\n\n", ": comment\n\n",
                                           std::string("\0\x01\xff", 3)};
  start(mock::Response{.status = 200,
                       .headers = {{"content-type", "text/event-stream"}},
                       .chunks = chunks_of(pieces)});
  const CurlReply reply = post_stream();
  ASSERT_TRUE(reply.complete()) << reply.error();
  EXPECT_EQ(reply.body, joined(pieces));
}

TEST_P(StreamingTest, RelaysAnUpstreamErrorStatusAsJsonInsteadOfAStream) {
  struct Case {
    unsigned status;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {401, "application/json", R"({"error":{"message":"Incorrect API key provided"}})"},
      {429, "application/json", R"({"error":{"message":"Rate limit reached"}})"},
      {500, "text/html", "<html>internal error</html>"},
      {404, "text/plain", "no such model"},
  };
  std::size_t next = 0;
  upstream_ = std::make_unique<mock::Server>([&](const mock::RecordedRequest&) {
    const Case& c = cases.at(next++ % cases.size());
    return mock::Response{.status = c.status,
                          .headers = {{"content-type", c.content_type}, {"x-request-id", "r-1"}},
                          .body = c.body};
  });
  start_proxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const CurlReply reply = post_stream();
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(reply.header("cache-control").has_value());
    EXPECT_FALSE(reply.header("x-quellmar-request-id").has_value());
  }
}

// An error reply is read whole before it is relayed, up to its bound.
TEST_P(StreamingTest, AnEndlessErrorReplyIs502NamingTheBound) {
  start(mock::Response{.status = 500,
                       .headers = {{"content-type", "application/json"}},
                       .chunks = {{.data = std::string(64 * 1024, ' ')}},
                       .endless = true});
  const CurlReply reply = post_stream();
  expect_upstream_error(reply, "Failed to read upstream response: ");
  EXPECT_NE(reply.body.find("the response body is larger than the limit of 33554432 bytes"),
            std::string::npos)
      << reply.body;
  EXPECT_TRUE(upstream_->wait_for_abandoned(1));
}

TEST_P(StreamingTest, AnUnreachableUpstreamIs502) {
  start_proxy({.upstream_url = refusing_.url()});
  expect_upstream_error(post_stream(), "Failed to call upstream: ");
  EXPECT_EQ(requests_processed(), 1u);
}

TEST_P(StreamingTest, AStreamCutMidwayEndsTheReplyWithoutAProperEnd) {
  // The upstream breaks off five bytes into its second chunk, which it sends
  // only once the client has the first: the reply has begun by then.
  const std::vector<std::string> pieces = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n",
                                           "data: [DONE]\n\n"};
  start(mock::Response{.status = 200,
                       .headers = {{"content-type", "text/event-stream"}},
                       .chunks = chunks_of(pieces),
                       .hold_chunks = true,
                       .cut_after = pieces[0].size() + 5});
  std::string seen;
  const CurlReply reply = post_stream([&](std::string_view chunk) {
    seen += chunk;
    if (seen == pieces[0]) {
      upstream_->release_chunk();
    }
    return true;
  });

  EXPECT_FALSE(reply.complete());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  // What arrived is the upstream's bytes up to the break, no error text added.
  EXPECT_TRUE(reply.body.starts_with(pieces[0])) << reply.body;
  EXPECT_TRUE(std::string_view(pieces[0] + pieces[1].substr(0, 5)).starts_with(reply.body))
      << reply.body;
  EXPECT_TRUE(get("/health").complete());
}

TEST_P(StreamingTest, TheUpstreamTimeLimitAlsoEndsALongStream) {
  upstream_ = std::make_unique<mock::Server>(
      mock::Response{.status = 200,
                     .headers = {{"content-type", "text/event-stream"}},
                     .chunks = chunks_of({"data: 1\n\n", "data: never sent\n\n"}),
                     .hold_chunks = true});
  start_proxy({.upstream_timeout_secs = 1});
  const CurlReply reply = post_stream();

  EXPECT_FALSE(reply.complete());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "data: 1\n\n");
}

TEST_P(StreamingTest, AClientThatLeavesMidStreamLeavesTheServerServing) {
  constexpr int CHUNKS = 200;
  std::vector<std::string> pieces;
  for (int i = 0; i < CHUNKS; ++i) {
    pieces.push_back(fmt::format("data: {}\n\n", std::string(1024, 'x')));
  }
  start(mock::Response{.status = 200,
                       .headers = {{"content-type", "text/event-stream"}},
                       .chunks = chunks_of(pieces),
                       .hold_chunks = true});
  const CurlReply reply = post_stream([](std::string_view) { return false; });
  EXPECT_FALSE(reply.complete());

  // The proxy notices the client's absence when it next writes to it, and
  // then drops its upstream transfer, so the upstream's writes start failing
  // long before the stream has been sent.
  bool abandoned = false;
  for (int i = 1; i < CHUNKS && !abandoned; ++i) {
    upstream_->release_chunk();
    abandoned = upstream_->wait_for_abandoned(1, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(abandoned);

  const CurlReply health = get("/health");
  EXPECT_TRUE(health.complete()) << health.error();
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(proxy_->running());
}

INSTANTIATE_TEST_SUITE_P(Protocols, StreamingTest, ::testing::ValuesIn(PROTOCOLS), protocol_name);

}  // namespace
}  // namespace quellmar::integration

namespace quellmar::integration {
namespace {

// Bytes on the wire, so over HTTP/1.1 only.
class Http1StreamingTest : public StreamingTest {};

// A model's first token may take seconds: the client gets the reply's head
// as soon as the upstream's has come, while the upstream still holds its
// first event back (until the test has seen that head).
TEST_P(Http1StreamingTest, HeadGoesOutBeforeTheFirstEvent) {
  start(mock::Response{.status = 200,
                       .headers = {{"content-type", "text/event-stream"}},
                       // The empty chunk goes out as nothing; the event waits.
                       .chunks = chunks_of({"", "data: [DONE]\n\n"}),
                       .hold_chunks = true});
  http::testing::RawConnection connection(proxy_->port());

  connection.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: test\r\n"
      "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
      std::to_string(STREAM_REQUEST.size()) + "\r\n\r\n" + STREAM_REQUEST);
  const std::string head = connection.read_response();
  upstream_->release_chunk();
  const std::string rest = connection.read_until_closed();

  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_EQ(rest, "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Protocols, Http1StreamingTest, ::testing::Values(Protocol::Http1),
                         protocol_name);

}  // namespace
}  // namespace quellmar::integration
