#include "support/mock_script.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quellmar::mock {
namespace {

using namespace std::chrono_literals;

RecordedRequest request(std::string method, std::string target) {
  RecordedRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

TEST(MockScriptTest, ReadsEveryPartOfAResponse) {
  const auto script = parse_script(R"(
# the upstream
route POST /v1/chat/completions
response 429
header x-request-id: req-1
header content-type : application/json
delay 250
body {"error":
body  "slow"}\n
chunk 10 data: {"a":"\\"b"}\n\n
chunk 0 \x00\t\\
hold
cut 7
raw HTTP/1.1\r\n
raw \r\n
)");
  ASSERT_TRUE(script.has_value()) << script.error();
  ASSERT_EQ(script->rules.size(), 1u);
  const Rule& rule = script->rules[0];
  EXPECT_EQ(rule.method, "POST");
  EXPECT_EQ(rule.path, "/v1/chat/completions");
  ASSERT_EQ(rule.responses.size(), 1u);
  const Response& response = rule.responses[0];
  EXPECT_EQ(response.status, 429u);
  EXPECT_THAT(response.headers, ::testing::ElementsAre(Header{"x-request-id", "req-1"},
                                                       Header{"content-type", "application/json"}));
  EXPECT_EQ(response.head_delay, 250ms);
  EXPECT_EQ(response.body, "{\"error\": \"slow\"}\n");
  ASSERT_EQ(response.chunks.size(), 2u);
  EXPECT_EQ(response.chunks[0].data, "data: {\"a\":\"\\\"b\"}\n\n");
  EXPECT_EQ(response.chunks[0].delay, 10ms);
  EXPECT_EQ(response.chunks[1].data, std::string("\0\t\\", 3));
  EXPECT_TRUE(response.hold_chunks);
  EXPECT_EQ(response.cut_after, 7u);
  EXPECT_EQ(response.raw, "HTTP/1.1\r\n\r\n");
}

TEST(MockScriptTest, NamesTheLineItCannotRead) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"response 200", "line 1: a route must come first"},
      {"route GET /x\nheader a: b", "line 2: a response must come first"},
      {"route GET", "line 1: expected a method and a path"},
      {"route GET x", "line 1: expected a method and a path"},
      {"route GET /x\nresponse twohundred", "line 2: expected a status"},
      {"route GET /x\nresponse 42", "line 2: expected a status"},
      {"route GET /x\nresponse 200\nheader nocolon", "line 3: expected a name, a colon"},
      {"route GET /x\nresponse 200\nbody a\\qb", "line 3: bad escape"},
      {"route GET /x\nresponse 200\nbody \\x4", "line 3: bad escape"},
      {"route GET /x\nresponse 200\nchunk soon data", "line 3: expected milliseconds and data"},
      {"route GET /x\nresponse 200\ndelay -", "line 3: expected milliseconds"},
      {"route GET /x\nresponse 200\ncut many", "line 3: expected a byte count"},
      {"route GET /x\nresponse 200\nteapot", "line 3: unknown word"},
      {"route GET /x", "route GET /x has no response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto script = parse_script(c.text);
    ASSERT_FALSE(script.has_value());
    EXPECT_THAT(script.error(), ::testing::StartsWith(c.message));
  }
}

TEST(MockScriptTest, AnswersByMethodAndPathInTurn) {
  const auto script = parse_script(R"(
route POST /v1/chat/completions
response 500
response 200
body second
route * /health
response 204
)");
  ASSERT_TRUE(script.has_value()) << script.error();
  auto handler = script_handler(*script);
  struct Case {
    std::string name;
    RecordedRequest request;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"the first response first", request("POST", "/v1/chat/completions"), 500},
      {"then the next", request("POST", "/v1/chat/completions?x=1"), 200},
      {"the last one repeats", request("POST", "/v1/chat/completions"), 200},
      {"an absolute-form target by its path", request("POST", "http://h:1/v1/chat/completions"),
       200},
      {"another method", request("GET", "/v1/chat/completions"), 404},
      {"another path", request("POST", "/v1/chat"), 404},
      {"any method", request("DELETE", "/health"), 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handler(c.request).status, c.status);
  }
}

}  // namespace
}  // namespace quellmar::mock
