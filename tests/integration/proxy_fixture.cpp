/*
 * Builds the scripted mock replies and chat bodies the integration tests share, and the ProxyTest
 * helpers that start quellmar against a test's mocks and talk to it over the suite's protocol.
 * start_proxy must run first: send, get, post_chat, requests_processed and log_lines_with all
 * reach the proxy through proxy_. Every request goes through send, which clears libcurl's Expect
 * header and checks that the reply came back over the HTTP version the test parameter chose.
 */
#include "integration/proxy_fixture.hpp"

#include <charconv>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace quellmar::integration {

mock::Response model_classifies(std::string_view intent, std::string_view confidence) {
  // The classification is the text of the reply's message, so its quotes are
  // escaped once more.
  const std::string classification = fmt::format(
      R"({{\"intent\":\"{}\",\"confidence\":{},\"reasoning\":\"scripted\"}})", intent, confidence);
  // A chat completion reply with one choice whose message content is the classification; doubled
  // braces are literal braces in fmt's format string.
  return mock::Response{
      .status = 200,
      .headers = {{"content-type", "application/json"}},
      .body = fmt::format(
          R"({{"id":"cmpl-model","object":"chat.completion","created":1,"model":"mock-model",)"
          R"("choices":[{{"index":0,"message":{{"role":"assistant","content":"{}"}},)"
          R"("finish_reason":"stop"}}],)"
          R"("usage":{{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}}})",
          classification),
  };
}

mock::Response upstream_json(unsigned status, std::string body, std::vector<mock::Header> headers) {
  // The JSON content type goes in front of the caller's headers, and both are kept.
  headers.insert(headers.begin(), {"content-type", "application/json"});
  return mock::Response{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

std::string chat_body(std::string_view user_text, std::string_view extra_members) {
  // user_text goes into the JSON unescaped; chat_body("hi", R"("stream":true)") gives
  // {"model":"gpt-test","messages":[{"role":"user","content":"hi"}],"stream":true}.
  std::string body = fmt::format(
      R"({{"model":"gpt-test","messages":[{{"role":"user","content":"{}"}}])", user_text);
  // extra_members are raw JSON members placed after messages; when empty, the object closes right
  // after the messages array.
  if (!extra_members.empty()) {
    body += ',';
    body += extra_members;
  }
  body += '}';
  return body;
}

void expect_upstream_error(const CurlReply& reply, std::string_view cause) {
  ASSERT_TRUE(reply.complete()) << reply.error();
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // With cause "timeout", the body must begin
  // {"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: timeout.
  const std::string start =
      fmt::format(R"({{"error":{{"code":"UPSTREAM_ERROR","message":"Upstream error: {})", cause);
  EXPECT_TRUE(reply.body.starts_with(start)) << reply.body;
  // The message string and both objects must close at the very end.
  EXPECT_TRUE(reply.body.ends_with(R"("}})")) << reply.body;
  // The client's own description follows the fixed words.
  EXPECT_GT(reply.body.size(), start.size() + 3) << reply.body;
}

std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  // Any value other than Http1 is named Http2.
  return info.param == Protocol::Http1 ? "Http1" : "Http2";
}

void ProxyTest::start_proxy(ProxySettings settings) {
  // A URL is filled in only when its mock exists and the test left that setting unset, so an
  // explicit setting such as refusing_.url() wins.
  if (model_ && !settings.llm_endpoint) {
    settings.llm_endpoint = model_->url("/v1/chat/completions");
  }
  if (upstream_ && !settings.upstream_url) {
    settings.upstream_url = upstream_->url();
  }
  auto proxy = ProxyProcess::start(settings);
  // The fatal failure returns from start_proxy only, leaving proxy_ empty.
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  proxy_.emplace(std::move(*proxy));
}

CurlReply ProxyTest::send(const CurlRequest& request) {
  CurlRequest call = request;
  // libcurl would wait for "100 Continue" before sending a larger body.
  call.headers.insert(call.headers.begin(), "Expect:");
  // A new client per request, connected to the proxy's port with the test's protocol.
  CurlReply reply = http::testing::CurlClient(GetParam(), proxy_->port()).perform(call);
  if (reply.complete()) {
    // Only complete replies are checked, since a failed transfer has no negotiated version.
    EXPECT_EQ(reply.http_version,
              GetParam() == Protocol::Http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0);
  }
  return reply;
}

CurlReply ProxyTest::get(std::string path) {
  return send({.method = "GET", .path = std::move(path)});
}

CurlReply ProxyTest::post_chat(std::string body, std::vector<std::string> headers) {
  return send({.method = "POST",
               .path = "/v1/chat/completions",
               .headers = std::move(headers),
               .body = std::move(body)});
}

std::uint64_t ProxyTest::requests_processed() {
  const CurlReply stats = get("/stats");
  constexpr std::string_view KEY = R"("requests_processed":)";
  const auto at = stats.body.find(KEY);
  // A missing counter or a non-200 reply fails the test but still returns 0, so the caller's
  // comparisons go on.
  if (stats.status != 200 || at == std::string::npos) {
    ADD_FAILURE() << "no counter in /stats: " << stats.status << " " << stats.body;
    return 0;
  }
  std::uint64_t count = 0;
  const char* first = stats.body.data() + at + KEY.size();
  // from_chars stops at the first non-digit: for {"requests_processed":3,"x":1} count becomes 3;
  // with no digits it stays 0.
  std::from_chars(first, stats.body.data() + stats.body.size(), count);
  return count;
}

std::vector<std::string> ProxyTest::log_lines_with(std::string_view text) const {
  std::vector<std::string> lines;
  // The whole stdout.log is read on each call, so only lines the proxy has written so far are
  // seen.
  std::istringstream log(proxy_->output());
  for (std::string line; std::getline(log, line);) {
    if (line.find(text) != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace quellmar::integration
