/*
 * Tests the handlers of the health, models and stats routes by calling them directly and comparing
 * each reply's status, header list and exact body bytes. The state comes from fixture::make_state,
 * which builds it as the router does. handle_health and handle_models return at once. handle_stats
 * is a coroutine, so fixture::run drives it on a loop of its own. Because whole bodies are
 * compared, the tests pin the key order and the JSON escaping of configured text.
 */
#include "server/routes.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace quellmar::server {
namespace {

using fixture::body_of;
using fixture::headers_of;
using fixture::JSON_CONTENT;
using fixture::make_state;
using fixture::run;

TEST(HealthRouteTest, AnswersTheFixedObject) {
  const http::Response reply = handle_health();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(headers_of(reply), JSON_CONTENT);
  EXPECT_EQ(body_of(reply), R"({"service":"quellmar","status":"healthy","version":"0.1.0"})");
}

TEST(ModelsRouteTest, ListsOnlyTheConfiguredLocalModel) {
  struct Case {
    std::string model;
    std::string body;
  };
  // The second model name holds quotes and a backslash. The text my "model"\v2 must come back in
  // the id as my \"model\"\\v2, so the name is escaped as a JSON string and not copied raw.
  const Case cases[] = {
      {config::LlmConfig{}.model,
       R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
       R"("owned_by":"quellmar"}],"object":"list"})"},
      {"my \"model\"\\v2",
       R"({"data":[{"created":1700000000,"id":"my \"model\"\\v2","object":"model",)"
       R"("owned_by":"quellmar"}],"object":"list"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    config::Config config;
    config.llm.model = c.model;
    const http::Response reply = handle_models(make_state(config));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(headers_of(reply), JSON_CONTENT);
    EXPECT_EQ(body_of(reply), c.body);
  }
}

TEST(StatsRouteTest, ShowsTheDefaultConfigurationAndAFreshCounter) {
  // A default Config shows the built-in endpoints, both features enabled and a count of zero.
  const http::Response reply = run(handle_stats(make_state(config::Config{})));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(headers_of(reply), JSON_CONTENT);
  EXPECT_EQ(body_of(reply), R"({"image_pipeline_enabled":true,)"
                            R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions",)"
                            R"("requests_processed":0,"tool_execution_enabled":true,)"
                            R"("upstream":"https://api.openai.com"})");
}

TEST(StatsRouteTest, ShowsConfiguredValuesAsWrittenWithJsonEscapes) {
  config::Config config;
  config.image_pipeline.enabled = false;
  config.tool_execution.enabled = false;
  // The quote and backslash in the endpoint come back escaped, and the trailing slashes of both
  // URLs are kept as written.
  config.llm.endpoint = "http://models.internal/a\"b\\c/";
  config.server.upstream_url = "http://127.0.0.1:9/base/";
  const auto state = make_state(config);
  // Two counts on the shared counter show up as requests_processed 2. The handler reads the
  // counter through the state it is given.
  state->stats->count_request();
  state->stats->count_request();

  EXPECT_EQ(body_of(run(handle_stats(state))),
            R"({"image_pipeline_enabled":false,)"
            R"("local_llm":"http://models.internal/a\"b\\c/",)"
            R"("requests_processed":2,"tool_execution_enabled":false,)"
            R"("upstream":"http://127.0.0.1:9/base/"})");
}

}  // namespace
}  // namespace quellmar::server
