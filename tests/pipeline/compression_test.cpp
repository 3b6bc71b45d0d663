/*
 * Checks that compress_messages rewrites only user messages. A user message's parts are flattened
 * into one text joined by line feeds, with image parts dropped. A text longer than the configured
 * line limit is cut to that many lines behind a notice that gives both counts. System, assistant
 * and tool messages pass through unchanged. The name, tool_call_id and tool_calls of a user
 * message survive the rewrite.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/compression.hpp"
#include "pipeline/conversation.hpp"

namespace quellmar::pipeline {
namespace {

using test::assistant;
using test::image;
using test::message;
using test::system;
using test::text;
using test::user;

// Builds a config whose only changed field is max_files_in_listing; compress_messages uses that
// field as the line limit for user text.
config::TextCompressionConfig limit(std::size_t lines) {
  config::TextCompressionConfig config;
  config.max_files_in_listing = lines;
  return config;
}

std::string lines(int count) {
  std::string result;
  for (int i = 1; i <= count; ++i) {
    result += "line " + std::to_string(i) + "\n";
  }
  return result;
}

TEST(CompressMessages, FlattensAndCutsUserMessagesOnly) {
  const std::string long_text = lines(30);
  const std::vector<chat::ChatMessage> input = {
      system(long_text),
      user(lines(21)),
      assistant({text(long_text), image("https://example.com/a.png")}),
      user({text("a"), image("https://example.com/b.png"), text("b")}),
      test::tool(long_text, "call_1"),
      user(std::vector<chat::ContentPart>{}),
  };
  // The 21-line user text is over the limit of 20 and gains the notice. The parts "a", image, "b"
  // flatten to "a\nb" with the image gone, and two lines stay under the limit. An empty part list
  // becomes the empty text.
  const std::vector<chat::ChatMessage> expected = {
      input[0], user("[Output truncated: 21 lines -> showing first 20]\n" + lines(20)),
      input[2], user("a\nb"),
      input[4], user(""),
  };
  EXPECT_EQ(compress_messages(limit(20), input), expected);
}

TEST(CompressMessages, UserMessageKeepsNameAndToolCallId) {
  chat::ChatMessage message = user({text("one"), text("two")});
  message.name = "alice";
  message.tool_call_id = "call_7";
  chat::ChatMessage expected = user("[Output truncated: 2 lines -> showing first 1]\none\n");
  expected.name = "alice";
  expected.tool_call_id = "call_7";

  // The line feed that joins the two parts makes two lines.
  EXPECT_EQ(compress_messages(limit(1), std::vector{message}), std::vector{expected});
}

// A user message with absent content still becomes an empty text and keeps its tool_calls. The
// assistant turn with absent content is left exactly as it was.
TEST(CompressMessages, ToolCallsAreKept) {
  const json::Value calls(json::Array{json::Value(json::Object{{"id", json::Value("call_1")}})});
  chat::ChatMessage turn = message(chat::Role::Assistant, chat::MessageContent::absent());
  turn.tool_calls = calls;
  chat::ChatMessage user_with_calls = user({text("a"), text("b")});
  user_with_calls.tool_calls = calls;
  chat::ChatMessage user_without_content =
      message(chat::Role::User, chat::MessageContent::absent());
  user_without_content.tool_calls = calls;

  chat::ChatMessage flattened = user("[Output truncated: 2 lines -> showing first 1]\na\n");
  flattened.tool_calls = calls;
  chat::ChatMessage emptied = user("");
  emptied.tool_calls = calls;
  const std::vector<chat::ChatMessage> input = {turn, user_with_calls, user_without_content};
  const std::vector<chat::ChatMessage> expected = {turn, flattened, emptied};
  EXPECT_EQ(compress_messages(limit(1), input), expected);
}

// With limit 0, the single line "x" is cut away entirely and only the notice is left. The empty
// text gets no notice and stays empty.
TEST(CompressMessages, LimitZeroLeavesOnlyTheNotice) {
  const std::vector<chat::ChatMessage> input = {user("x"), user("")};
  const std::vector<chat::ChatMessage> expected = {
      user("[Output truncated: 1 lines -> showing first 0]\n"), user("")};
  EXPECT_EQ(compress_messages(limit(0), input), expected);
}

}  // namespace
}  // namespace quellmar::pipeline
