/*
 * Drives ChatCompletionRequest::from_json over whole request bodies and checks the error it gives
 * for each kind of fault. The faults covered are malformed JSON, record rules such as missing or
 * repeated fields, values of the wrong type or range, role and positional forms, nesting depth and
 * skipped unknown keys. Most cases go through expect_failures, which compares the full message
 * (path, reason and "at line L column C") and the error kind. Two helpers build bodies: with()
 * adds one field after model and messages, and message_with() fills the single message. The
 * remaining tests check what a good request reads to, including null as absent, lone surrogate
 * escapes and float rounding.
 */
#include <limits>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "chat/types.hpp"
#include "platform/json/writer.hpp"

namespace quellmar::chat {
namespace {

using json::ErrorKind;

// One body that must fail, with the exact message and kind that from_json must give. The name only
// labels the trace.
struct FailureCase {
  std::string_view name;
  std::string body;
  std::string message;  // path, reason and position
  ErrorKind kind;
};

// A body that unexpectedly parses makes ASSERT_FALSE return from this function, so the cases after
// it go unchecked in that run.
void expect_failures(std::span<const FailureCase> cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = ChatCompletionRequest::from_json(c.body);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), c.message);
    EXPECT_EQ(request.error().kind(), c.kind);
  }
}

// A request with one field added after the two required ones.
std::string with(std::string_view member) {
  // The prefix is 27 bytes, so a byte at place k of the member is column 27 + k. For example,
  // "max_tokens":-1 is 15 bytes and ends at 42, the column of its range error.
  return R"({"model":"m","messages":[],)" + std::string(member) + "}";
}

// A request whose only message has the given members.
std::string message_with(std::string_view members) {
  // The prefix is 26 bytes, and "role":"user","content": takes it to 50. Content 5 therefore ends
  // at 51, and the consumed closing brace puts the untagged error at 52.
  return R"({"model":"m","messages":[{)" + std::string(members) + "}]}";
}

TEST(RequestReader, MalformedJsonFailsWithTheReadersReasonAndPosition) {
  const FailureCase cases[] = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0", ErrorKind::Syntax},
      {"blanks only", "  \n  ", "EOF while parsing a value at line 2 column 2", ErrorKind::Syntax},
      {"unfinished object", "{", "EOF while parsing an object at line 1 column 1",
       ErrorKind::Syntax},
      {"end after a key", R"({"model")", "EOF while parsing an object at line 1 column 8",
       ErrorKind::Syntax},
      {"missing colon", R"({"model" "m"})", "expected `:` at line 1 column 10", ErrorKind::Syntax},
      {"missing comma", R"({"model":"m" "messages":[]})", "expected `,` or `}` at line 1 column 14",
       ErrorKind::Syntax},
      {"trailing comma in object", R"({"model":"m",})", "trailing comma at line 1 column 14",
       ErrorKind::Syntax},
      {"bare key", R"({model:"m"})", "key must be a string at line 1 column 2", ErrorKind::Syntax},
      {"not JSON", "hello", "expected value at line 1 column 1", ErrorKind::Syntax},
      {"misspelt literal", R"({"model":tru})", "model: expected ident at line 1 column 13",
       ErrorKind::Syntax},
      {"literal cut short", R"({"model":nu)",
       "model: EOF while parsing a value at line 1 column 11", ErrorKind::Syntax},
      {"unterminated string", R"({"model":"abc)",
       "model: EOF while parsing a string at line 1 column 13", ErrorKind::Syntax},
      {"control byte in string", "{\"model\":\"m\x01\"}",
       "model: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "12",
       ErrorKind::Syntax},
      {"unknown escape", R"({"model":"\q"})", "model: invalid escape at line 1 column 12",
       ErrorKind::Syntax},
      {"bad hex digit", R"({"model":"\u00g0"})", "model: invalid escape at line 1 column 15",
       ErrorKind::Syntax},
      {"hex escape cut short", R"({"model":"\u12)",
       "model: EOF while parsing a string at line 1 column 14", ErrorKind::Syntax},
      {"bad escape after a lone surrogate", R"({"model":"\uD800\x"})",
       "model: invalid escape at line 1 column 18", ErrorKind::Syntax},
      {"bad hex digit after a lone surrogate", R"({"model":"\uD800\u00g0"})",
       "model: invalid escape at line 1 column 21", ErrorKind::Syntax},
      {"invalid UTF-8", "{\"model\":\"\xff\"}",
       "model: invalid unicode code point at line 1 column 12", ErrorKind::Syntax},
      {"leading zero", with(R"("temperature":01)"),
       "temperature: invalid number at line 1 column 43", ErrorKind::Syntax},
      {"point without digits", with(R"("temperature":1.)"),
       "temperature: invalid number at line 1 column 44", ErrorKind::Syntax},
      {"minus alone", with(R"("temperature":-)"), "temperature: invalid number at line 1 column 43",
       ErrorKind::Syntax},
      {"exponent without digits", with(R"("temperature":1e)"),
       "temperature: invalid number at line 1 column 44", ErrorKind::Syntax},
      {"beyond the double range", with(R"("temperature":1e400)"),
       "temperature: number out of range at line 1 column 46", ErrorKind::Syntax},
      {"trailing comma in list", with(R"("stop":["a",])"),
       "stop: trailing comma at line 1 column 40", ErrorKind::Syntax},
      {"list without comma", with(R"("stop":["a" "b"])"),
       "stop: expected `,` or `]` at line 1 column 40", ErrorKind::Syntax},
      {"unfinished list", R"({"model":"m","messages":[)",
       "messages: EOF while parsing a list at line 1 column 25", ErrorKind::Syntax},
      {"second line", "{\"model\":\"m\",\n\"messages\":[],\n  \"stream\":tru}",
       "stream: expected ident at line 3 column 15", ErrorKind::Syntax},
  };
  expect_failures(cases);
}

