/*
 * Checks how ChatCompletionRequest::from_json reads the two untagged values: message content and
 * tool choice. Each case is wrapped in a minimal request, and the test asserts on either the
 * parsed value or the error's reason, path, kind and column. Content is a string or a list of
 * parts. Each part is either an object tagged by "type" or a two-element list of tag and body.
 * Tool choice is a string, an object or a list. A value that fits no alternative gives a fixed
 * reason of kind Data at the value's own path. Malformed JSON anywhere inside the value keeps the
 * reader's own reason, path and position, with kind Syntax.
 */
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

// The prefix is 50 bytes, so a byte at place k of the content is reported at column 50 + k. For
// "[5,]" the closing bracket after the trailing comma is column 54.
constexpr std::string_view CONTENT_PREFIX = R"({"model":"m","messages":[{"role":"user","content":)";

// The message, the list and the request are closed after the value. The message's closing brace
// follows directly, so an untagged failure is reported at CONTENT_PREFIX.size() + content.size() +
// 1, one past that brace.
std::expected<ChatCompletionRequest, json::Error> read_content(std::string_view content) {
  return ChatCompletionRequest::from_json(std::string(CONTENT_PREFIX) + std::string(content) +
                                          "}]}");
}

// The choice is the last member and its prefix is 41 bytes, so a byte at place k of the choice is
// column 41 + k. For "7" the fixed-text error is at 43, one past the value and the request's
// closing brace.
std::expected<ChatCompletionRequest, json::Error> read_tool_choice(std::string_view choice) {
  return ChatCompletionRequest::from_json(R"({"model":"m","messages":[],"tool_choice":)" +
                                          std::string(choice) + "}");
}

TEST(ContentReader, AcceptedForms) {
  // The URL is kept exactly as written, case included. A "detail" that is null or absent becomes
  // std::nullopt.
  const ImageUrl image{"HTTP://X/A.PNG", std::nullopt};
  struct Case {
    std::string_view json;
    MessageContent expected;
  };
  // A tag names an alternative by name or by position: "text" or 0 gives a text part, "image_url"
  // or 1 an image part. A positional part is a list [tag, body], and an image body may itself be
  // an object or a list of url and detail.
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
      // The key of the other alternative's body is one of the skipped keys:
      // any value, repeated or not.
      {R"([{"type":"image_url","text":1,"text":2,"image_url":{"url":"u"}}])",
       MessageContent::parts({ContentPart::image({"u", std::nullopt})})},
      {R"([{"type":"text","text":"a","image_url":5,"image_url":6}])",
       MessageContent::parts({ContentPart::text("a")})},
      {R"([{"type":1,"image_url":["u",null],"text":null}])",
       MessageContent::parts({ContentPart::image({"u", std::nullopt})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto request = read_content(c.json);
    // On failure the reader's message is streamed, so the trace shows why an accepted form was
    // refused.
    ASSERT_TRUE(request.has_value()) << request.error().message();
    // at(0) throws instead of reading out of range should the request come back with no message.
    EXPECT_EQ(request->messages.at(0).content, c.expected);
  }
}

// A wrong JSON kind, a missing, repeated or mistyped field, an unknown, out-of-range or
// non-integer tag, or a positional part of the wrong length all give the same text. So does one
// bad part after good ones, and it is never attributed to the part.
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
    // The path stops at the content even when the fault lies in a nested part such as content[1].
    EXPECT_EQ(request.error().path_text(), "messages[0].content");
    EXPECT_EQ(request.error().kind(), json::ErrorKind::Data);
    // Just after the value and the message's closing brace.
    EXPECT_EQ(request.error().column(), CONTENT_PREFIX.size() + content.size() + 1);
  }
}

// A syntax fault inside the value is reported as a syntax fault, not folded into the untagged
// text.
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

// The whole value is read through with every check before any alternative
// is tried, so a fault of form anywhere in it wins over the fixed text, also
// after an element that fits no alternative, and also inside keys that a part
// skips (unlike the keys that a record skips).
TEST(ContentReader, FaultsOfFormAnywhereInTheValueKeepTheirReasonPathAndPosition) {
  struct Case {
    std::string content;
    std::string message;
    json::ErrorKind kind;
  };
  // Element 1 opens 124 nested lists. The failing list is the 124th, so its path is content[1]
  // followed by 123 steps of [0]. Its column is 50 + 4 for "[{}," + 124 = 178.
  std::string deepest_path = "messages[0].content[1]";
  for (int i = 0; i < 123; ++i) {
    deepest_path += "[0]";
  }
  // In the first case the unterminated string swallows the closing brackets, so EOF is met only at
  // the end of the whole body. That is 50 + 29 bytes of content + 3 closing bytes = column 82,
  // with the path of the key being read.
  const Case cases[] = {
      {R"([5,{"type":"text","text":"a}])",
       "messages[0].content[1].text: EOF while parsing a string at line 1 column 82",
       json::ErrorKind::Syntax},
      {R"([5,"\uDC00\q"])", "messages[0].content[1]: invalid escape at line 1 column 62",
       json::ErrorKind::Syntax},
      {"[5,\"\xff\"]", "messages[0].content[1]: invalid unicode code point at line 1 column 56",
       json::ErrorKind::Syntax},
      {"[5,1e999]", "messages[0].content[1]: number out of range at line 1 column 58",
       json::ErrorKind::Syntax},
      {R"([{"type":"text","x":1e999,"text":"a"}])",
       "messages[0].content[0].x: number out of range at line 1 column 75",
       json::ErrorKind::Syntax},
      {R"([{"type":"text","text":"a","x":"\q"}])",
       "messages[0].content[0].x: invalid escape at line 1 column 84", json::ErrorKind::Syntax},
      {"[5,]", "messages[0].content: trailing comma at line 1 column 54", json::ErrorKind::Syntax},
      // Request, messages, message, content: the innermost list here is at
      // the 128th level; one level less fits no alternative.
      {"[{}," + std::string(124, '[') + std::string(124, ']') + "]",
       deepest_path + ": recursion limit exceeded at line 1 column 178", json::ErrorKind::Syntax},
      {"[{}," + std::string(123, '[') + std::string(123, ']') + "]",
       "messages[0].content: " + std::string(UNTAGGED_CONTENT) + " at line 1 column 302",
       json::ErrorKind::Data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto request = read_content(c.content);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), c.message);
    EXPECT_EQ(request.error().kind(), c.kind);
  }
}

