// The non-streaming road over the wire: the local answer, forwarding with the
// processed messages, the credential, and the relay of upstream replies and
// failures.
#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/proxy_fixture.hpp"

namespace quellmar::integration {
namespace {

// Wall-clock seconds, used to bracket the "created" field of a locally built answer.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Each test builds its model and upstream mocks before start_proxy, which is called last.
class ForwardingTest : public ProxyTest {
 protected:
  // A model that routes every request by |intent| and an upstream that
  // answers |upstream_reply|.
  void start(std::string_view intent, mock::Response upstream_reply, ProxySettings settings = {}) {
    model_ = std::make_unique<mock::Server>(model_classifies(intent));
    upstream_ = std::make_unique<mock::Server>(std::move(upstream_reply));
    start_proxy(std::move(settings));
  }
};

TEST_P(ForwardingTest, AnswersLocallyWithTheConfiguredModelName) {
  start("SHELL", upstream_json(200, "{}"), {.llm_model = "tiny-local-model"});
  const std::uint64_t before = unix_now();
  const CurlReply reply = post_chat(chat_body("list the files in src"));
  const std::uint64_t after = unix_now();

  ASSERT_TRUE(reply.complete()) << reply.error();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  std::smatch created;
  // The pattern pins the whole body, key order included; only the seconds of "created" vary, and
  // they are captured as group 1.
  const std::regex shape(
      R"(\{"choices":\[\{"finish_reason":"stop","index":0,)"
      R"("message":\{"content":"Task handled locally by QUELLMAR\.","role":"assistant"\}\}\],)"
      R"("created":(\d+),"id":"quellmar-local","model":"tiny-local-model",)"
      R"("object":"chat\.completion",)"
      R"("usage":\{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15\}\})");
  ASSERT_TRUE(std::regex_match(reply.body, created, shape)) << reply.body;
  const std::uint64_t seconds = std::stoull(created[1]);
  // The proxy stamped the answer between the two readings taken around the call.
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  // A local answer never reaches the upstream.
  EXPECT_TRUE(upstream_->requests().empty());
  EXPECT_EQ(
      log_lines_with("Chat completion request: model=gpt-test, messages=1, stream=false").size(),
      1u);
  EXPECT_EQ(log_lines_with("Intent: SHELL, Route: local_only, Local: true").size(), 1u);
}

TEST_P(ForwardingTest, ForwardsTheRecordFieldsWithTheProcessedMessages) {
  start("ARCHITECTURE", upstream_json(200, R"({"id":"up-1","choices":[]})"));
  // The request carries keys the proxy drops (user, n, a message's "extra") and a user message
  // made of parts, including an image part.
  const std::string request =
      R"({"user":"someone","model":"gpt-test","n":2,)"
      R"("messages":[{"role":"system","content":"be brief","extra":1},)"
      R"({"role":"user","name":"dev","content":[{"type":"text","text":"design"},)"
      R"({"type":"image_url","image_url":{"url":"http://img.test/a.png"}},{"type":"text","text":"a cache"}]}],)"
      R"("temperature":0.7,"top_p":1,"max_tokens":100,"stream":false,)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{"type":"object","properties":{}}}}],"tool_choice":"auto","stop":["END"]})";
  const CurlReply reply = post_chat(request);

  ASSERT_TRUE(reply.complete()) << reply.error();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"id":"up-1","choices":[]})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // A successful relay carries no request id of its own.
  EXPECT_FALSE(reply.header("x-quellmar-request-id").has_value());

  const auto received = upstream_->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/v1/chat/completions");
  EXPECT_EQ(received[0].header("content-type"), "application/json");
  // With no credential from the client, none goes upstream.
  EXPECT_FALSE(received[0].header("authorization").has_value());
  // The user message is flattened to its text view; unknown keys are gone.
  EXPECT_EQ(received[0].body,
            R"({"model":"gpt-test","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"design\na cache","name":"dev"}],)"
            R"("temperature":0.7,"top_p":1.0,"max_tokens":100,"stream":false,)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
            R"("parameters":{"properties":{},"type":"object"}}}],"tool_choice":"auto",)"
            R"("stop":["END"]})");
  EXPECT_EQ(log_lines_with("Intent: ARCHITECTURE, Route: remote_only, Local: false").size(), 1u);
}