// Between a key's closing quote and the first byte of its value the reader
// is still in the enclosing object; once the colon is read it is in the
// key's value. The same for the request's keys, unknown keys, the members of
// generic values and those of content and tool choice values.
TEST(RequestReader, AKeyJoinsThePathOnceItsColonIsRead) {
  // The request, tools, tool and function objects are all left open, so each case only has to
  // supply the parameters value and the closing bytes.
  const std::string parameters =
      R"({"model":"m","messages":[],"tools":[{"type":"f","function":{"name":"n","description":"d","parameters":)";
  // In {"x" 1} the 1 is column 6, where the colon was expected. Because no colon was read, the
  // message carries no path even though the key is known.
  const FailureCase cases[] = {
      {"unknown key without colon", R"({"x" 1})", "expected `:` at line 1 column 6",
       ErrorKind::Syntax},
      {"end after an unknown key", R"({"x")", "EOF while parsing an object at line 1 column 4",
       ErrorKind::Syntax},
      {"end after a message key", R"({"messages":[{"role")",
       "messages[0]: EOF while parsing an object at line 1 column 20", ErrorKind::Syntax},
      {"message key without colon", message_with(R"("role" "user")"),
       "messages[0]: expected `:` at line 1 column 34", ErrorKind::Syntax},
      {"unknown message key without colon", message_with(R"("role":"user","x" [])"),
       "messages[0]: expected `:` at line 1 column 45", ErrorKind::Syntax},
      {"tool function key without colon", with(R"("tools":[{"type":"f","function":{"name" "n"}}])"),
       "tools[0].function: expected `:` at line 1 column 68", ErrorKind::Syntax},
      {"parameters key without colon", parameters + R"({"a" 1}}}]})",
       "tools[0].function.parameters: expected `:` at line 1 column 108", ErrorKind::Syntax},
      {"nested parameters key without colon", parameters + R"({"a":{"b" 1}}}}]})",
       "tools[0].function.parameters.a: expected `:` at line 1 column 113", ErrorKind::Syntax},
      {"parameters list member without colon", parameters + R"([{"a" 1}]}}]})",
       "tools[0].function.parameters[0]: expected `:` at line 1 column 109", ErrorKind::Syntax},
      {"end after a parameters key", parameters + R"({"a")",
       "tools[0].function.parameters: EOF while parsing an object at line 1 column 106",
       ErrorKind::Syntax},
      {"content part key without colon",
       message_with(R"("role":"user","content":[{"type" "text"}])"),
       "messages[0].content[0]: expected `:` at line 1 column 60", ErrorKind::Syntax},
      {"later content part key without colon",
       message_with(R"("role":"user","content":[5,{"type" "text"}])"),
       "messages[0].content[1]: expected `:` at line 1 column 62", ErrorKind::Syntax},
      {"image reference key without colon",
       message_with(R"("role":"user","content":[{"type":"image_url","image_url":{"url" "u"}}])"),
       "messages[0].content[0].image_url: expected `:` at line 1 column 91", ErrorKind::Syntax},
      {"content object key without colon", message_with(R"("role":"user","content":{"a" 1})"),
       "messages[0].content: expected `:` at line 1 column 56", ErrorKind::Syntax},
      {"tool choice key without colon", with(R"("tool_choice":{"type" "function"})"),
       "tool_choice: expected `:` at line 1 column 50", ErrorKind::Syntax},
      {"tool choice function key without colon",
       with(R"("tool_choice":{"type":"f","function":{"name"}})"),
       "tool_choice.function: expected `:` at line 1 column 72", ErrorKind::Syntax},
      // Once the colon is read, the failure is inside the key's value.
      {"end after a colon", R"({"model":)", "model: EOF while parsing a value at line 1 column 9",
       ErrorKind::Syntax},
      {"no value after an unknown key's colon", R"({"x":})", "x: expected value at line 1 column 6",
       ErrorKind::Syntax},
      {"no value after a parameters key's colon", parameters + R"({"a":}}}]})",
       "tools[0].function.parameters.a: expected value at line 1 column 108", ErrorKind::Syntax},
      {"no value after a content part key's colon",
       message_with(R"("role":"user","content":[{"type":}])"),
       "messages[0].content[0].type: expected value at line 1 column 60", ErrorKind::Syntax},
      {"inside a skipped value", with(R"("x":{"a" 1})"), "x: expected `:` at line 1 column 37",
       ErrorKind::Syntax},
      {"inside a role object", message_with(R"("role":{"user" null})"),
       "messages[0].role: expected `:` at line 1 column 42", ErrorKind::Syntax},
  };
  expect_failures(cases);
}

