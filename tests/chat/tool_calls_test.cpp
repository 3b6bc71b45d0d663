// The tool calls of an assistant turn: read as an uninterpreted value, the
// null content they allow, and their written form.
#include <span>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/types.hpp"

namespace quellmar::chat {
namespace {

using json::ErrorKind;

// This is the reason the reader gives when content matches none of its forms; the cases prefix the
// path and append the position.
constexpr std::string_view UNTAGGED_CONTENT =
    "data did not match any variant of untagged enum MessageContent";

// A request whose only message has the given members.
std::string message_with(std::string_view members) {
  // The prefix before the members is 26 characters, so the first member starts at column 27; the
  // columns in the cases count from there.
  return R"({"model":"m","messages":[{)" + std::string(members) + "}]}";
}

// One refusal case for expect_data_failures, whose body is a whole request text.
struct DataFailure {
  std::string_view name;
  std::string body;
  std::string message;  // path, reason and position
};

// Reads each body as a request and checks the whole error message and that its kind is Data.
// ASSERT_FALSE returns from this helper, so an unexpected success ends the remaining cases too.
void expect_data_failures(std::span<const DataFailure> cases) {
  for (const DataFailure& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = ChatCompletionRequest::from_json(c.body);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), c.message);
    EXPECT_EQ(request.error().kind(), ErrorKind::Data);
  }
}

// What an OpenAI client sends back after the model called a tool.
constexpr std::string_view WEATHER_CALL =
    R"([{"id":"call_1","type":"function","function":{"name":"get_weather",)"
    R"("arguments":"{\"city\":\"Paris\"}"}}])";
// The same calls as the writer puts them: keys sorted.
constexpr std::string_view WEATHER_CALL_WRITTEN =
    R"([{"function":{"arguments":"{\"city\":\"Paris\"}","name":"get_weather"},)"
    R"("id":"call_1","type":"function"}])";