TEST_P(ForwardingTest, PassesTheCredentialOnlyWhenItIsVisibleText) {
  struct Case {
    std::string name;
    std::vector<std::string> client_headers;
    std::optional<std::string> forwarded;
  };
  // "authorization;" is libcurl's way to send the header with an empty value; the non-ASCII value
  // is not forwarded at all.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"a bearer token", {"Authorization: Bearer sk-test-123"}, "Bearer sk-test-123"},
      {"upper-case name", {"AUTHORIZATION: Bearer X"}, "Bearer X"},
      {"an empty value", {"authorization;"}, ""},
      {"a byte of 128 or more", {"authorization: Bearer caf\xc3\xa9"}, std::nullopt},
  };
  // The upstream serves every case, so each case counts only the requests added since the one
  // before.
  start("ARCHITECTURE", upstream_json(200, "{}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = {"content-type: application/json", "x-client-note: 1",
                                        "cookie: session=abc"};
    headers.insert(headers.end(), c.client_headers.begin(), c.client_headers.end());
    const std::size_t before = upstream_->requests().size();
    const CurlReply reply = post_chat(chat_body("design a system"), headers);
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, 200);
    const auto received = upstream_->requests();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().header("authorization"), c.forwarded);
    if (c.forwarded) {
      // Under the lower-case name, however the client wrote it.
      const auto& sent = received.back().headers;
      EXPECT_TRUE(std::ranges::any_of(
          sent, [](const mock::Header& header) { return header.name == "authorization"; }));
    }
    // No other header of the client is passed on.
    EXPECT_FALSE(received.back().header("x-client-note").has_value());
    EXPECT_FALSE(received.back().header("cookie").has_value());
  }
  // The credential never reaches the local model, nor the log.
  for (const mock::RecordedRequest& request : model_->requests()) {
    EXPECT_FALSE(request.header("authorization").has_value());
  }
  // Neither the token nor any part of its value appears in any log line.
  EXPECT_TRUE(log_lines_with("sk-test-123").empty());
}

TEST_P(ForwardingTest, RelaysAnErrorStatusWithItsRequestIdAndNoOtherUpstreamHeader) {
  // Of the two x-request-id headers, only the first is relayed, with its quotes intact; the rest
  // of the upstream head is dropped.
  start("ARCHITECTURE", upstream_json(429, R"({"error":{"message":"slow down"}})",
                                      {{"x-request-id", "req-42 \"quoted\""},
                                       {"x-request-id", "second"},
                                       {"x-ratelimit-remaining", "0"},
                                       {"set-cookie", "a=b"}}));
  const CurlReply reply = post_chat(chat_body("design a system"));

  ASSERT_TRUE(reply.complete()) << reply.error();
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.body, R"({"error":{"message":"slow down"}})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.header("x-quellmar-request-id"), "req-42 \"quoted\"");
  for (const std::string name : {"x-request-id", "x-ratelimit-remaining", "set-cookie"}) {
    EXPECT_FALSE(reply.header(name).has_value()) << name;
  }
}

// An upstream request id that could break or flood the reply head is not
// relayed: the reply goes without it, and nothing of it becomes a field. A CR
// inside a header is no valid reply at all: the client refuses it whole.
TEST_P(ForwardingTest, ARequestIdUnfitForAHeadIsNotRelayed) {
  struct Case {
    std::string name;
    std::string value;
    unsigned status = 200;
  };
  // Only the CR case makes the whole upstream reply invalid (502); every other case keeps its 200
  // and loses only the id.
  const std::vector<Case> cases = {
      {"a CR before another field", "abc\rSet-Cookie: injected=1", 502},
      {"a control byte", "abc\x01"},
      {"a vertical tab", "abc\x0b"},
      {"an escape sequence", "\x1b[2Jabc"},
      {"DEL", "abc\x7f"},
      {"99 KB", std::string(99'000, 'r')},
  };
  model_ = std::make_unique<mock::Server>(model_classifies("ARCHITECTURE"));
  std::size_t next = 0;
  // The mock answers by call order: request k gets the id of cases[k], and at() throws if more
  // requests come than there are cases.
  upstream_ = std::make_unique<mock::Server>([&](const mock::RecordedRequest&) {
    return upstream_json(200, "{}", {{"x-request-id", cases.at(next++).value}});
  });
  start_proxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlReply reply = post_chat(chat_body("design a system"));
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "{}");
    } else {
      // The 502 body gives the client's reason for refusing the upstream reply.
      EXPECT_NE(reply.body.find("a header holds a CR"), std::string::npos) << reply.body;
    }
    EXPECT_FALSE(reply.header("x-quellmar-request-id").has_value());
    EXPECT_FALSE(reply.header("set-cookie").has_value());
  }
}