// A missing field is reported at the record's closing brace, e.g. column 2 for {}, and for an
// empty message the missing field named is role. A repeated key is reported where it ends:
// {"model":"a","model" is 20 bytes. A null value still counts as the field being present.
TEST(RequestReader, RecordRulesFailWithTheRecordsPath) {
  const FailureCase cases[] = {
      {"empty object", "{}", "missing field `model` at line 1 column 2", ErrorKind::Data},
      {"model alone", R"({"model":"m"})", "missing field `messages` at line 1 column 13",
       ErrorKind::Data},
      {"first missing key of a message", R"({"model":"m","messages":[{}]})",
       "messages[0]: missing field `role` at line 1 column 27", ErrorKind::Data},
      {"content missing", message_with(R"("role":"user")"),
       "messages[0]: missing field `content` at line 1 column 40", ErrorKind::Data},
      {"missing key with a blank before the brace", R"({"model":"m" })",
       "missing field `messages` at line 1 column 14", ErrorKind::Data},
      {"second message",
       R"({"model":"m","messages":[{"role":"user","content":""},{"role":"user"}]})",
       "messages[1]: missing field `content` at line 1 column 69", ErrorKind::Data},
      {"repeated key", R"({"model":"a","model":"b","messages":[]})",
       "duplicate field `model` at line 1 column 20", ErrorKind::Data},
      {"repeated key after null", with(R"("temperature":null,"temperature":0.5)"),
       "duplicate field `temperature` at line 1 column 59", ErrorKind::Data},
      {"repeated key in a message", message_with(R"("role":"user","role":"user")"),
       "messages[0]: duplicate field `role` at line 1 column 46", ErrorKind::Data},
      {"description missing",
       with(R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}])"),
       "tools[0].function: missing field `description` at line 1 column 94", ErrorKind::Data},
      {"record of the wrong kind", "5",
       "invalid type: integer `5`, expected struct ChatCompletionRequest at line 1 column 1",
       ErrorKind::Data},
      {"message of the wrong kind", R"({"model":"m","messages":["hi"]})",
       "messages[0]: invalid type: string \"hi\", expected struct ChatMessage at line 1 column 29",
       ErrorKind::Data},
      {"tool of the wrong kind", with(R"("tools":[true])"),
       "tools[0]: invalid type: boolean `true`, expected struct Tool at line 1 column 40",
       ErrorKind::Data},
  };
  expect_failures(cases);
}

