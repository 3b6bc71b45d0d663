/*
 * Checks ChatCompletionResponse::from_json in three ways: a full reply read into its fields,
 * variants the reader accepts, and refusals. For a refusal, the whole error text is compared
 * exactly, including the line and column where reading stopped. Most bodies are COMPLETE with one
 * substring swapped by complete_with, so each case states only what it changes. Columns count from
 * COMPLETE's first character, since every body is one line.
 */
#include <string>

#include <gtest/gtest.h>

#include "chat/types.hpp"

namespace quellmar::chat {
namespace {

// The assistant content is a JSON string holding escaped JSON; the reader unescapes it, so to_text
// yields the inner object text.
constexpr std::string_view COMPLETE =
    R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"q",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

// COMPLETE with |from| replaced by |to|.
std::string complete_with(std::string_view from, std::string_view to) {
  std::string body(COMPLETE);
  // Only the first occurrence of from is replaced; the EXPECT_NE makes a from that is not in
  // COMPLETE show up as its own failure.
  const std::size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return body.replace(at, from.size(), to);
}

TEST(ResponseReader, ReadsACompleteReply) {
  // Blanks after the value, including CR, LF and tab, are accepted.
  const auto response = ChatCompletionResponse::from_json(std::string(COMPLETE) + " \n\t\r");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->id, "c1");
  EXPECT_EQ(response->created, 1700000000U);
  ASSERT_EQ(response->choices.size(), 1U);
  EXPECT_EQ(response->choices[0].message.role, Role::Assistant);
  EXPECT_EQ(response->choices[0].message.content.to_text(), R"({"intent":"SHELL"})");
  EXPECT_EQ(response->usage, (Usage{1, 2, 3}));
}

TEST(ResponseReader, AcceptsWhatTheRecordRulesAllow) {
  struct Case {
    std::string_view name;
    std::string body;
  };
  // "no choices" leaves the old choice array as the value of an unknown key "x", which is skipped.
  // The created and token cases sit exactly at the 64-bit and 32-bit unsigned maxima. The
  // positional form lists id, object, created, model, choices and usage in order. Its choice is
  // index, message and finish reason, and its message is role, content and two elements set to
  // null.
  const Case cases[] = {
      {"no choices", complete_with(R"("choices":[{)", R"("choices":[],"x":[{)")},
      {"extra keys at every level",
       complete_with(R"("usage":{)", R"("system_fingerprint":null,"usage":{"extra":{"a":[]},)")},
      {"largest created", complete_with("1700000000", "18446744073709551615")},
      {"largest token count", complete_with(R"("total_tokens":3)", R"("total_tokens":4294967295)")},
      {"positional form", R"(["c","o",0,"m",[[0,["assistant","hi",null,null],"stop"]],[1,2,3]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = ChatCompletionResponse::from_json(c.body);
    EXPECT_TRUE(response.has_value()) << response.error().message();
  }
}

TEST(ResponseReader, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  // A high surrogate escape with no low half after it is not refused; it reads as the replacement
  // character.
  const auto response = ChatCompletionResponse::from_json(
      complete_with(R"("content":"{\"intent\":\"SHELL\"}")", R"("content":"cut \ud83d")"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  ASSERT_EQ(response->choices.size(), 1U);
  EXPECT_EQ(response->choices[0].message.content.to_text(), "cut \xef\xbf\xbd");
}

TEST(ResponseReader, RefusalsCarryNoPath) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string message;
  };
  // For {} the error is at column 2, its closing brace. created starts at column 49, so -1 fails
  // at 50 and 1.7e9 at 53, the last character of each number. The 40-character cut ends inside the
  // key "created", hence a string EOF at 40. The trailing {} starts two columns past the end of
  // COMPLETE.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"empty object", "{}", "missing field `id` at line 1 column 2"},
      {"no usage",
       complete_with(R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", ""),
       "missing field `usage` at line 1 column 184"},
      {"no finish reason", complete_with(R"(,"finish_reason":"stop")", ""),
       "missing field `finish_reason` at line 1 column 159"},
      {"null finish reason", complete_with(R"("finish_reason":"stop")", R"("finish_reason":null)"),
       "invalid type: null, expected a string at line 1 column 179"},
      {"null content", complete_with(R"("content":"{\"intent\":\"SHELL\"}")", R"("content":null)"),
       "data did not match any variant of untagged enum MessageContent at line 1 column 138"},
      {"created as a float", complete_with("1700000000", "1.7e9"),
       "invalid type: floating point `1700000000.0`, expected u64 at line 1 column 53"},
      {"created negative", complete_with("1700000000", "-1"),
       "invalid value: integer `-1`, expected u64 at line 1 column 50"},
      {"token count above u32",
       complete_with(R"("total_tokens":3)", R"("total_tokens":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 258"},
      {"repeated model", complete_with(R"("model":"q",)", R"("model":"q","model":"q",)"),
       "duplicate field `model` at line 1 column 78"},
      {"unknown role", complete_with(R"("role":"assistant")", R"("role":"bot")"),
       "unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool` at line 1 "
       "column 116"},
      // Between a key and its colon, as in a request.
      {"message key without colon", complete_with(R"("role":"assistant")", R"("role" "assistant")"),
       "expected `:` at line 1 column 112"},
      {"content part key without colon",
       complete_with(R"("content":"{\"intent\":\"SHELL\"}")", R"("content":[{"type" "text"}])"),
       "expected `:` at line 1 column 143"},
      {"second object after it", std::string(COMPLETE) + " {}",
       "trailing characters at line 1 column 253"},
      {"cut short", std::string(COMPLETE.substr(0, 40)),
       "EOF while parsing a string at line 1 column 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = ChatCompletionResponse::from_json(c.body);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), c.message);
    // Response errors carry no path, while request errors from the same reader are prefixed with
    // one such as messages[0].
    EXPECT_TRUE(response.error().path().empty());
  }
}

}  // namespace
}  // namespace quellmar::chat
