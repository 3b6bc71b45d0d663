/*
 * Exercises LlmClient::chat against a local mock server. It checks the exact request sent and how
 * the answer is taken from a chat completion. It also checks how each failure maps to an AppError
 * kind, a display text and at most one ERROR line under the quellmar::llm target. Each case
 * creates a client and sends one user prompt with a fixed system text on a two-thread runtime. The
 * log is captured while the call blocks.
 */
#include "pipeline/llm_client.hpp"

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "logging/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/environment.hpp"
#include "support/mock_server.hpp"
#include "support/refusing_port.hpp"

namespace quellmar::pipeline {
namespace {

using namespace std::chrono_literals;
using logging::Level;

// Runs during static initialisation, before any test, so no proxy setting in the environment can
// redirect requests away from the mock servers.
[[maybe_unused]] const bool PROXIES_CLEARED = mock::clear_proxy_environment();

constexpr std::string_view LLM = "quellmar::llm";
constexpr std::string_view SYSTEM_TEXT =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

// Wraps mock::reply with a single content-type header, JSON unless a case needs another type.
mock::Response reply(unsigned status, std::string body,
                     std::string content_type = "application/json") {
  return mock::reply(status, std::move(body), {{"content-type", std::move(content_type)}});
}

// A chat completion; |choices| is the JSON text of its choices array.
std::string completion_with(std::string_view choices, bool with_usage = true) {
  // Builds the completion around the given choices text. Without with_usage the usage object is
  // left out, which the client rejects as a parse error.
  std::string body = R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":)";
  body += choices;
  if (with_usage) {
    body += R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";
  }
  body += "}";
  return body;
}

// content_json is inserted raw, so callers pass either a quoted JSON string or a JSON array of
// parts.
std::string choice(std::string_view content_json) {
  return std::string(R"({"index":0,"message":{"role":"assistant","content":)") +
         std::string(content_json) + R"(},"finish_reason":"stop"})";
}

chat::ChatMessage user(std::string text) {
  chat::ChatMessage message;
  message.role = chat::Role::User;
  message.content = chat::MessageContent::text(std::move(text));
  return message;
}

class LlmClientTest : public ::testing::Test {
 protected:
  static config::LlmConfig endpoint(std::string url) {
    config::LlmConfig config;
    config.endpoint = std::move(url);
    return config;
  }

  // The outcome of one classification-shaped call and the ERROR lines it logged.
  struct Outcome {
    std::expected<std::string, AppError> answer;
    std::vector<std::string> errors;
  };
  // The capture starts after the client is created, so it collects only lines logged during chat.
  // errors keeps only the ERROR lines of the quellmar::llm target.
  Outcome ask(config::LlmConfig config, std::string prompt = "P") {
    auto client = LlmClient::create(std::move(config));
    EXPECT_TRUE(client.has_value());
    const logging::Capture capture;
    std::vector<chat::ChatMessage> messages = {user(std::move(prompt))};
    auto answer = runtime_.block_on(
        client->chat(std::move(messages), std::nullopt, std::string(SYSTEM_TEXT)));
    return {std::move(answer), capture.messages(Level::Error, LLM)};
  }

  // Two worker threads; block_on waits for the result of the chat call.
  runtime::Runtime runtime_ = std::move(*runtime::Runtime::start(2));
};

// The request body pins field order and values: the default model name, the system text first,
// then the prompt with its quotes escaped, temperature 0.1, top_p 0.9 and stream false.
// max_context, top_k and repeat_penalty never appear, and no authorization header is sent.
TEST_F(LlmClientTest, SendsTheClassificationRequestExactlyAsWritten) {
  mock::Server model(reply(200, completion_with("[" + choice(R"("ok")") + "]")));
  config::LlmConfig config = endpoint(model.url("/custom/chat?key=1"));
  // Carried, never sent.
  config.max_context = 1;
  config.top_k = 2;
  config.repeat_penalty = 3.5F;
  const Outcome outcome = ask(config, "Classify \"this\"");
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.answer.error().display();

  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  const mock::RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/custom/chat?key=1") << "the endpoint is used as configured";
  EXPECT_EQ(request.body,
            R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[)"
            R"({"role":"system","content":"You are a JSON-only response bot. Respond with valid )"
            R"(JSON only, no markdown."},{"role":"user","content":"Classify \"this\""}],)"
            R"("temperature":0.1,"top_p":0.9,"stream":false})");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("authorization"), std::nullopt);
}