// Integer fields take only JSON integers in range. A number with a fraction, an exponent or a
// minus zero, or with more digits than fit 64 bits, is read as floating point and named so. For
// example, 1e2 shows as `100.0` and -0 as `-0.0`. A found string is shown quoted, with its quote,
// backslash and newline escaped.
TEST(RequestReader, ValuesOfTheWrongKindOrRange) {
  const FailureCase cases[] = {
      {"max_tokens one above u32", with(R"("max_tokens":4294967296)"),
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50",
       ErrorKind::Data},
      {"max_tokens negative", with(R"("max_tokens":-1)"),
       "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42",
       ErrorKind::Data},
      {"max_tokens whole float", with(R"("max_tokens":256.0)"),
       "max_tokens: invalid type: floating point `256.0`, expected u32 at line 1 column 45",
       ErrorKind::Data},
      {"max_tokens exponent form", with(R"("max_tokens":1e2)"),
       "max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 43",
       ErrorKind::Data},
      {"max_tokens beyond 64 bits", with(R"("max_tokens":12345678901234567890123)"),
       "max_tokens: invalid type: floating point `1.2345678901234568e+22`, expected u32 at line 1 "
       "column 63",
       ErrorKind::Data},
      {"max_tokens minus zero", with(R"("max_tokens":-0)"),
       "max_tokens: invalid type: floating point `-0.0`, expected u32 at line 1 column 42",
       ErrorKind::Data},
      {"max_tokens string", with(R"("max_tokens":"5")"),
       "max_tokens: invalid type: string \"5\", expected u32 at line 1 column 43", ErrorKind::Data},
      {"stream string", with(R"("stream":"true")"),
       "stream: invalid type: string \"true\", expected a boolean at line 1 column 42",
       ErrorKind::Data},
      {"stream number", with(R"("stream":1)"),
       "stream: invalid type: integer `1`, expected a boolean at line 1 column 37",
       ErrorKind::Data},
      {"stop single string", with(R"("stop":"x")"),
       "stop: invalid type: string \"x\", expected a sequence at line 1 column 37",
       ErrorKind::Data},
      {"stop element not a string", with(R"("stop":["a",1])"),
       "stop[1]: invalid type: integer `1`, expected a string at line 1 column 40",
       ErrorKind::Data},
      {"temperature string", with(R"("temperature":"hot")"),
       "temperature: invalid type: string \"hot\", expected f32 at line 1 column 46",
       ErrorKind::Data},
      {"temperature list", with(R"("temperature":[])"),
       "temperature: invalid type: sequence, expected f32 at line 1 column 41", ErrorKind::Data},
      {"model null", R"({"model":null})",
       "model: invalid type: null, expected a string at line 1 "
       "column 13",
       ErrorKind::Data},
      {"messages object", R"({"model":"m","messages":{}})",
       "messages: invalid type: map, expected a sequence at line 1 column 24", ErrorKind::Data},
      {"found string with escapes", with(R"("stream":"a\"b\\c\n")"),
       "stream: invalid type: string \"a\\\"b\\\\c\\n\", expected a boolean at line 1 column 47",
       ErrorKind::Data},
      // Only control characters are escaped: a no-break space, a zero-width
      // space and a line separator stay as they are.
      {"found string with characters that are not controls",
       with(R"("stream":"\u00a0\u200b\u2028\u00e9\u0085\u007f")"),
       "stream: invalid type: string \"\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8\xc3\xa9\\u{85}\\u{7f}\", "
       "expected a boolean at line 1 column 74",
       ErrorKind::Data},
  };
  expect_failures(cases);
}

