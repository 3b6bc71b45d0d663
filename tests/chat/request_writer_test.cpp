/*
 * Checks that ChatCompletionRequest::to_json writes the expected text, both for records built in
 * code and for records read by from_json and written back through round_trip. The expected strings
 * fix the writer's layout: keys in field declaration order, unset optionals left out, empty lists
 * kept, and 32-bit floats in their shortest form with a fraction. Inside tool parameters, keys are
 * written sorted, and each number stays an integer or a float as it was read.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "chat/types.hpp"

namespace quellmar::chat {
namespace {

// Reads body and writes it back. A failed read records a failure and yields an empty string, so
// the caller's comparison also fails and nothing reads an empty result. gtest evaluates the
// streamed message only when the check fails, so error() is read only after a failed read.
std::string round_trip(std::string_view body) {
  const auto request = ChatCompletionRequest::from_json(body);
  EXPECT_TRUE(request.has_value()) << request.error().message();
  return request ? request->to_json() : std::string();
}

TEST(RequestWriter, RequiredFieldsOnly) {
  const ChatCompletionRequest request{.model = "m"};
  // Even with no messages the list is written as [], while each unset optional is left out.
  EXPECT_EQ(request.to_json(), R"({"model":"m","messages":[]})");
}

TEST(RequestWriter, EveryFieldInDeclarationOrder) {
  json::Object parameters;
  parameters.emplace("type", json::Value("object"));
  const ChatCompletionRequest request{
      .model = "m",
      .messages = {ChatMessage{.role = Role::Tool,
                               .content = MessageContent::text("r"),
                               .name = "n",
                               .tool_call_id = "c"},
                   ChatMessage{.role = Role::User,
                               .content = MessageContent::parts(
                                   {ContentPart::text("t"), ContentPart::image({"u", std::nullopt}),
                                    ContentPart::image({"v", "low"})})}},
      .temperature = 0.7F,
      .top_p = 1.0F,
      .max_tokens = 4294967295U,
      .stream = false,
      .tools = std::vector<Tool>{{"function", {"f", "d", json::Value(std::move(parameters))}}},
      .tool_choice = ToolChoice::object({"function", {"f"}}),
      .stop = std::vector<std::string>{"a", "b"},
  };
  // The image whose detail is nullopt is written without a detail key. 0.7F is written as 0.7, the
  // shortest form that reads back to that float, and 1.0F as 1.0 with its fraction. max_tokens at
  // 4294967295, the largest 32-bit unsigned value, is written in full. stream false is written
  // rather than dropped, because the optional is set.
  EXPECT_EQ(
      request.to_json(),
      R"({"model":"m","messages":[{"role":"tool","content":"r","name":"n","tool_call_id":"c"},)"
      R"({"role":"user","content":[{"type":"text","text":"t"},)"
      R"({"type":"image_url","image_url":{"url":"u"}},)"
      R"({"type":"image_url","image_url":{"url":"v","detail":"low"}}]}],)"
      R"("temperature":0.7,"top_p":1.0,"max_tokens":4294967295,"stream":false,)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{"type":"object"}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"f"}},"stop":["a","b"]})");
}

TEST(RequestWriter, RoundTripKeepsExactlyTheFieldsOfTheRecord) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view written;
  };
  // Null optionals read as unset and vanish, while empty lists stay. temperature holds a 32-bit
  // float, so 0.123456789 comes back as 0.12345679, and 1e39 lies above the largest float and is
  // written as null. The positional part forms [0,text] and [1,[url,detail]] come back in keyed
  // form.
  const Case cases[] = {
      {"unknown keys dropped",
       R"({"n":2,"model":"m","user":"u","messages":[{"role":"user",)"
       R"("content":"hi","extra":{}}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"null optionals omitted",
       R"({"model":"m","messages":[],"temperature":null,"tools":null,"stop":null,"stream":null})",
       R"({"model":"m","messages":[]})"},
      {"empty lists kept", R"({"model":"m","messages":[],"tools":[],"stop":[]})",
       R"({"model":"m","messages":[],"tools":[],"stop":[]})"},
      {"empty part list stays a list", R"({"model":"m","messages":[{"role":"user","content":[]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[]}]})"},
      {"floats through 32 bits", R"({"model":"m","messages":[],"temperature":0.7,"top_p":1})",
       R"({"model":"m","messages":[],"temperature":0.7,"top_p":1.0})"},
      {"nearest float", R"({"model":"m","messages":[],"temperature":0.123456789})",
       R"({"model":"m","messages":[],"temperature":0.12345679})"},
      {"beyond the float range", R"({"model":"m","messages":[],"temperature":1e39})",
       R"({"model":"m","messages":[],"temperature":null})"},
      {"role object", R"({"model":"m","messages":[{"role":{"system":null},"content":"s"}]})",
       R"({"model":"m","messages":[{"role":"system","content":"s"}]})"},
      {"part written in its positional form",
       R"({"model":"m","messages":[{"role":"user","content":[[0,"x"],[1,["u",null]]]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"x"},)"
       R"({"type":"image_url","image_url":{"url":"u"}}]}]})"},
      {"any tool type kept",
       R"({"model":"m","messages":[],"tools":[{"type":"",)"
       R"("function":{"name":"f","description":"","parameters":null}}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"","function":{"name":"f",)"
       R"("description":"","parameters":null}}]})"},
      {"escapes", R"({"model":"a\u0001\/\u00e9\"\\\n\t","messages":[]})",
       "{\"model\":\"a\\u0001/\xc3\xa9\\\"\\\\\\n\\t\",\"messages\":[]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(c.body), c.written);
  }
}

TEST(RequestWriter, ParametersAreSortedAndKeepTheirNumberForms) {
  const std::string body =
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
      R"("description":"d","parameters":{"type":"object","properties":{"z":{"b":1,"a":2},)"
      R"("y":[100,-3,1.50,1e2,12345678901234567890123,-0,18446744073709551615,)"
      R"(-9223372036854775808]},"required":["y"],"type":"last"}}}]})";
  // Inside tool parameters, keys come out sorted at every depth, and the repeated "type" keeps its
  // last value, "last". 100, -3, the 64-bit unsigned maximum and the 64-bit signed minimum stay
  // integers. 1.50 and 1e2 are floats, written 1.5 and 100.0, and -0 becomes -0.0.
  // 12345678901234567890123 fits no 64-bit integer, so it becomes the float
  // 1.2345678901234568e+22.
  EXPECT_EQ(round_trip(body),
            R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
            R"("description":"d","parameters":{"properties":{"y":[100,-3,1.5,100.0,)"
            R"(1.2345678901234568e+22,-0.0,18446744073709551615,-9223372036854775808],)"
            R"("z":{"a":2,"b":1}},"required":["y"],"type":"last"}}}]})");
}

}  // namespace
}  // namespace quellmar::chat