// The answer is the first choice's content. A string is used as is, and a list of text parts is
// joined by line feeds. An empty choices array gives an empty answer. None of these cases logs
// anything.
TEST_F(LlmClientTest, AnswersWithTheFirstChoicesText) {
  struct Case {
    std::string name;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"one choice", completion_with("[" + choice(R"("{\"intent\":\"SHELL\"}")") + "]"),
       R"({"intent":"SHELL"})"},
      {"the first of two",
       completion_with("[" + choice(R"("first")") + "," + choice(R"("second")") + "]"), "first"},
      {"content parts, joined by line feeds",
       completion_with("[" + choice(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])") +
                       "]"),
       "a\nb"},
      {"no choice at all", completion_with("[]"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server model(reply(200, c.body));
    const Outcome outcome = ask(endpoint(model.url("/v1/chat/completions")));
    ASSERT_TRUE(outcome.answer.has_value()) << outcome.answer.error().display();
    EXPECT_EQ(*outcome.answer, c.answer);
    EXPECT_THAT(outcome.errors, ::testing::IsEmpty());
  }
}

// Transport failures are Http errors and log "LLM request error". Non-2xx statuses are Llm errors
// and log "LLM request failed" with the status, reason phrase and body. A 2xx reply that cannot be
// parsed is an Llm error and logs nothing.
TEST_F(LlmClientTest, ReportsEachFailureWithItsLineAndError) {
  struct Case {
    std::string name;
    std::optional<mock::Response> model;  // none: nothing listens
    std::string endpoint_path;
    std::optional<std::string> error_line;  // a regular expression; none: nothing logged
    AppError::Kind kind;
    std::string display;  // a regular expression
    // The two texts are literal: std::regex recurses once a character, and a
    // text of tens of KiB would overflow the stack.
    bool literal = false;
  };
  // cut_after ends the reply early. For the 502 the body cannot be read and shows up empty. For
  // the 200 the JSON is broken partway through.
  mock::Response cut_error = reply(502, "upstream is down", "text/plain");
  cut_error.cut_after = 5;
  mock::Response cut_reply = reply(200, completion_with("[" + choice(R"("ok")") + "]"));
  cut_reply.cut_after = 10;
  // Replies that never end: only the bound on a reply stops their reading.
  const auto endless = [](unsigned status) {
    return mock::Response{.status = status,
                          .headers = {{"content-type", "application/json"}},
                          .chunks = {{.data = std::string(16 * 1024, ' ')}},
                          .endless = true};
  };
  // 60 000 bytes: the log line shows the first 4096 followed by the total size, while display
  // carries the whole body.
  const std::string long_error(60'000, 'e');
  // The latin-1 body is read by its declared charset and appears as UTF-8 in both the log and the
  // display. A 499 has no standard reason, so the status stands alone. Endless bodies hit the
  // 65536-byte limit: for a 2xx that is a read error, and for an error status the body is left
  // empty.
  const std::vector<Case> cases = {
      {"a refused connection", std::nullopt, "", "LLM request error: .*Connection refused.*",
       AppError::Kind::Http, "HTTP request error: .*Connection refused.*"},
      {"a 500 with a plain body", reply(500, "model crashed", "text/plain"), "/v1",
       "LLM request failed: 500 Internal Server Error - model crashed", AppError::Kind::Llm,
       "LLM inference error: Request failed with status 500 Internal Server Error: model crashed"},
      {"a 503 with a latin-1 body", reply(503, "surcharg\xE9", "text/plain; charset=iso-8859-1"),
       "/v1", "LLM request failed: 503 Service Unavailable - surcharg\xC3\xA9", AppError::Kind::Llm,
       "LLM inference error: Request failed with status 503 Service Unavailable: surcharg\xC3\xA9"},
      {"a status without a standard reason", reply(499, "odd", "text/plain"), "/v1",
       "LLM request failed: 499 - odd", AppError::Kind::Llm,
       "LLM inference error: Request failed with status 499: odd"},
      {"an error whose body cannot be read", cut_error, "/v1",
       "LLM request failed: 502 Bad Gateway - ", AppError::Kind::Llm,
       "LLM inference error: Request failed with status 502 Bad Gateway: "},
      {"a 200 without usage",
       reply(200, completion_with("[" + choice(R"("x")") + "]", /*with_usage=*/false)), "/v1",
       std::nullopt, AppError::Kind::Llm,
       "LLM inference error: Failed to parse LLM response: error decoding response body: .+"},
      {"a 200 that is not JSON", reply(200, "<html>", "text/html"), "/v1", std::nullopt,
       AppError::Kind::Llm, "LLM inference error: Failed to parse LLM response: .+"},
      {"a 200 cut midway", cut_reply, "/v1", std::nullopt, AppError::Kind::Llm,
       "LLM inference error: Failed to parse LLM response: error reading response body.+"},
      {"a 200 without end", endless(200), "/v1", std::nullopt, AppError::Kind::Llm,
       "LLM inference error: Failed to parse LLM response: error reading response body.+: "
       "the response body is larger than the limit of 65536 bytes"},
      {"an error body without end", endless(500), "/v1",
       "LLM request failed: 500 Internal Server Error - ", AppError::Kind::Llm,
       "LLM inference error: Request failed with status 500 Internal Server Error: "},
      // The log line carries a few KiB of the body and names its size.
      {"a long error body", reply(500, long_error, "text/plain"), "/v1",
       "LLM request failed: 500 Internal Server Error - " + std::string(4096, 'e') +
           "... (60000 bytes in all)",
       AppError::Kind::Llm,
       "LLM inference error: Request failed with status 500 Internal Server Error: " + long_error,
       /*literal=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a model, the URL points at a RefusingPort, so the connection is refused. The port is
    // created for every case but used only when no server is set.
    std::optional<mock::Server> model;
    const mock::RefusingPort refusing;
    std::string url = refusing.url("/v1");
    if (c.model) {
      model.emplace(*c.model);
      url = model->url(c.endpoint_path);
    }
    const Outcome outcome = ask(endpoint(url));
    ASSERT_FALSE(outcome.answer.has_value());
    const AppError& error = outcome.answer.error();
    EXPECT_EQ(error.kind(), c.kind);
    // A literal case requires exact equality; otherwise the whole text must match the pattern.
    const auto matches = [&c](const std::string& text, const std::string& expected) {
      return c.literal ? text == expected : std::regex_match(text, std::regex(expected));
    };
    EXPECT_TRUE(matches(error.display(), c.display)) << error.display();
    if (c.error_line) {
      ASSERT_EQ(outcome.errors.size(), 1u);
      EXPECT_TRUE(matches(outcome.errors[0], *c.error_line)) << outcome.errors[0];
    } else {
      EXPECT_THAT(outcome.errors, ::testing::IsEmpty());
    }
  }
}

// Without a scheme, the endpoint is not a valid URL. The failure is an Http error, logged once as
// a request error.
TEST_F(LlmClientTest, AnEndpointThatIsNoUrlIsAClientError) {
  const Outcome outcome = ask(endpoint("localhost:8081/v1/chat/completions"));
  ASSERT_FALSE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer.error().kind(), AppError::Kind::Http);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_THAT(outcome.errors[0], ::testing::StartsWith("LLM request error: "));
}

// Both limits are one second: whichever passes first decides the row, and
// exactly one of the two is reported.
TEST_F(LlmClientTest, AModelThatNeverAnswersTimesOut) {
  // A head delay of an hour means the reply's head never arrives in time, so only a time limit
  // ends the call.
  mock::Response silent = reply(200, "{}");
  silent.head_delay = 1h;
  mock::Server model(silent);
  config::LlmConfig config = endpoint(model.url("/v1/chat/completions"));
  config.timeout_secs = 1;
  const Outcome outcome = ask(config);
  ASSERT_FALSE(outcome.answer.has_value());
  ASSERT_EQ(outcome.errors.size(), 1u);
  const AppError& error = outcome.answer.error();
  // A Timeout kind means the client's own limit fired. Otherwise the HTTP layer's limit fired, and
  // the Http error must report it through is_timeout.
  if (error.kind() == AppError::Kind::Timeout) {
    EXPECT_EQ(outcome.errors[0], "LLM request timeout after 1s");
    EXPECT_EQ(error.display(), "Timeout error: LLM request timed out after 1s");
  } else {
    ASSERT_EQ(error.kind(), AppError::Kind::Http) << error.display();
    ASSERT_NE(error.http_error(), nullptr);
    EXPECT_TRUE(error.http_error()->is_timeout());
    EXPECT_THAT(outcome.errors[0], ::testing::StartsWith("LLM request error: "));
  }
}

// A time limit beyond the monotonic clock is no limit: the model's late answer
// still counts.
TEST_F(LlmClientTest, AnUnrepresentableTimeLimitMeansNoLimit) {
  mock::Response late = reply(200, completion_with("[" + choice(R"("late")") + "]"));
  // A 100 ms delay shows that the call really waited, rather than failing at once on an unusable
  // deadline.
  late.head_delay = 100ms;
  mock::Server model(late);
  config::LlmConfig config = endpoint(model.url("/v1/chat/completions"));
  config.timeout_secs = std::numeric_limits<std::uint64_t>::max();
  const Outcome outcome = ask(config);
  ASSERT_TRUE(outcome.answer.has_value()) << outcome.answer.error().display();
  EXPECT_EQ(*outcome.answer, "late");
}

}  // namespace
}  // namespace quellmar::pipeline