// A role is a string naming one of four variants, matched with case, or an object whose single key
// names a variant and whose value is null. Other JSON kinds, an empty object or a second key fail
// as syntax faults. A kind that is not a role is reported at column 34, the value's first byte
// after the 33-byte prefix.
TEST(RequestReader, RoleForms) {
  const FailureCase cases[] = {
      {"name in other case", message_with(R"("role":"User","content":"")"),
       "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, "
       "`tool` at line 1 column 39",
       ErrorKind::Data},
      {"number", message_with(R"("role":1,"content":"")"),
       "messages[0].role: expected value at line 1 column 34", ErrorKind::Syntax},
      {"null", message_with(R"("role":null,"content":"")"),
       "messages[0].role: expected value at line 1 column 34", ErrorKind::Syntax},
      {"list", message_with(R"("role":["user"],"content":"")"),
       "messages[0].role: expected value at line 1 column 34", ErrorKind::Syntax},
      {"object with a value", message_with(R"("role":{"user":1},"content":"")"),
       "messages[0].role: invalid type: integer `1`, expected unit at line 1 column 42",
       ErrorKind::Data},
      {"object with a second key", message_with(R"("role":{"user":null,"x":null},"content":"")"),
       "messages[0].role: expected value at line 1 column 45", ErrorKind::Syntax},
      {"empty object", message_with(R"("role":{},"content":"")"),
       "messages[0].role: expected value at line 1 column 35", ErrorKind::Syntax},
      {"object naming no role", message_with(R"("role":{"User":null},"content":"")"),
       "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, "
       "`tool` at line 1 column 40",
       ErrorKind::Data},
      {"object with a number key", message_with(R"("role":{1:null},"content":"")"),
       "messages[0].role: invalid type: integer `1`, expected variant identifier at line 1 "
       "column 35",
       ErrorKind::Data},
  };
  expect_failures(cases);

  // Blanks around the key, colon and null are allowed in the object form.
  const auto request = ChatCompletionRequest::from_json(
      message_with(R"("role":{ "assistant" : null },"content":"")"));
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->messages.at(0).role, Role::Assistant);
}

// The column is just past the value, plus the message's closing brace when it follows. Content 5
// ends at 51 and the brace makes it 52. The content {} ends at 52, and the comma after it is not
// consumed, so it is also 52.
TEST(RequestReader, UntaggedValuesFailWithTheirFixedTextJustAfterTheValue) {
  const std::string content_text = "data did not match any variant of untagged enum MessageContent";
  const FailureCase cases[] = {
      // The closing brace of the message is consumed when it comes next.
      {"content number", message_with(R"("role":"user","content":5)"),
       "messages[0].content: " + content_text + " at line 1 column 52", ErrorKind::Data},
      {"content null", message_with(R"("role":"user","content":null)"),
       "messages[0].content: " + content_text + " at line 1 column 55", ErrorKind::Data},
      {"content followed by another key", message_with(R"("role":"user","content":{},"name":"n")"),
       "messages[0].content: " + content_text + " at line 1 column 52", ErrorKind::Data},
      {"part without text", message_with(R"("role":"user","content":[{"type":"text"}])"),
       "messages[0].content: " + content_text + " at line 1 column 68", ErrorKind::Data},
      {"tool choice without function", with(R"("tool_choice":{"type":"function"})"),
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "61",
       ErrorKind::Data},
      {"tool choice number", with(R"("tool_choice":7)"),
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column "
       "43",
       ErrorKind::Data},
      {"positional message", R"({"model":"m","messages":[["user", 5, null, null]]})",
       "messages[0][1]: " + content_text + " at line 1 column 37", ErrorKind::Data},
      // Malformed JSON inside the value keeps the reader's own reason.
      {"unterminated string in a part",
       message_with(R"("role":"user","content":[{"type":"text","text":"abc)"),
       "messages[0].content[0].text: EOF while parsing a string at line 1 column 80",
       ErrorKind::Syntax},
  };
  expect_failures(cases);
}