TEST(ToolCalls, AreReadAndWrittenAfterToolCallId) {
  struct Case {
    std::string_view name;
    std::string members;
    bool content_absent;
    std::string written;  // the message as the writer puts it
  };
  const std::string calls(WEATHER_CALL);
  const std::string written(WEATHER_CALL_WRITTEN);
  // content_absent holds when content is null or left out and a tool_calls key with a non-null
  // value is present, whatever that value is, even [] or 1. The writer then writes content as null
  // and puts the fields in the order role, content, name, tool_call_id, tool_calls, whatever order
  // they were read in. It drops unknown keys, omits a null tool_calls, and writes the calls' own
  // keys sorted, with a repeated key keeping its last value.
  const Case cases[] = {
      {"null content, calls after it", R"("role":"assistant","content":null,"tool_calls":)" + calls,
       true, R"({"role":"assistant","content":null,"tool_calls":)" + written + "}"},
      {"null content, calls before it",
       R"("tool_calls":)" + calls + R"(,"content":null,"role":"assistant")", true,
       R"({"role":"assistant","content":null,"tool_calls":)" + written + "}"},
      {"blanks around the null", R"("role":"assistant", "content" : null , "tool_calls":[])", true,
       R"({"role":"assistant","content":null,"tool_calls":[]})"},
      {"an empty list of calls is present", R"("role":"assistant","content":null,"tool_calls":[])",
       true, R"({"role":"assistant","content":null,"tool_calls":[]})"},
      {"an unknown key between", R"("role":"assistant","content":null,"x":{"y":[]},"tool_calls":1)",
       true, R"({"role":"assistant","content":null,"tool_calls":1})"},
      {"content left out, calls after", R"("role":"assistant","tool_calls":)" + calls, true,
       R"({"role":"assistant","content":null,"tool_calls":)" + written + "}"},
      {"content left out, calls first", R"("tool_calls":[],"role":"assistant")", true,
       R"({"role":"assistant","content":null,"tool_calls":[]})"},
      {"text content with calls", R"("role":"assistant","content":"checking","tool_calls":[])",
       false, R"({"role":"assistant","content":"checking","tool_calls":[]})"},
      {"parts content with calls",
       R"("role":"assistant","content":[{"type":"text","text":"a"}],"tool_calls":[])", false,
       R"({"role":"assistant","content":[{"type":"text","text":"a"}],"tool_calls":[]})"},
      {"null calls are absent", R"("role":"assistant","content":"x","tool_calls":null)", false,
       R"({"role":"assistant","content":"x"})"},
      {"after name and tool_call_id",
       R"("tool_calls":[1],"tool_call_id":"t","name":"n","role":"tool","content":"22C")", false,
       R"({"role":"tool","content":"22C","name":"n","tool_call_id":"t","tool_calls":[1]})"},
      // No consistency between role and fields is enforced.
      {"calls on a user message", R"("role":"user","content":null,"tool_calls":{"any":true})", true,
       R"({"role":"user","content":null,"tool_calls":{"any":true}})"},
      {"a repeated key inside keeps its last value",
       R"("role":"assistant","content":null,"tool_calls":[{"b":1.50,"a":-3,"a":100,"c":1e2}])",
       true, R"({"role":"assistant","content":null,"tool_calls":[{"a":100,"b":1.5,"c":100.0}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = ChatCompletionRequest::from_json(message_with(c.members));
    ASSERT_TRUE(request.has_value()) << request.error().message();
    ASSERT_EQ(request->messages.size(), 1U);
    EXPECT_EQ(request->messages[0].content.is_absent(), c.content_absent);
    EXPECT_EQ(request->to_json(), R"({"model":"m","messages":[)" + c.written + "]}");
  }
}

TEST(ToolCalls, NullContentWithoutCallsFailsAsItAlwaysDid) {
  // In "role":"assistant","content":null the null ends at column 59 and the closing brace is at
  // 60. So the last-member case fails at 60, or at 62 with two blanks before the brace, while a
  // following member leaves it at 59. With content alone the null ends at 40 and its brace is at
  // 41. The 200-deep calls would exceed the nesting limit, yet the null's failure is the one
  // reported.
  const std::string untagged = "messages[0].content: " + std::string(UNTAGGED_CONTENT);
  // Each failure stands where the reader stopped right after the null: past
  // the message's "}" when that comes next, else on the next token.
  const DataFailure cases[] = {
      {"no calls, last member", message_with(R"("role":"assistant","content":null)"),
       untagged + " at line 1 column 60"},
      {"blanks before the brace", message_with(R"("role":"assistant","content":null  )"),
       untagged + " at line 1 column 62"},
      {"no calls, another member after",
       message_with(R"("role":"assistant","content":null,"name":"n")"),
       untagged + " at line 1 column 59"},
      {"calls null", message_with(R"("role":"assistant","content":null,"tool_calls":null)"),
       untagged + " at line 1 column 59"},
      {"next token on the next line",
       message_with("\"role\":\"assistant\",\"content\":null\n  ,\"tool_calls\":null"),
       untagged + " at line 2 column 2"},
      {"text ends after the null", R"({"model":"m","messages":[{"role":"assistant","content":null)",
       untagged + " at line 1 column 59"},
      // The failure is that of a reading stopped at the null, so no later
      // fault of the message takes its place.
      {"role missing", message_with(R"("content":null)"), untagged + " at line 1 column 41"},
      {"a later member of the wrong type",
       message_with(R"("role":"assistant","content":null,"name":5,"tool_calls":[])"),
       untagged + " at line 1 column 59"},
      {"content repeated", message_with(R"("content":null,"tool_calls":[],"content":"x")"),
       untagged + " at line 1 column 40"},
      {"malformed calls after the null",
       message_with(R"("role":"assistant","content":null,"tool_calls":[1,])"),
       untagged + " at line 1 column 59"},
      {"calls too deep after the null",
       message_with(R"("role":"assistant","content":null,"tool_calls":)" + std::string(200, '[') +
                    std::string(200, ']')),
       untagged + " at line 1 column 59"},
      {"a bad literal later in the message",
       message_with(R"("role":"assistant","content":null,"tool_calls":[],"name":tru)"),
       untagged + " at line 1 column 59"},
      {"second message",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]},)"
       R"({"role":"tool","content":null}]})",
       "messages[1].content: " + std::string(UNTAGGED_CONTENT) + " at line 1 column 107"},
      // The positional form has no place for calls.
      {"positional form", R"({"model":"m","messages":[["assistant",null,null,null]]})",
       "messages[0][1]: " + std::string(UNTAGGED_CONTENT) + " at line 1 column 43"},
  };
  expect_data_failures(cases);
}

