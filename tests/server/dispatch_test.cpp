/*
 * Tests dispatch_pipeline_outcome, which turns a pipeline outcome into a forward to the upstream,
 * a local answer or a cache notice. DispatchTest starts a mock upstream that answers 201 with a
 * request id and builds state pointing at it. Its dispatch helper runs the coroutine on the loop
 * and turns an AppError into a test failure. A pipeline failure forwards the original request with
 * the client's authorization and no request id. Remote routes forward the pipeline's messages
 * without authorization and relay the id, while local and cached routes answer 200 without
 * contacting the upstream.
 */
#include "server/dispatch.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "server_fixture.hpp"
#include "support/mock_server.hpp"

namespace quellmar::server {
namespace {

using fixture::body_of;
using fixture::headers_of;
using fixture::JSON_CONTENT;
using fixture::make_state;

// Two text parts in one user message let the original request be told apart from the pipeline's
// single-string message in the forwarded bodies.
chat::ChatCompletionRequest two_part_request() {
  chat::ChatCompletionRequest request;
  request.model = "client-model";
  request.messages.push_back(chat::ChatMessage{
      .role = chat::Role::User,
      .content = chat::MessageContent::parts(
          {chat::ContentPart::text("first"), chat::ContentPart::text("second")}),
      .name = std::nullopt,
      .tool_call_id = std::nullopt,
  });
  // max_tokens 7 shows up in both kinds of forwarded body, so fields other than messages come from
  // this request even when the pipeline's messages are used.
  request.max_tokens = 7;
  return request;
}

// The request as read, written as the upstream must receive it.
constexpr std::string_view REQUEST_AS_READ =
    R"({"model":"client-model","messages":[{"role":"user","content":[{"type":"text",)"
    R"("text":"first"},{"type":"text","text":"second"}]}],"max_tokens":7})";

// The dispatch on a pipeline outcome, against a mock upstream that answers
// with a request id.
class DispatchTest : public ::testing::Test {
 protected:
  // The constructor body runs after upstream_ is built, so its url() is ready to put into the
  // config.
  DispatchTest() {
    config::Config config;
    config.server.upstream_url = upstream_.url();
    state_ = make_state(config);
  }

  // On an AppError the failure is recorded and an empty Response is returned so the test can go on
  // to its other checks.
  http::Response dispatch(std::expected<pipeline::PipelineResult, AppError> outcome,
                          std::optional<std::string> credential = std::nullopt) {
    auto reply = loop_.run(dispatch_pipeline_outcome(state_, two_part_request(),
                                                     std::move(credential), std::move(outcome)));
    if (!reply) {
      ADD_FAILURE() << reply.error().display();
      return {};
    }
    return std::move(*reply);
  }

  // local is true only for local_only, matching the "Local: true/false" in the expected log lines.
  static pipeline::PipelineResult result_for(pipeline::Route route) {
    pipeline::PipelineResult result;
    result.classification.intent = pipeline::Intent::SIMPLE_CODE;
    result.route = route;
    result.local = route == pipeline::Route::local_only;
    return result;
  }