TEST_P(ForwardingTest, RelaysAnyUpstreamBodyUnchangedAsJson) {
  struct Case {
    unsigned status;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {503, "text/html", "<html><body>Service down</body></html>"},
      {500, "text/plain; charset=latin1", "caf\xe9 \x01 not json"},
      {200, "application/json", ""},
      {418, "application/octet-stream", std::string("\0\xff\r\n", 4)},
  };
  model_ = std::make_unique<mock::Server>(model_classifies("ARCHITECTURE"));
  std::size_t next = 0;
  upstream_ = std::make_unique<mock::Server>([&](const mock::RecordedRequest&) {
    // The modulo keeps the index within the cases however many requests arrive.
    const Case& c = cases.at(next++ % cases.size());
    return mock::Response{
        .status = c.status, .headers = {{"content-type", c.content_type}}, .body = c.body};
  });
  start_proxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const CurlReply reply = post_chat(chat_body("design a system"));
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, c.status);
    // The content type is always application/json, whatever the upstream said, while the body
    // passes byte for byte, with NUL, CR and invalid UTF-8 included.
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_P(ForwardingTest, AppendsTheChatPathToTheUpstreamUrlAsWritten) {
  model_ = std::make_unique<mock::Server>(model_classifies("EXPLORATION"));
  upstream_ = std::make_unique<mock::Server>(upstream_json(200, "{}"));
  // A base URL that ends in '/' is not normalised: appending "/v1/chat/completions" gives the
  // double slash checked below.
  start_proxy({.upstream_url = upstream_->url("/base/")});
  EXPECT_EQ(post_chat(chat_body("where is main defined")).status, 200);
  const auto received = upstream_->requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/base//v1/chat/completions");
}

TEST_P(ForwardingTest, AnUnreachableUpstreamIs502) {
  model_ = std::make_unique<mock::Server>(model_classifies("ARCHITECTURE"));
  // The upstream URL points at refusing_, so the call fails before any reply arrives.
  start_proxy({.upstream_url = refusing_.url()});
  expect_upstream_error(post_chat(chat_body("design a system")), "Failed to call upstream: ");
}

TEST_P(ForwardingTest, AnUpstreamSilentPastTheTimeLimitIs502) {
  // The head is held back for 60 s against a 1 s limit.
  start("ARCHITECTURE",
        mock::Response{.status = 200, .body = "{}", .head_delay = std::chrono::seconds(60)},
        {.upstream_timeout_secs = 1});
  expect_upstream_error(post_chat(chat_body("design a system")), "Failed to call upstream: ");
}

// A body that keeps coming, slowly enough never to reach its bound, ends
// with the upstream time limit.
TEST_P(ForwardingTest, AnUpstreamBodyPastTheTimeLimitIs502) {
  // 1 KiB every 20 ms is about 50 KiB in the 1 s limit, far below the 32 MiB bound, so only the
  // time limit can end it.
  start("ARCHITECTURE",
        mock::Response{
            .status = 200,
            .chunks = {{.data = std::string(1024, ' '), .delay = std::chrono::milliseconds(20)}},
            .endless = true},
        {.upstream_timeout_secs = 1});
  const CurlReply reply = post_chat(chat_body("design a system"));
  expect_upstream_error(reply, "Failed to read upstream response: ");
  EXPECT_NE(reply.body.find("timed out"), std::string::npos) << reply.body;
}

TEST_P(ForwardingTest, AnUpstreamBodyCutMidwayIs502) {
  // Only 100 of the 10000 announced bytes are sent before the connection is cut.
  start("ARCHITECTURE", mock::Response{.status = 200,
                                       .headers = {{"content-type", "application/json"}},
                                       .body = std::string(10000, 'x'),
                                       .cut_after = 100});
  expect_upstream_error(post_chat(chat_body("design a system")),
                        "Failed to read upstream response: ");
}

TEST_P(ForwardingTest, AnUnreachableLocalModelFallsBackToKeywords) {
  upstream_ = std::make_unique<mock::Server>(upstream_json(200, "{}"));
  // The model endpoint refuses connections, so classification falls back to keywords.
  start_proxy({.llm_endpoint = refusing_.url("/v1/chat/completions")});
  // "ls " is a shell keyword: answered locally without the model.
  const CurlReply reply = post_chat(chat_body("ls -la please"));
  ASSERT_TRUE(reply.complete()) << reply.error();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("id":"quellmar-local")"), std::string::npos) << reply.body;
  EXPECT_TRUE(upstream_->requests().empty());
}

