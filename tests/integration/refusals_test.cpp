// The chat route's body refusals over the wire: each status and exact text,
// and the 2 MiB limit on both sides of its edge.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/proxy_fixture.hpp"

namespace quellmar::integration {
namespace {

// 2'097'152 is 2 × 1024 × 1024 bytes, the body limit; the last test sends a body of exactly this
// size and one of a single byte more.
constexpr std::size_t BODY_LIMIT = 2'097'152;

// The 415 text for every content-type refusal, including the request that has no body and no
// header at all; it is compared byte for byte.
constexpr std::string_view UNSUPPORTED = "Expected request with `Content-Type: application/json`";

// A valid request padded with an unknown key to exactly |size| bytes.
std::string request_of_size(std::size_t size) {
  // The pad is size minus the fixed head and tail, so the body's length is exactly |size| (for
  // BODY_LIMIT, 2'097'152 bytes); |size| must be at least head.size() + tail.size(), or the
  // unsigned subtraction wraps.
  const std::string head = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

class RefusalsTest : public ProxyTest {
 protected:
  void SetUp() override {
    // The model mock answers SHELL before start_proxy runs, so a body that passes every check is
    // answered locally with 200 and needs no upstream.
    model_ = std::make_unique<mock::Server>(model_classifies("SHELL"));
    start_proxy();
  }
};

TEST_P(RefusalsTest, RefusesBodiesWithTheirStatusAndText) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
    std::string text;
  };
  // The empty "content-type:" line stands for a request without the header. Parse failures give
  // 400 and shape failures 422. Columns follow the body: "{\"model\":" is 9 bytes, so EOF is at
  // column 9; the empty body ends at column 0; "{}" reports the missing field at column 2.
  const Case cases[] = {
      {"no content type", {"content-type:"}, chat_body("hi"), 415, std::string(UNSUPPORTED)},
      {"plain text", {"content-type: text/plain"}, chat_body("hi"), 415, std::string(UNSUPPORTED)},
      {"json as a text type",
       {"content-type: text/json"},
       chat_body("hi"),
       415,
       std::string(UNSUPPORTED)},
      {"a byte above ASCII in the content type",
       {"content-type: application/json; q=caf\xc3\xa9"},
       chat_body("hi"),
       415,
       std::string(UNSUPPORTED)},
      {"no body at all", {}, std::nullopt, 415, std::string(UNSUPPORTED)},
      {"malformed json", JSON_CONTENT_TYPE, std::string("{\"model\":"), 400,
       "Failed to parse the request body as JSON: model: EOF while parsing a value at line 1 "
       "column 9"},
      {"an empty json body", JSON_CONTENT_TYPE, std::string(""), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"a missing field", JSON_CONTENT_TYPE, std::string("{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 "
       "column 2"},
      {"a wrong type with its path", JSON_CONTENT_TYPE,
       std::string(R"({"model":"m","messages":[{"role":"user","content":7}]})"), 422,
       "Failed to deserialize the JSON body into the target type: messages[0].content: data did "
       "not match any variant of untagged enum MessageContent at line 1 column 52"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlReply reply = send(
        {.method = "POST", .path = "/v1/chat/completions", .headers = c.headers, .body = c.body});
    // ASSERT ends the loop on a broken transfer, so status and body are only compared on a whole
    // reply.
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.body, c.text);
  }
  // Each refusal happens before the chat handler: the counter stays 0 and the handler's log line
  // never appears.
  EXPECT_EQ(requests_processed(), 0u);
  EXPECT_TRUE(log_lines_with("Chat completion request").empty());
}

TEST_P(RefusalsTest, AcceptsJsonMediaTypesWithParameters) {
  // Parameters and a "+json" suffix are accepted as well as the bare type.
  for (const std::string type :
       {"application/json", "application/json; charset=utf-8", "application/vnd.api+json"}) {
    SCOPED_TRACE(type);
    const CurlReply reply = post_chat(chat_body("list the files"), {"content-type: " + type});
    EXPECT_EQ(reply.status, 200);
  }
}

TEST_P(RefusalsTest, ReadsABodyOfExactlyTheLimitAndRefusesOneByteMore) {
  const CurlReply at_limit = post_chat(request_of_size(BODY_LIMIT));
  ASSERT_TRUE(at_limit.complete()) << at_limit.error();
  EXPECT_EQ(at_limit.status, 200);
  // The body at the limit was read and handled, so it counts once.
  EXPECT_EQ(requests_processed(), 1u);

  const CurlReply over = post_chat(request_of_size(BODY_LIMIT + 1));
  ASSERT_TRUE(over.complete()) << over.error();
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // The oversized body is refused while it is buffered, so the counter stays at 1.
  EXPECT_EQ(requests_processed(), 1u);
}

TEST_P(RefusalsTest, DoesNotReadPastTheRequestObject) {
  // Text after the closing brace of the request object is ignored: the reply is still 200 and the
  // request counts.
  const CurlReply reply = post_chat(chat_body("list the files") + " and then {some text");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(requests_processed(), 1u);
}

// Each test runs once for every protocol in PROTOCOLS and is named by protocol_name.
INSTANTIATE_TEST_SUITE_P(Protocols, RefusalsTest, ::testing::ValuesIn(PROTOCOLS), protocol_name);

}  // namespace
}  // namespace quellmar::integration