  fixture::Loop loop_;
  // The mock answers text/plain, yet the tests expect the client's reply to carry JSON_CONTENT, so
  // the upstream's content type is not passed on.
  mock::Server upstream_{mock::Response{
      .status = 201,
      .headers = {{"content-type", "text/plain"}, {"x-request-id", "req-9"}},
      .body = "upstream says hi",
      .chunks = {},
      .cut_after = std::nullopt,
  }};
  std::shared_ptr<const AppState> state_;
};

TEST_F(DispatchTest, APipelineFailureForwardsTheRequestAsReadWithoutTheRequestId) {
  const logging::Capture log;
  const http::Response reply =
      dispatch(std::unexpected(AppError::routing("no rule \"fits\"")), "Bearer k");

  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(headers_of(reply), JSON_CONTENT);
  EXPECT_EQ(body_of(reply), "upstream says hi");
  const auto received = upstream_.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, REQUEST_AS_READ);
  // The client's credential reaches the upstream on this path, unlike the remote routes below
  // where authorization is absent.
  EXPECT_EQ(received[0].header("authorization"), "Bearer k");
  // The failure is logged once at error level with the error's display text, and no intent line is
  // logged at info level.
  EXPECT_EQ(log.messages(logging::Level::Error, "quellmar::server"),
            std::vector<std::string>{"Pipeline error: Routing error: no rule \"fits\""});
  EXPECT_TRUE(log.messages(logging::Level::Info, "quellmar::server").empty());
}

TEST_F(DispatchTest, ARemoteRouteForwardsTheProcessedMessagesWithTheRequestId) {
  const logging::Capture log;
  for (const pipeline::Route route :
       {pipeline::Route::local_then_remote, pipeline::Route::remote_only}) {
    SCOPED_TRACE(pipeline::to_string(route));
    pipeline::PipelineResult result = result_for(route);
    result.messages.push_back(chat::ChatMessage{.role = chat::Role::User,
                                                .content = chat::MessageContent::text("first"),
                                                .name = std::nullopt,
                                                .tool_call_id = std::nullopt});
    const http::Response reply = dispatch(std::move(result));

    EXPECT_EQ(reply.status, 201);
    // The upstream's x-request-id is relayed as x-quellmar-request-id after the JSON content type.
    EXPECT_EQ(headers_of(reply), (fixture::HeaderList{{"content-type", "application/json"},
                                                      {"x-quellmar-request-id", "req-9"}}));
    EXPECT_EQ(body_of(reply), "upstream says hi");
    EXPECT_EQ(upstream_.requests().back().body,
              R"({"model":"client-model","messages":[{"role":"user","content":"first"}],)"
              R"("max_tokens":7})");
    EXPECT_FALSE(upstream_.requests().back().header("authorization").has_value());
  }
  // The capture spans both loop passes, so it holds one intent line per route, in loop order.
  EXPECT_EQ(log.messages(logging::Level::Info, "quellmar::server"),
            (std::vector<std::string>{"Intent: SIMPLE_CODE, Route: local_then_remote, Local: false",
                                      "Intent: SIMPLE_CODE, Route: remote_only, Local: false"}));
}

TEST_F(DispatchTest, LocalAndCachedRoutesAnswerWithoutTheUpstream) {
  struct Case {
    std::string name;
    pipeline::Route route;
    std::size_t commands;
    std::string body_start;
    std::vector<std::string> info;
  };
  const Case cases[] = {
      {"local, no commands",
       pipeline::Route::local_only,
       0,
       R"({"choices":)",
       {"Intent: SIMPLE_CODE, Route: local_only, Local: true"}},
      {"local, two commands",
       pipeline::Route::local_only,
       2,
       R"({"choices":)",
       {"Intent: SIMPLE_CODE, Route: local_only, Local: true", "Pre-executing 2 local commands"}},
      {"cached",
       pipeline::Route::cached,
       0,
       R"({"error":{"code":"CACHE_NOT_IMPLEMENTED")",
       {"Intent: SIMPLE_CODE, Route: cached, Local: false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logging::Capture log;
    pipeline::PipelineResult result = result_for(c.route);
    // assign makes c.commands copies; two commands add the "Pre-executing 2 local commands" line,
    // and zero adds no line.
    result.local_commands.assign(c.commands, pipeline::LocalCommand{.command = "ls", .args = {}});
    const http::Response reply = dispatch(std::move(result));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(headers_of(reply), JSON_CONTENT);
    EXPECT_TRUE(body_of(reply).starts_with(c.body_start)) << body_of(reply);
    EXPECT_EQ(log.messages(logging::Level::Info, "quellmar::server"), c.info);
  }
  // Across all three cases the mock upstream received no request.
  EXPECT_TRUE(upstream_.requests().empty());
}

}  // namespace
}  // namespace quellmar::server
