// A tool round trip over the wire: the assistant turn that called a tool and
// the tool's answer reach the upstream together, on both roads.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/proxy_fixture.hpp"

namespace quellmar::integration {
namespace {

constexpr std::string_view TOOLS =
    R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather of a city",)"
    R"("parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}])";
constexpr std::string_view TOOLS_WRITTEN =
    R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Weather of a city",)"
    R"("parameters":{"properties":{"city":{"type":"string"}},"type":"object"}}}])";

// The conversation as an OpenAI client sends it after the model asked for a
// tool: the assistant turn carries the call, the tool message answers it.
std::string round_trip_body(std::string_view stream, std::string_view assistant_content) {
  return fmt::format(
      R"({{"model":"gpt-test","messages":[{{"role":"user","content":"Weather in Paris?"}},)"
      R"({{"role":"assistant","content":{},"tool_calls":[{{"id":"call_1","type":"function",)"
      R"("function":{{"name":"get_weather","arguments":"{{\"city\":\"Paris\"}}"}}}}]}},)"
      R"({{"role":"tool","tool_call_id":"call_1","content":"22C"}}],"stream":{},{}}})",
      assistant_content, stream, TOOLS);
}

// The same conversation as the upstream receives it.
std::string forwarded_body(std::string_view stream, std::string_view assistant_content) {
  return fmt::format(
      R"({{"model":"gpt-test","messages":[{{"role":"user","content":"Weather in Paris?"}},)"
      R"({{"role":"assistant","content":{},"tool_calls":[{{"function":{{"arguments":)"
      R"("{{\"city\":\"Paris\"}}","name":"get_weather"}},"id":"call_1","type":"function"}}]}},)"
      R"({{"role":"tool","content":"22C","tool_call_id":"call_1"}}],"stream":{},{}}})",
      assistant_content, stream, TOOLS_WRITTEN);
}

using ToolCallsTest = ProxyTest;

TEST_P(ToolCallsTest, AToolRoundTripReachesTheUpstreamWithItsCalls) {
  struct Case {
    std::string_view name;
    std::string_view stream;
    std::string_view assistant_content;
  };
  const Case cases[] = {
      {"pipeline road, content null", "false", "null"},
      {"streamed road, content null", "true", "null"},
      {"pipeline road, empty content", "false", R"("")"},
      {"streamed road, empty content", "true", R"("")"},
  };
  // The pipeline road forwards for a remote route.
  model_ = std::make_unique<mock::Server>(model_classifies("ARCHITECTURE"));
  upstream_ = std::make_unique<mock::Server>(upstream_json(200, R"({"id":"up-1"})"));
  start_proxy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = upstream_->requests().size();
    const CurlReply reply = post_chat(round_trip_body(c.stream, c.assistant_content));
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"id":"up-1"})");
    const auto received = upstream_->requests();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().body, forwarded_body(c.stream, c.assistant_content));
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ToolCallsTest, ::testing::ValuesIn(PROTOCOLS), protocol_name);

}  // namespace
}  // namespace quellmar::integration