// A request may also be a list of exactly nine elements in field order. The test fixes model
// first, messages second, temperature third, top_p fourth, max_tokens fifth and stop ninth. A
// positional message is a list of four whose first two elements are role and content.
TEST(RequestReader, PositionalForms) {
  const auto nine = ChatCompletionRequest::from_json(
      R"(["m",[["user","hi",null,null]],0.5,null,7,null,null,null,["x"]])");
  ASSERT_TRUE(nine.has_value()) << nine.error().message();
  EXPECT_EQ(nine->model, "m");
  ASSERT_EQ(nine->messages.size(), 1U);
  EXPECT_EQ(nine->messages[0].content, MessageContent::text("hi"));
  EXPECT_EQ(nine->temperature, 0.5F);
  EXPECT_EQ(nine->top_p, std::nullopt);
  EXPECT_EQ(nine->max_tokens, 7U);
  EXPECT_EQ(nine->stop, std::vector<std::string>{"x"});

  // Too few elements give a Data error at the closing bracket. After nine elements a comma and
  // blank are still read, and the tenth value's first byte, column 45, gives trailing characters.
  // A closing bracket there instead gives trailing comma at column 44.
  const FailureCase cases[] = {
      {"eight elements", R"(["m",[],null,null,null,null,null,null])",
       "invalid length 8, expected struct ChatCompletionRequest with 9 elements at line 1 column "
       "38",
       ErrorKind::Data},
      {"ten elements", R"(["m",[],null,null,null,null,null,null,null, 1])",
       "trailing characters at line 1 column 45", ErrorKind::Syntax},
      {"nine and a trailing comma", R"(["m",[],null,null,null,null,null,null,null,])",
       "trailing comma at line 1 column 44", ErrorKind::Syntax},
      {"empty", "[]",
       "invalid length 0, expected struct ChatCompletionRequest with 9 elements at line 1 column 2",
       ErrorKind::Data},
      {"message of three", R"({"model":"m","messages":[["user","hi",null]]})",
       "messages[0]: invalid length 3, expected struct ChatMessage with 4 elements at line 1 "
       "column 43",
       ErrorKind::Data},
      {"element of the wrong kind", R"(["m",{}])",
       "[1]: invalid type: map, expected a sequence at line 1 column 5", ErrorKind::Data},
  };
  expect_failures(cases);
}

// The limit admits 127 levels. Parameters at level 5 holding 123 nested lists reach level 127 and
// are read, while 124 lists reach 128 and fail.
TEST(RequestReader, NestingLimitCountsTheRequestAsTheFirstLevel) {
  // request, tools, tool, function: the parameters start at level 5.
  const std::string prefix =
      R"({"model":"m","messages":[],"tools":[{"type":"f","function":{"name":"n","description":"d","parameters":)";
  const auto with_parameters = [&](int depth) {
    return prefix + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}}]}";
  };
  const auto deepest = ChatCompletionRequest::from_json(with_parameters(123));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message();

  const auto too_deep = ChatCompletionRequest::from_json(with_parameters(124));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().reason(), "recursion limit exceeded");
  EXPECT_EQ(too_deep.error().kind(), ErrorKind::Syntax);
  // The 124th bracket is where the reader stood.
  EXPECT_EQ(too_deep.error().column(), prefix.size() + 124);

  // In a content value the limit is met while buffering, before any
  // alternative is tried: request, messages, message, then the content.
  const auto content = [](int depth) {
    return message_with(R"("role":"user","content":)" +
                        std::string(static_cast<std::size_t>(depth), '[') +
                        std::string(static_cast<std::size_t>(depth), ']'));
  };
  // The content is at level 4, so 124 brackets reach 127. That passes buffering, but an empty
  // nested list fits no alternative, hence the Data error.
  const auto deepest_content = ChatCompletionRequest::from_json(content(124));
  ASSERT_FALSE(deepest_content.has_value());
  EXPECT_EQ(deepest_content.error().kind(), ErrorKind::Data);
  // With 125 brackets, level 128 is reached while buffering, so the depth fault wins over the
  // untagged text.
  const auto too_deep_content = ChatCompletionRequest::from_json(content(125));
  ASSERT_FALSE(too_deep_content.has_value());
  EXPECT_EQ(too_deep_content.error().reason(), "recursion limit exceeded");
}

