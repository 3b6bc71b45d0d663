// The router over the wire: the three small routes, every method, the paths
// that match nothing, the preflight and what the request counter counts.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/proxy_fixture.hpp"

namespace quellmar::integration {
namespace {

// Expected on every reply in these tests, including 404s and preflights.
constexpr std::string_view VARY =
    "origin, access-control-request-method, access-control-request-headers";

class RoutesTest : public ProxyTest {};

// Without settings the proxy reports its default upstream, local model endpoint and features in
// /stats, and a counter of 0 because nothing has been posted yet.
TEST_P(RoutesTest, SmallRoutesAnswerTheirBodiesWithTheDefaultConfiguration) {
  start_proxy();
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/health", R"({"service":"quellmar","status":"healthy","version":"0.1.0"})"},
      {"/v1/models",
       R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
       R"("owned_by":"quellmar"}],"object":"list"})"},
      {"/stats", R"({"image_pipeline_enabled":true,)"
                 R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions",)"
                 R"("requests_processed":0,"tool_execution_enabled":true,)"
                 R"("upstream":"https://api.openai.com"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CurlReply reply = get(c.path);
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    // The exact names in their exact order, so an added or reordered header fails the test.
    EXPECT_EQ(reply.header_names(),
              (std::vector<std::string>{"content-type", "access-control-allow-origin", "vary",
                                        "date", "content-length"}));
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("vary"), VARY);
    // content-length is the byte count of the expected body.
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
  }
}

TEST_P(RoutesTest, HealthAnswersEveryMethodAndIgnoresTheBody) {
  start_proxy();
  const std::string health = R"({"service":"quellmar","status":"healthy","version":"0.1.0"})";
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  // A method no other route knows, such as BREW, and bodies that aren't JSON still get the health
  // reply.
  const Case cases[] = {
      {"GET", std::nullopt}, {"POST", "not even json"}, {"PUT", "{}"}, {"DELETE", std::nullopt},
      {"PATCH", "x"},        {"BREW", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const CurlReply reply = send({.method = c.method,
                                  .path = "/health",
                                  .headers = {"content-type: text/plain"},
                                  .body = c.body});
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, health);
  }
  // HEAD keeps the 200 status but carries no body.
  const CurlReply head = send({.method = "HEAD", .path = "/health"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_P(RoutesTest, PathsOutsideTheTableGet404WithAnEmptyBodyAndCors) {
  start_proxy();
  // Matching is exact: a trailing slash, a different case, a doubled slash or an extra segment all
  // miss.
  for (const std::string path : {"/health/", "/HEALTH", "/v1/chat/completions/", "/v1/models/x",
                                 "/", "/v1", "/statistics", "//health"}) {
    SCOPED_TRACE(path);
    const CurlReply reply = get(path);
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("vary"), VARY);
  }
}

TEST_P(RoutesTest, TheQueryStringPlaysNoPartInMatching) {
  start_proxy();
  // The query holds "/stats", yet only the path decides the route.
  const CurlReply reply = get("/health?verbose=1&x=/stats");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"service":"quellmar","status":"healthy","version":"0.1.0"})");
}

TEST_P(RoutesTest, OptionsIsAPreflightOnAnyPathAndIsNotCounted) {
  start_proxy();
  // OPTIONS is answered as a preflight even on an unknown path like /nowhere, instead of 404.
  for (const std::string path : {"/v1/chat/completions", "/health", "/nowhere"}) {
    SCOPED_TRACE(path);
    const CurlReply reply =
        send({.method = "OPTIONS",
              .path = path,
              .headers = {"origin: http://app.example", "access-control-request-method: POST",
                          "access-control-request-headers: authorization"}});
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("vary"), VARY);
    // Methods are listed, headers are allowed with "*", and neither credentials nor max-age is
    // sent.
    EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
    EXPECT_FALSE(reply.header("access-control-allow-credentials").has_value());
    EXPECT_FALSE(reply.header("access-control-max-age").has_value());
  }
  // Preflights never reach the chat handler, so nothing is counted or logged.
  EXPECT_EQ(requests_processed(), 0u);
  EXPECT_TRUE(log_lines_with("Chat completion request").empty());
}

TEST_P(RoutesTest, CountsAcceptedChatRequestsOnlyStreamingOrNot) {
  // SHELL is answered locally; the upstream mock serves only the streaming request with one DONE
  // event.
  model_ = std::make_unique<mock::Server>(model_classifies("SHELL"));
  upstream_ = std::make_unique<mock::Server>(mock::Response{
      .status = 200,
      .headers = {{"content-type", "text/event-stream"}},
      .body = "data: [DONE]\n\n",
  });
  start_proxy();
  EXPECT_EQ(requests_processed(), 0u);

  EXPECT_EQ(post_chat(chat_body("list the files")).status, 200);  // answered locally
  EXPECT_EQ(requests_processed(), 1u);
  // The streaming request goes to the upstream and is counted like the local one.
  EXPECT_EQ(post_chat(chat_body("list the files", R"("stream":true)")).status, 200);
  EXPECT_EQ(requests_processed(), 2u);

  // Refused bodies, preflights and the small routes count nothing.
  EXPECT_EQ(post_chat(chat_body("x"), {"content-type: text/plain"}).status, 415);
  EXPECT_EQ(post_chat("{").status, 400);
  EXPECT_EQ(post_chat("{}").status, 422);
  // A GET with no body or content type is refused with 415, like any other body refusal.
  EXPECT_EQ(get("/v1/chat/completions").status, 415);
  EXPECT_EQ(send({.method = "OPTIONS", .path = "/v1/chat/completions"}).status, 200);
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(get("/v1/models").status, 200);
  // Still 2: only the two accepted chat requests counted.
  EXPECT_EQ(requests_processed(), 2u);
}

TEST_P(RoutesTest, AChatRequestWhoseForwardingFailsIsStillCounted) {
  // ARCHITECTURE is sent upstream, and the refusing port makes that call fail with 502; the
  // request was accepted first, so it still counts.
  model_ = std::make_unique<mock::Server>(model_classifies("ARCHITECTURE"));
  start_proxy({.upstream_url = refusing_.url()});

  EXPECT_EQ(post_chat(chat_body("design a system")).status, 502);
  EXPECT_EQ(requests_processed(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RoutesTest, ::testing::ValuesIn(PROTOCOLS), protocol_name);

}  // namespace
}  // namespace quellmar::integration
