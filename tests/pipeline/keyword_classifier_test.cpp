/*
 * Checks IntentClassifier::fast_classify. It looks only at the last user message, lowers its text
 * and tries keyword groups in a fixed order. The first group that matches gives the intent, a
 * fixed confidence and a fixed reasoning. With no usable user message, or when nothing matches,
 * the result is UNKNOWN at 0.3, with one of two reasons. Every case goes through one helper, which
 * also requires sub_intent to stay empty.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/conversation.hpp"
#include "pipeline/intent_classifier.hpp"

namespace quellmar::pipeline {
namespace {

using test::assistant;
using test::image;
using test::system;
using test::text;
using test::user;

constexpr std::string_view NO_MESSAGE = "No user message found";
constexpr std::string_view NO_MATCH = "No patterns matched, using default";

// One row: a conversation and the exact intent, confidence and reasoning it must produce.
struct Case {
  std::string name;
  std::vector<chat::ChatMessage> messages;
  Intent intent;
  float confidence;
  std::string_view reasoning;
};

// Confidence is compared with exact float equality, so each group's constant must match bit for
// bit. The fast path must never set sub_intent.
void expect_classified(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntentResult result = IntentClassifier::fast_classify(c.messages);
    EXPECT_EQ(result.intent, c.intent);
    EXPECT_EQ(result.confidence, c.confidence);
    EXPECT_EQ(result.reasoning, c.reasoning);
    EXPECT_EQ(result.sub_intent, std::nullopt);
  }
}

// Confidence by group: meta 0.9, shell and vision 0.8, debug 0.75, simple code, review,
// architecture and exploration 0.7, and no match 0.3.
TEST(FastClassify, EachGroupWithItsResult) {
  expect_classified({
      {"shell",
       {user("grep for TODO in src")},
       Intent::SHELL,
       0.8F,
       "Matched shell-related keywords"},
      {"meta", {user("What are you?")}, Intent::META, 0.9F, "Matched meta-question keywords"},
      {"simple code",
       {user("a regex for dates")},
       Intent::SIMPLE_CODE,
       0.7F,
       "Matched simple code keywords"},
      {"debug",
       {user("the app crashes on start")},
       Intent::DEBUG,
       0.75F,
       "Matched debug/error keywords"},
      {"vision", {user("see attached")}, Intent::VISION, 0.8F, "Matched vision-related keywords"},
      {"review",
       {user("audit the code")},
       Intent::REVIEW,
       0.7F,
       "Matched review/analysis keywords"},
      {"architecture",
       {user("restructure the modules")},
       Intent::ARCHITECTURE,
       0.7F,
       "Matched architecture/design keywords"},
      {"exploration",
       {user("how does this work?")},
       Intent::EXPLORATION,
       0.7F,
       "Matched exploration/understanding keywords"},
      {"nothing matches", {user("hello there")}, Intent::UNKNOWN, 0.3F, NO_MATCH},
  });
}

// These rows pin the order. A shell keyword wins over review and design, meta comes before debug,
// simple code before debug, and review before architecture. A text holding keywords of two groups
// takes the earlier group.
TEST(FastClassify, FirstMatchingGroupWins) {
  expect_classified({
      {"find where is shell through find",
       {user("find where Config is defined")},
       Intent::SHELL,
       0.8F,
       "Matched shell-related keywords"},
      {"fix before error",
       {user("please fix this error")},
       Intent::SIMPLE_CODE,
       0.7F,
       "Matched simple code keywords"},
      {"error in before error",
       {user("ERROR IN line 3")},
       Intent::SIMPLE_CODE,
       0.7F,
       "Matched simple code keywords"},
      {"review before design",
       {user("review the design")},
       Intent::REVIEW,
       0.7F,
       "Matched review/analysis keywords"},
      {"shell beats everything later",
       {user("review the design of my test suite")},
       Intent::SHELL,
       0.8F,
       "Matched shell-related keywords"},
      {"meta before debug",
       {user("your limitations cause errors")},
       Intent::META,
       0.9F,
       "Matched meta-question keywords"},
  });
}

// Keywords need no word boundaries and match inside longer words. Some keywords end in a blank, so
// "ls" matches only when a space follows, and "plan" needs its blank too. A line feed does not
// stand in for that blank, including the one that joins text parts. Image parts add nothing to the
// text.
TEST(FastClassify, KeywordsAreSubstringsOfTheLowerCasedText) {
  expect_classified({
      {"inside a word",
       {user("the latest release")},
       Intent::SHELL,
       0.8F,
       "Matched shell-related keywords"},
      {"bug inside a word, before vision",
       {user("ladybug photos")},
       Intent::DEBUG,
       0.75F,
       "Matched debug/error keywords"},
      {"capitals", {user("WHO ARE YOU")}, Intent::META, 0.9F, "Matched meta-question keywords"},
      {"ls at the very end", {user("my tools")}, Intent::UNKNOWN, 0.3F, NO_MATCH},
      {"ls followed by a blank",
       {user("my tools are")},
       Intent::SHELL,
       0.8F,
       "Matched shell-related keywords"},
      {"plan needs its blank", {user("the plan")}, Intent::UNKNOWN, 0.3F, NO_MATCH},
      {"line feed is not a blank", {user("run\nit")}, Intent::UNKNOWN, 0.3F, NO_MATCH},
      {"parts joined by a line feed",
       {user({text("look at"), text("this")})},
       Intent::UNKNOWN,
       0.3F,
       NO_MATCH},
      {"keyword within one part",
       {user({image("x.png"), text("Look at this")})},
       Intent::VISION,
       0.8F,
       "Matched vision-related keywords"},
      {"image urls are not text",
       {user({image("https://example.com/test.png")})},
       Intent::UNKNOWN,
       0.3F,
       NO_MATCH},
  });
}

// The search takes the last message with role user. If that message's text is empty, the result is
// "no user message" rather than a fallback to an earlier one. Later non-user messages are ignored.
TEST(FastClassify, OnlyTheLastUserMessageCounts) {
  expect_classified({
      {"no messages", {}, Intent::UNKNOWN, 0.3F, NO_MESSAGE},
      {"no user message",
       {system("run tests"), assistant("list the files")},
       Intent::UNKNOWN,
       0.3F,
       NO_MESSAGE},
      {"empty last text, earlier text",
       {user("list the files"), assistant("ok"), user("")},
       Intent::UNKNOWN,
       0.3F,
       NO_MESSAGE},
      {"empty last part list",
       {user("list the files"), user(std::vector<chat::ContentPart>{})},
       Intent::UNKNOWN,
       0.3F,
       NO_MESSAGE},
      {"later assistant ignored",
       {user("hello"), assistant("run the tests")},
       Intent::UNKNOWN,
       0.3F,
       NO_MATCH},
      {"earlier user ignored",
       {user("list the files"), user("thanks")},
       Intent::UNKNOWN,
       0.3F,
       NO_MATCH},
  });
}

}  // namespace
}  // namespace quellmar::pipeline