// A million-deep value under an unknown key must be skipped, far past the 127-level limit that
// read values keep. The request must still read its model.
TEST(RequestReader, UnknownKeysAreSkippedAtAnyDepthWithoutRecursion) {
  constexpr std::size_t DEPTH = 1'000'000;
  std::string body = R"({"model":"m","unknown":)";
  body.append(DEPTH, '[');
  body.append(DEPTH, ']');
  body += R"(,"messages":[]})";
  const auto request = ChatCompletionRequest::from_json(body);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->model, "m");

  // Still checked for being well-formed, and a fault names the unknown key.
  body.resize(body.size() - 20);
  const auto cut = ChatCompletionRequest::from_json(body);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().path_text(), "unknown");
  EXPECT_EQ(cut.error().reason(), "EOF while parsing a list");
}

// A skipped value's faults differ from those of read values. A trailing comma in a skipped list
// gives expected value rather than trailing comma, and in a skipped object it gives key must be a
// string.
TEST(RequestReader, SkippedValuesAreCheckedForForm) {
  const FailureCase cases[] = {
      {"trailing comma in a skipped list", with(R"("x":[1,])"),
       "x: expected value at line 1 column 35", ErrorKind::Syntax},
      {"trailing comma in a skipped object", with(R"("x":{"a":1,})"),
       "x: key must be a string at line 1 column 39", ErrorKind::Syntax},
      {"skipped list without comma", with(R"("x":[1 2])"),
       "x: expected `,` or `]` at line 1 column 35", ErrorKind::Syntax},
      {"skipped object without colon", with(R"("x":{"a" 1})"),
       "x: expected `:` at line 1 column 37", ErrorKind::Syntax},
      {"skipped bad number", with(R"("x":-a)"), "x: invalid number at line 1 column 33",
       ErrorKind::Syntax},
      {"skipped bad escape", with(R"("x":"\x")"), "x: invalid escape at line 1 column 34",
       ErrorKind::Syntax},
  };
  expect_failures(cases);

  // Skipped values are not held to the rules of read values: a number out of
  // the double range, invalid UTF-8 and a lone surrogate all pass.
  for (const std::string& member : {std::string(R"("x":1e999)"), std::string("\"x\":\"\xff\""),
                                    std::string(R"("x":"\uDC00")")}) {
    SCOPED_TRACE(member);
    EXPECT_TRUE(ChatCompletionRequest::from_json(with(member)).has_value());
  }
}

