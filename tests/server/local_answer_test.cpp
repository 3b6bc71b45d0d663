/*
 * Tests local_completion_response, which answers a chat completion without the upstream, and
 * cache_not_implemented_response. The local answer is compared whole against a template filled
 * with the expected creation time and the configured model. Whole seconds of the given clock are
 * used, fractions are dropped and times before the epoch give 0.
 */
#include "server/local_answer.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace quellmar::server {
namespace {

using fixture::body_of;
using fixture::headers_of;
using fixture::JSON_CONTENT;
using fixture::make_state;
using std::chrono::system_clock;

// The local answer with "created" left as {} for the expected time.
constexpr std::string_view LOCAL_ANSWER =
    R"({"choices":[{"finish_reason":"stop","index":0,)"
    R"("message":{"content":"Task handled locally by QUELLMAR.","role":"assistant"}}],)"
    R"("created":{},"id":"quellmar-local","model":"{}","object":"chat.completion",)"
    R"("usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})";

// The creation time is replaced first, so the second find reaches the model's placeholder;
// swapping the two lines would put each value in the other's place.
std::string local_answer(std::string_view created, std::string_view model) {
  std::string text(LOCAL_ANSWER);
  text.replace(text.find("{}"), 2, created);
  text.replace(text.find("{}"), 2, model);
  return text;
}

TEST(LocalCompletionTest, NamesTheLocalModelAndTheWholeSecondsOfTheClock) {
  struct Case {
    std::string name;
    system_clock::time_point now;
    std::string created;
  };
  // 999 ms past a second still gives that second, and -5 seconds gives 0 rather than a negative
  // number.
  const Case cases[] = {
      {"a whole second", system_clock::time_point(std::chrono::seconds(1700000123)), "1700000123"},
      {"fractions dropped",
       system_clock::time_point(std::chrono::seconds(1700000123) + std::chrono::milliseconds(999)),
       "1700000123"},
      {"the epoch", system_clock::time_point(), "0"},
      {"before the epoch", system_clock::time_point(std::chrono::seconds(-5)), "0"},
  };
  config::Config config;
  // The reply names config.llm.model, not a model from any request.
  config.llm.model = "tiny-local";
  const auto state = make_state(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response reply = local_completion_response(*state, c.now);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(headers_of(reply), JSON_CONTENT);
    EXPECT_EQ(body_of(reply), local_answer(c.created, "tiny-local"));
  }
}

TEST(CachedRouteTest, AnswersANoticeWithStatus200) {
  const http::Response reply = cache_not_implemented_response();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(headers_of(reply), JSON_CONTENT);
  EXPECT_EQ(
      body_of(reply),
      R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})");
}

}  // namespace
}  // namespace quellmar::server
