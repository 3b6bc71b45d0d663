/*
 * Tests extract_authorization and handle_chat_completions. The credential cases expect the first
 * authorization field, matched ignoring name case, to be returned only when it holds visible text.
 * The handler test points both the upstream URL and the LLM endpoint at a port that refuses
 * connections, so every request ends in 502. It then checks that the request counter rose and the
 * request was logged before that failure, and that the bearer token text appears in no log event.
 */
#include "server/chat.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "server_fixture.hpp"

namespace quellmar::server {
namespace {

TEST(ExtractAuthorizationTest, TakesTheFirstAuthorizationValueWhenItIsVisibleText) {
  struct Case {
    std::string name;
    http::Headers headers;
    std::optional<std::string> credential;
  };
  // Allowed bytes here are tab and 0x20 through 0x7E; an empty value is still a credential, while
  // DEL, line feed, other control bytes or any byte of 0x80 and above give nullopt.
  const Case cases[] = {
      {"no header", {{"content-type", "application/json"}}, std::nullopt},
      {"a bearer token", {{"authorization", "Bearer sk-abc"}}, "Bearer sk-abc"},
      {"other letter case", {{"AuThOrIzAtIoN", "Bearer x"}}, "Bearer x"},
      {"empty value", {{"authorization", ""}}, ""},
      {"tab, space and tilde", {{"authorization", "a\tb c~"}}, "a\tb c~"},
      {"a byte of 128 or more", {{"authorization", "Bearer caf\xc3\xa9"}}, std::nullopt},
      {"DEL", {{"authorization", "Bearer \x7f"}}, std::nullopt},
      {"a control character", {{"authorization", "Bearer \x01"}}, std::nullopt},
      {"a line feed", {{"authorization", "a\nb"}}, std::nullopt},
      {"the first of two", {{"authorization", "first"}, {"Authorization", "second"}}, "first"},
      // An unusable first header is no credential; the second is never consulted.
      {"an unusable first of two",
       {{"authorization", "\x80"}, {"authorization", "second"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_authorization(c.headers), c.credential);
  }
}

TEST(ChatHandlerTest, CountsAndLogsEveryAcceptedRequestBeforeEitherRoadCanFail) {
  struct Case {
    std::optional<bool> stream;
    std::string logged;
  };
  // An absent stream flag is logged the same as false.
  const Case cases[] = {
      {std::nullopt, "Chat completion request: model=m \"x\", messages=2, stream=false"},
      {false, "Chat completion request: model=m \"x\", messages=2, stream=false"},
      {true, "Chat completion request: model=m \"x\", messages=2, stream=true"},
  };
  fixture::Loop loop;
  const fixture::RefusingPort refusing;
  config::Config config;
  config.server.upstream_url = refusing.url();
  config.llm.endpoint = refusing.url() + "/v1/chat/completions";
  const auto state = fixture::make_state(config);
  // The state is shared by all three cases, so its counter is expected to rise by exactly one per
  // case.
  std::uint64_t expected_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    const logging::Capture log;
    chat::ChatCompletionRequest request;
    // The quotes in the model name appear unchanged in the logged line.
    request.model = "m \"x\"";
    request.messages.resize(2);
    request.messages[1].content = chat::MessageContent::text("design the architecture");
    request.stream = c.stream;
    const http::Response reply = loop.run(handle_chat_completions(
        state, {{"authorization", "Bearer secret-token"}}, std::move(request)));

    // The refused connection yields 502 with an UPSTREAM_ERROR JSON body, yet the count and log
    // checks below still pass, so both happen before the upstream call.
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(fixture::headers_of(reply), fixture::JSON_CONTENT);
    EXPECT_TRUE(fixture::body_of(reply).starts_with(
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"))
        << fixture::body_of(reply);
    EXPECT_EQ(state->stats->requests(), ++expected_count);
    const auto info = log.messages(logging::Level::Info, "quellmar::server");
    ASSERT_FALSE(info.empty());
    // front() is the first info message, so the request line precedes any other info output.
    EXPECT_EQ(info.front(), c.logged);
    // No captured event, at any level, may contain the token from the authorization header.
    for (const logging::Event& event : log.events()) {
      EXPECT_EQ(event.message.find("secret-token"), std::string::npos) << event.message;
    }
  }
}

}  // namespace
}  // namespace quellmar::server