// Whitespace before the object and text after it are both accepted. Unknown keys such as n, user
// and a message's extra are skipped, and 4294967295 is the largest max_tokens that fits u32.
TEST(RequestReader, ReadsEveryFieldAndTreatsNullAsAbsent) {
  const auto request = ChatCompletionRequest::from_json(R"(  {
    "model": "gpt",
    "messages": [
      {"role": "system", "content": "be brief", "name": null},
      {"role": "user", "content": [
        {"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "http://x/A.png", "detail": "high"}}
      ], "name": "ann", "extra": {"deep": [1, 2]}},
      {"role": "tool", "content": "", "tool_call_id": "c1"}
    ],
    "temperature": 1, "top_p": null, "max_tokens": 4294967295, "stream": false,
    "tools": [], "tool_choice": "auto", "stop": [], "n": 3, "user": "u"
  } trailing text)");
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->model, "gpt");
  ASSERT_EQ(request->messages.size(), 3U);
  EXPECT_EQ(request->messages[0].role, Role::System);
  EXPECT_EQ(request->messages[0].name, std::nullopt);
  EXPECT_EQ(request->messages[1].name, "ann");
  EXPECT_EQ(request->messages[1].content,
            MessageContent::parts({ContentPart::text("look"),
                                   ContentPart::image(ImageUrl{"http://x/A.png", "high"})}));
  EXPECT_EQ(request->messages[2].role, Role::Tool);
  EXPECT_EQ(request->messages[2].tool_call_id, "c1");
  EXPECT_EQ(request->temperature, 1.0F);
  EXPECT_EQ(request->top_p, std::nullopt);
  EXPECT_EQ(request->max_tokens, 4294967295U);
  EXPECT_EQ(request->stream, false);
  // Empty tools and stop lists are kept as empty vectors, distinct from the std::nullopt that null
  // gives.
  EXPECT_EQ(request->tools, std::vector<Tool>{});
  EXPECT_EQ(request->tool_choice, ToolChoice::mode("auto"));
  EXPECT_EQ(request->stop, std::vector<std::string>{});
}

// JavaScript clients cut long texts by UTF-16 unit and write the half of a cut
// pair as a lone escape; each such escape reads as U+FFFD wherever it stands.
TEST(RequestReader, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  // A lone high surrogate followed by a full pair gives one replacement character, and the pair
  // still decodes as a single character. Escapes in an unknown key, in the parameters' keys and
  // values, and in stop elements are replaced the same way.
  const auto request = ChatCompletionRequest::from_json(R"({
    "model": "m\udc00",
    "messages": [
      {"role": "tool", "content": [{"type": "text", "text": "cut \ud83d"}], "tool_call_id": "c1"},
      {"role": "user", "content": "\ud83d\ud83d\ude00", "\ud83d": "an unknown key"}
    ],
    "tools": [{"type": "function", "function": {"name": "f", "description": "d",
      "parameters": {"\ude00": "\ud83d"}}}],
    "stop": ["\ud83d"]
  })");
  ASSERT_TRUE(request.has_value()) << request.error().message();
  EXPECT_EQ(request->model, "m" + fffd);
  ASSERT_EQ(request->messages.size(), 2U);
  EXPECT_EQ(request->messages[0].content,
            MessageContent::parts({ContentPart::text("cut " + fffd)}));
  EXPECT_EQ(request->messages[1].content, MessageContent::text(fffd + "\xf0\x9f\x98\x80"));
  ASSERT_TRUE(request->tools.has_value());
  ASSERT_EQ(request->tools->size(), 1U);
  // The parameters are compared by writing them back with json::to_string, which shows that both
  // the key and the value were replaced.
  EXPECT_EQ(json::to_string((*request->tools)[0].function.parameters),
            "{\"" + fffd + "\":\"" + fffd + "\"}");
  EXPECT_EQ(request->stop, std::vector<std::string>{fffd});
}

// Numbers are rounded to the nearest float. 1e39 fits a double but not a float, so it becomes
// infinity, and 1e-400 gives 0. Only a number past the double range, such as 1e400, fails as out
// of range.
TEST(RequestReader, FloatFieldsTakeTheNearestFloat) {
  struct Case {
    std::string_view number;
    float expected;
  };
  const Case cases[] = {
      {"1", 1.0F},
      {"-3", -3.0F},
      {"0.123456789", 0.123456789F},
      {"16777217", 16777216.0F},  // an integer rounds to float directly
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"1e-400", 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const auto request =
        ChatCompletionRequest::from_json(with(R"("top_p":)" + std::string(c.number)));
    ASSERT_TRUE(request.has_value()) << request.error().message();
    EXPECT_EQ(request->top_p, c.expected);
  }
}

}  // namespace
}  // namespace quellmar::chat