// Without calls a message that leaves its content out lacks a required field,
// reported as before: at the message's path, past its "}".
TEST(ToolCalls, ContentLeftOutWithoutCallsIsMissing) {
  // "role":"assistant" ends at column 44, so the brace is at 45. The wrong-type name value 5 fails
  // at its own column, 53, before the missing content would be reported at the brace. When role
  // and content are both missing, the error names role.
  const std::string missing = "messages[0]: missing field `content`";
  const DataFailure cases[] = {
      {"role alone", message_with(R"("role":"assistant")"), missing + " at line 1 column 45"},
      {"blanks before the brace", message_with(R"("role":"assistant"  )"),
       missing + " at line 1 column 47"},
      {"calls null", message_with(R"("role":"assistant","tool_calls":null)"),
       missing + " at line 1 column 63"},
      {"other members", message_with(R"("name":"n","role":"assistant","tool_call_id":"t")"),
       missing + " at line 1 column 75"},
      // Earlier faults of the message come first, as they always did.
      {"role missing too", message_with(R"("tool_calls":[])"),
       "messages[0]: missing field `role` at line 1 column 42"},
      {"a member of the wrong type", message_with(R"("role":"assistant","name":5)"),
       "messages[0].name: invalid type: integer `5`, expected a string at line 1 column 53"},
  };
  expect_data_failures(cases);
}

TEST(ToolCalls, MalformedCallsFailWithTheReadersReason) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string message;
    ErrorKind kind;
  };
  // Faults inside the calls keep their path down to the element and key, such as tool_calls[0].id,
  // and keep the reader's kind: malformed text is Syntax, while a repeated tool_calls key is Data.
  // In the trailing-comma case [1,] begins at column 72, so 75 is the "]" after the comma. A fifth
  // positional element has no field to fill, so it is reported as trailing characters on the
  // message.
  const Case cases[] = {
      {"bad literal inside",
       message_with(R"("role":"assistant","content":"","tool_calls":[{"id":tru}])"),
       "messages[0].tool_calls[0].id: expected ident at line 1 column 82", ErrorKind::Syntax},
      {"trailing comma", message_with(R"("role":"assistant","content":"","tool_calls":[1,])"),
       "messages[0].tool_calls: trailing comma at line 1 column 75", ErrorKind::Syntax},
      {"text ends inside", R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":)",
       "messages[0].tool_calls[0].id: EOF while parsing a value at line 1 column 65",
       ErrorKind::Syntax},
      // Before the null nothing is held yet: the calls' own fault is reported.
      {"malformed calls before the null",
       message_with(R"("role":"assistant","tool_calls":[1,],"content":null)"),
       "messages[0].tool_calls: trailing comma at line 1 column 62", ErrorKind::Syntax},
      {"calls repeated",
       message_with(R"("role":"assistant","content":"","tool_calls":[],"tool_calls":[])"),
       "messages[0]: duplicate field `tool_calls` at line 1 column 86", ErrorKind::Data},
      {"positional form with a fifth element",
       R"({"model":"m","messages":[["assistant","",null,null,[]]]})",
       "messages[0]: trailing characters at line 1 column 52", ErrorKind::Syntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = ChatCompletionRequest::from_json(c.body);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), c.message);
    EXPECT_EQ(request.error().kind(), c.kind);
  }
}

