/*
 * Tests stream_upstream_response against a mock upstream on loopback. A 200 answer becomes a reply
 * whose body is a chunk source, and the bytes drained from that source equal the upstream's
 * chunks. Its headers are fixed event-stream headers, and the upstream's own headers are dropped.
 * An error status is relayed as a whole body with a JSON content type. Each test runs the handler
 * and the draining on one fixture::Loop and checks what the mock upstream received.
 */
#include "server/stream_relay.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "support/mock_server.hpp"

namespace quellmar::server {
namespace {

using fixture::body_of;
using fixture::headers_of;

// The whole of a streamed body, pulled as the server pulls it; "<failed: …>"
// where it fails midway.
asio::awaitable<std::string> drain(std::unique_ptr<http::ChunkSource> source) {
  std::string text;
  while (true) {
    // next() yields an error, an empty optional at the end of the body, or the next piece of text.
    // A failure is kept in the returned text as a marker rather than thrown, so the test sees how
    // far the stream got.
    auto chunk = co_await source->next();
    if (!chunk) {
      co_return text + "<failed: " + chunk.error() + ">";
    }
    if (!*chunk) {
      co_return text;
    }
    text += **chunk;
  }
}

// A one-message request with stream set. Its serialised form is what the upstream is expected to
// receive.
chat::ChatCompletionRequest streamed_request() {
  chat::ChatCompletionRequest request;
  request.model = "client-model";
  request.messages.resize(1);
  request.messages[0].content = chat::MessageContent::text("design the architecture");
  request.stream = true;
  return request;
}

TEST(StreamRelayTest, RelaysASuccessAsAnEventStreamOfTheUpstreamsBytes) {
  fixture::Loop loop;
  mock::Server upstream{mock::Response{
      .status = 200,
      .headers = {{"content-type", "text/event-stream"}, {"x-request-id", "req-1"}},
      .chunks = {{.data = "data: {\"a\":1}\n\n"}, {.data = "data: [DONE]\n\n"}},
  }};
  config::Config config;
  config.server.upstream_url = upstream.url();
  auto state = fixture::make_state(config);

  // The reply's head is built before any body bytes are pulled. The body is drained later on the
  // same loop, because the upstream client stays bound to the loop it first sent on.
  auto reply = loop.run(stream_upstream_response(state, streamed_request(), "Bearer k"));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, 200);
  // The upstream's x-request-id is not among the relayed headers. Only these three headers are
  // kept, in this order.
  EXPECT_EQ(headers_of(*reply), (fixture::HeaderList{{"content-type", "text/event-stream"},
                                                     {"cache-control", "no-cache"},
                                                     {"x-accel-buffering", "no"}}));
  auto* source = std::get_if<std::unique_ptr<http::ChunkSource>>(&reply->body);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(loop.run(drain(std::move(*source))), "data: {\"a\":1}\n\ndata: [DONE]\n\n");

  const auto received = upstream.requests();
  ASSERT_EQ(received.size(), 1u);
  // The request reaches the upstream re-serialised from the parsed request, with the client's
  // model name kept.
  EXPECT_EQ(received[0].body, R"({"model":"client-model","messages":[{"role":"user","content":)"
                              R"("design the architecture"}],"stream":true})");
  EXPECT_EQ(received[0].header("authorization"), "Bearer k");
}

// An event stream would answer 200 to a refusal: the refusal is relayed whole,
// without the request id.
TEST(StreamRelayTest, RelaysAnUpstreamErrorStatusWholeAsJson) {
  fixture::Loop loop;
  mock::Server upstream{mock::Response{
      .status = 429,
      .headers = {{"content-type", "text/plain"}, {"x-request-id", "req-2"}},
      .body = "slow down",
  }};
  config::Config config;
  config.server.upstream_url = upstream.url();
  auto state = fixture::make_state(config);

  // No authorization is given here, and the check below shows that none is added upstream.
  auto reply = loop.run(stream_upstream_response(state, streamed_request(), std::nullopt));
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, 429);
  // The upstream's text/plain content type is replaced by the JSON content type, while the body
  // "slow down" is passed on unchanged.
  EXPECT_EQ(headers_of(*reply), fixture::JSON_CONTENT);
  EXPECT_EQ(body_of(*reply), "slow down");
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_FALSE(upstream.requests()[0].header("authorization").has_value());
}

}  // namespace
}  // namespace quellmar::server