// Replies of a mock peer that never end: only a bound stops their reading.
mock::Response endless_reply(unsigned status) {
  // The single 64 KiB chunk repeats without end.
  return mock::Response{.status = status,
                        .headers = {{"content-type", "application/json"}},
                        .chunks = {{.data = std::string(64 * 1024, ' ')}},
                        .endless = true};
}

// An upstream reply is read whole up to its bound only: one that announces
// more, or never ends, is 502 with a reason that names the bound, and an
// endless one is no longer read.
TEST_P(ForwardingTest, AnUpstreamReplyPastItsBoundIs502NamingTheBound) {
  struct Case {
    std::string name;
    mock::Response reply;
    bool endless;
  };
  // 1073741824 is 1 GiB, announced while the body is one byte; the bound in the message, 33554432,
  // is 32 MiB.
  const std::vector<Case> cases = {
      {"endless", endless_reply(200), true},
      {"a gibibyte announced",
       mock::Response{.status = 200, .headers = {{"content-length", "1073741824"}}, .body = "{"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh mocks and a fresh proxy for each case, since proxy_ is reset at the end of each
    // iteration.
    start("ARCHITECTURE", c.reply);
    const CurlReply reply = post_chat(chat_body("design a system"));
    expect_upstream_error(reply, "Failed to read upstream response: ");
    EXPECT_NE(reply.body.find("the response body is larger than the limit of 33554432 bytes"),
              std::string::npos)
        << reply.body;
    if (c.endless) {
      // The endless upstream is left by the proxy rather than read to the end.
      EXPECT_TRUE(upstream_->wait_for_abandoned(1));
    }
    // The proxy still serves other requests after refusing the reply.
    EXPECT_EQ(get("/health").status, 200);
    proxy_.reset();
  }
}

// A client that leaves while its reply is being read from the upstream
// stops the reading: the upstream transfer is dropped long before its time
// limit, on both protocols.
TEST_P(ForwardingTest, AClientThatLeavesStopsTheUpstreamTransfer) {
  // With a 60 s limit, only the client's leaving can end the transfer within the 20 s wait below.
  start("ARCHITECTURE",
        mock::Response{
            .status = 200,
            .chunks = {{.data = std::string(1024, ' '), .delay = std::chrono::milliseconds(20)}},
            .endless = true},
        {.upstream_timeout_secs = 60});
  // The client leaves once the upstream has seen the request, that is, while the proxy is reading
  // its reply.
  const CurlReply reply = send({.method = "POST",
                                .path = "/v1/chat/completions",
                                .headers = JSON_CONTENT_TYPE,
                                .body = chat_body("design a system"),
                                .leave_when = [&] { return !upstream_->requests().empty(); }});
  EXPECT_FALSE(reply.complete());
  EXPECT_TRUE(upstream_->wait_for_abandoned(1, std::chrono::seconds(20)));
  EXPECT_EQ(get("/health").status, 200);
}

// A local model that answers without end, or with an error body of any size,
// costs a keyword classification and a few KiB of log, not its bytes.
TEST_P(ForwardingTest, AnOversizedModelReplyFallsBackToKeywordsWithABoundedLog) {
  struct Case {
    std::string name;
    mock::Response reply;
  };
  // An endless success, an endless error and a 60,000-byte error body must all fall back the same
  // way.
  const std::vector<Case> cases = {
      {"an endless reply", endless_reply(200)},
      {"an endless error body", endless_reply(500)},
      {"a long error body", mock::reply(500, std::string(60'000, 'e'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = std::make_unique<mock::Server>(c.reply);
    upstream_ = std::make_unique<mock::Server>(upstream_json(200, "{}"));
    start_proxy();
    // "ls " is a shell keyword: answered locally once the model has failed.
    const CurlReply reply = post_chat(chat_body("ls -la please"));
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(R"("id":"quellmar-local")"), std::string::npos) << reply.body;
    // Exactly one fallback line, whatever the model sent.
    EXPECT_EQ(log_lines_with("falling back to fast classifier").size(), 1u);
    // The proxy's whole output stays below 64 KiB even when the model sent 60,000 bytes or never
    // stopped.
    EXPECT_LT(proxy_->output().size(), 64u * 1024u);
    proxy_.reset();
  }
}

// Every test runs once for each protocol in PROTOCOLS.
INSTANTIATE_TEST_SUITE_P(Protocols, ForwardingTest, ::testing::ValuesIn(PROTOCOLS), protocol_name);

}  // namespace
}  // namespace quellmar::integration