// Lists of any length: every part kept in order, or the fixed text at the
// end of the value when any one element is no part, however far in.
TEST(ContentReader, LongListsOfParts) {
  // Even indices use the object form and odd ones the positional form with tag 0, so one list
  // exercises both. Every element, including the last, is followed by a comma.
  constexpr std::size_t COUNT = 10'000;
  std::string list = "[";
  MessageContent::Parts expected;
  for (std::size_t i = 0; i < COUNT; ++i) {
    const std::string text = std::to_string(i);
    list += i % 2 == 0 ? R"({"type":"text","text":")" + text + "\"}," : "[0,\"" + text + "\"],";
    expected.push_back(ContentPart::text(text));
  }
  // The final comma is dropped to close the list. The parsed parts must then be text parts "0" to
  // "9999" in order.
  const auto accepted = read_content(list.substr(0, list.size() - 1) + "]");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->messages.at(0).content, MessageContent::parts(expected));

  // The list still ends in a comma, so each of these becomes element 10'000 and is the only
  // element that fits no part. The error still lands at the end of the whole value, not at that
  // element.
  for (const std::string_view last : {"5", "{}", R"(["text"])", R"({"type":"text"})"}) {
    SCOPED_TRACE(last);
    const std::string content = list + std::string(last) + "]";
    const auto refused = read_content(content);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "messages[0].content: " + std::string(UNTAGGED_CONTENT) + " at line 1 column " +
                  std::to_string(CONTENT_PREFIX.size() + content.size() + 1));
  }

  // These are a hundred thousand numbers, none of them a part. The fixed text is reported only
  // once the whole list has been read, at its end plus the closing brace.
  std::string numbers = "[0";
  for (int i = 1; i < 100'000; ++i) {
    numbers += ",0";
  }
  numbers += "]";
  const auto refused = read_content(numbers);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason(), UNTAGGED_CONTENT);
  EXPECT_EQ(refused.error().column(), CONTENT_PREFIX.size() + numbers.size() + 1);
}

// Any string is a mode, whatever its text. The object form takes type and function in any key
// order and skips unknown keys at both levels. The whole choice and its function body may each
// also be positional lists.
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
      {R"(["function",{"name":"get_weather"}])", named},
      {R"({"type":"function","function":["get_weather"]})", named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto request = read_tool_choice(c.json);
    ASSERT_TRUE(request.has_value()) << request.error().message();
    EXPECT_EQ(request->tool_choice, c.expected);
  }
  // JSON null leaves the optional choice empty rather than failing.
  const auto absent = read_tool_choice("null");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->tool_choice, std::nullopt);
}

// Faults here include a repeated type or name, a non-string type, an empty object or list, and
// positional forms of the wrong length. All share the fixed text at path tool_choice, with kind
// Data.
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
      R"({})",
      R"([null,null])",
      R"({"type":"f","function":"f"})",
      R"({"type":"f","function":{"name":"f","name":"g"}})",
      R"({"type":"f","function":["f",1]})",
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

// Syntax faults keep the inner path, such as tool_choice.function.x or tool_choice[1], instead of
// the untagged text.
TEST(ToolChoiceReader, FaultsOfFormKeepTheirReasonPathAndPosition) {
  struct Case {
    std::string_view choice;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"type":"f","function":{"name":"f","x":"\uDC00\q"}})",
       "tool_choice.function.x: invalid escape at line 1 column 89"},
      {"[7,1e999]", "tool_choice[1]: number out of range at line 1 column 49"},
      {R"("\x")", "tool_choice: invalid escape at line 1 column 44"},
      {R"("auto)", "tool_choice: EOF while parsing a string at line 1 column 47"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const auto request = read_tool_choice(c.choice);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), c.message);
    EXPECT_EQ(request.error().kind(), json::ErrorKind::Syntax);
  }
}

}  // namespace
}  // namespace quellmar::chat
