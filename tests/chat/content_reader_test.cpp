#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chat/types.hpp"

namespace quellmar::chat {
namespace {

constexpr std::string_view UNTAGGED_CONTENT =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view UNTAGGED_TOOL_CHOICE =
    "data did not match any variant of untagged enum ToolChoice";

constexpr std::string_view CONTENT_PREFIX = R"({"model":"m","messages":[{"role":"user","content":)";

std::expected<ChatCompletionRequest, json::Error> read_content(std::string_view content) {
  return ChatCompletionRequest::from_json(std::string(CONTENT_PREFIX) + std::string(content) +
                                          "}]}");
}

std::expected<ChatCompletionRequest, json::Error> read_tool_choice(std::string_view choice) {
  return ChatCompletionRequest::from_json(R"({"model":"m","messages":[],"tool_choice":)" +
                                          std::string(choice) + "}");
}

TEST(ContentReader, AcceptedForms) {
  const ImageUrl image{"HTTP://X/A.PNG", std::nullopt};
  struct Case {
    std::string_view json;
    MessageContent expected;
  };
  const Case cases[] = {
      {R"("")", MessageContent::text("")},
      {R"("plain")", MessageContent::text("plain")},
      {"[]", MessageContent::parts({})},
      {R"([{"type":"text","text":"a"}])", MessageContent::parts({ContentPart::text("a")})},
      // The tag may come anywhere among the part's keys; other keys are skipped.
      {R"([{"text":"a","extra":[1,{}],"type":"text"}])",
       MessageContent::parts({ContentPart::text("a")})},
      {R"([{"type":0,"text":"a"}])", MessageContent::parts({ContentPart::text("a")})},
      {R"([["text","a"]])", MessageContent::parts({ContentPart::text("a")})},
      {R"([[1,{"url":"HTTP://X/A.PNG"}]])", MessageContent::parts({ContentPart::image(image)})},
      {R"([{"type":"image_url","image_url":{"url":"HTTP://X/A.PNG","detail":null,"x":1}}])",
       MessageContent::parts({ContentPart::image(image)})},
      {R"([{"type":"image_url","image_url":["HTTP://X/A.PNG","low"]}])",
       MessageContent::parts({ContentPart::image({"HTTP://X/A.PNG", "low"})})},
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},)"
       R"({"type":"text","text":"b"}])",
       MessageContent::parts({ContentPart::text("a"), ContentPart::image({"u", std::nullopt}),
                              ContentPart::text("b")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto request = read_content(c.json);
    ASSERT_TRUE(request.has_value()) << request.error().message();
    EXPECT_EQ(request->messages.at(0).content, c.expected);
  }
}

TEST(ContentReader, EveryFaultOfAnAlternativeGivesTheSameText) {
  const std::string_view cases[] = {
      "null",
      "5",
      "true",
      "{}",
      R"({"type":"text","text":"a"})",     // a part, not a list of parts
      R"(["bare"])",                       // a part that is a string
      R"([{"type":"text"}])",              // text missing
      R"([{"type":"video","text":"a"}])",  // unknown tag
      R"([{"type":2,"text":"a"}])",        // tag position out of range
      R"([{"type":-1,"text":"a"}])",
      R"([{"type":0.0,"text":"a"}])",
      R"([{"type":null,"text":"a"}])",
      R"([{"type":"TEXT","text":"a"}])",
      R"([{"text":"a"}])",  // no tag
      R"([{"type":"text","type":"text","text":"a"}])",
      R"([{"type":"text","text":"a","text":"b"}])",
      R"([{"type":"text","text":5}])",
      R"([[]])",                // positional part without tag
      R"([["text"]])",          // ... without body
      R"([["text","a","b"]])",  // ... with an extra element
      R"([{"type":"image_url","image_url":{}}])",
      R"([{"type":"image_url","image_url":{"url":"u","url":"v"}}])",
      R"([{"type":"image_url","image_url":{"url":"u","detail":7}}])",
      R"([{"type":"image_url","image_url":["u"]}])",
      R"([{"type":"image_url","image_url":"u"}])",
      R"([{"type":"text","text":"a"},{"type":"image_url"}])",  // the second part fails
  };
  for (const std::string_view content : cases) {
    SCOPED_TRACE(content);
    const auto request = read_content(content);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().reason(), UNTAGGED_CONTENT);
    EXPECT_EQ(request.error().path_text(), "messages[0].content");
    EXPECT_EQ(request.error().kind(), json::ErrorKind::Data);
    // Just after the value and the message's closing brace.
    EXPECT_EQ(request.error().column(), CONTENT_PREFIX.size() + content.size() + 1);
  }
}

TEST(ContentReader, MalformedJsonInsideTheValueKeepsItsOwnReason) {
  struct Case {
    std::string_view content;
    std::string_view reason;
  };
  const Case cases[] = {
      {R"([{"type":"text","text":"a}])", "EOF while parsing a string"},
      {R"([{"type":"text",}])", "trailing comma"},
      {R"([{"type" "text"}])", "expected `:`"},
      {R"([1 2])", "expected `,` or `]`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto request = read_content(c.content);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().reason(), c.reason);
    EXPECT_EQ(request.error().kind(), json::ErrorKind::Syntax);
  }
}

TEST(ToolChoiceReader, AcceptedForms) {
  struct Case {
    std::string_view json;
    ToolChoice expected;
  };
  const ToolChoice named = ToolChoice::object({"function", {"get_weather"}});
  const Case cases[] = {
      {R"("auto")", ToolChoice::mode("auto")},
      {R"("no mode at all")", ToolChoice::mode("no mode at all")},
      {R"({"type":"function","function":{"name":"get_weather"}})", named},
      {R"({"function":{"name":"get_weather","x":0},"type":"function","y":[]})", named},
      {R"(["function",["get_weather"]])", named},
      {R"({"type":"","function":{"name":""}})", ToolChoice::object({"", {""}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto request = read_tool_choice(c.json);
    ASSERT_TRUE(request.has_value()) << request.error().message();
    EXPECT_EQ(request->tool_choice, c.expected);
  }
  const auto absent = read_tool_choice("null");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->tool_choice, std::nullopt);
}

TEST(ToolChoiceReader, FaultsGiveTheFixedText) {
  const std::string_view cases[] = {
      "7",
      "true",
      "[]",
      R"({"type":"function"})",
      R"({"type":"function","function":{}})",
      R"({"type":"function","function":{"name":1}})",
      R"({"type":"function","type":"function","function":{"name":"f"}})",
      R"({"type":1,"function":{"name":"f"}})",
      R"(["function"])",
      R"(["function",["f"],1])",
  };
  for (const std::string_view choice : cases) {
    SCOPED_TRACE(choice);
    const auto request = read_tool_choice(choice);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().reason(), UNTAGGED_TOOL_CHOICE);
    EXPECT_EQ(request.error().path_text(), "tool_choice");
    EXPECT_EQ(request.error().kind(), json::ErrorKind::Data);
  }
}

}  // namespace
}  // namespace quellmar::chat