TEST(ToolCalls, NestingLimitHoldsInsideTheCalls) {
  // request, messages, message: the calls start at level 4.
  const std::string prefix =
      R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":)";
  const auto with_depth = [&](int depth) {
    return prefix + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}]}";
  };
  // With three levels opened before the calls, 124 brackets bring the deepest array to level 127,
  // which is accepted, while 125 reach level 128, which is refused.
  const auto deepest = ChatCompletionRequest::from_json(with_depth(124));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message();

  const auto too_deep = ChatCompletionRequest::from_json(with_depth(125));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().reason(), "recursion limit exceeded");
  EXPECT_EQ(too_deep.error().kind(), ErrorKind::Syntax);
  // The error column is that of the 125th "[", the first one past the limit, counted on from the
  // end of the prefix.
  EXPECT_EQ(too_deep.error().column(), prefix.size() + 125);
}

// Absent content gives the same results as the empty text in to_text, contains, to_lowercase and
// formatting.
TEST(ToolCalls, AbsentContentHasTheEmptyTextView) {
  const MessageContent absent = MessageContent::absent();
  EXPECT_EQ(absent.to_text(), "");
  EXPECT_TRUE(absent.contains(""));
  EXPECT_FALSE(absent.contains("n"));  // not the text "null"
  EXPECT_EQ(absent.to_lowercase(), absent);
  // Absent content and the empty text still compare unequal, so reading null does not turn into
  // reading "".
  EXPECT_NE(absent, MessageContent::text(""));
  EXPECT_EQ(fmt::format("[{}]", absent), "[]");
}

TEST(ToolCalls, WriterPutsCallsLastAndContentNull) {
  json::Object function;
  function.emplace("name", json::Value("f"));
  function.emplace("arguments", json::Value("{}"));
  json::Object call;
  call.emplace("type", json::Value("function"));
  call.emplace("id", json::Value("c"));
  call.emplace("function", json::Value(std::move(function)));
  json::Array calls;
  calls.emplace_back(std::move(call));
  // The call's keys are inserted as type, id, function, yet the expected text lists them sorted,
  // so insertion order inside tool_calls is not kept.
  const json::Value tool_calls(std::move(calls));

  struct Case {
    std::string_view name;
    ChatMessage message;
    std::string_view written;
  };
  // An empty calls array is still written as [], while a message with no calls gets no tool_calls
  // key at all.
  const Case cases[] = {
      {"absent content with calls",
       {.role = Role::Assistant, .content = MessageContent::absent(), .tool_calls = tool_calls},
       R"({"role":"assistant","content":null,)"
       R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c","type":"function"}]})"},
      {"every field",
       {.role = Role::Assistant,
        .content = MessageContent::text("t"),
        .name = "n",
        .tool_call_id = "i",
        .tool_calls = json::Value(json::Array{})},
       R"({"role":"assistant","content":"t","name":"n","tool_call_id":"i","tool_calls":[]})"},
      {"no calls",
       {.role = Role::Tool, .content = MessageContent::text("22C"), .tool_call_id = "c"},
       R"({"role":"tool","content":"22C","tool_call_id":"c"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message is wrapped in a one-message request so the whole written text can be compared.
    const ChatCompletionRequest request{.model = "m", .messages = {c.message}};
    EXPECT_EQ(request.to_json(), R"({"model":"m","messages":[)" + std::string(c.written) + "]}");
  }
}

// Both spellings of a reply whose message carries tool_calls, with content null or with content
// left out, read as absent content with an empty text view.
TEST(ToolCalls, LocalModelReplyMayCarryCallsInsteadOfContent) {
  const std::string reply =
      R"({"id":"c1","object":"chat.completion","created":1,"model":"q","choices":[{"index":0,)"
      R"("message":{"role":"assistant",CONTENT"tool_calls":[]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  for (const std::string_view content : {R"("content":null,)", ""}) {
    SCOPED_TRACE(content);
    std::string body = reply;
    // Seven is the length of the CONTENT marker, which is replaced by each spelling in turn.
    body.replace(body.find("CONTENT"), 7, content);
    const auto response = ChatCompletionResponse::from_json(body);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    // at() rather than [] makes an empty choices list throw, which gtest reports as a failure,
    // instead of reading out of range.
    EXPECT_TRUE(response->choices.at(0).message.content.is_absent());
    EXPECT_EQ(response->choices.at(0).message.content.to_text(), "");
  }
}

}  // namespace
}  // namespace quellmar::chat
