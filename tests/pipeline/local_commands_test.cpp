/*
 * Checks two functions. match_local_commands reads the lowered text of the last user message and
 * uses keywords to propose at most a listing of src or tests and a file count.
 * suggest_local_commands offers those commands only when tool execution is enabled. The intent
 * must also be SHELL, or SIMPLE_CODE with confidence above 0.8.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/conversation.hpp"
#include "pipeline/local_commands.hpp"

namespace quellmar::pipeline {
namespace {

using test::assistant;
using test::text;
using test::user;

// Expected commands, compared by value: a listing of src, a listing of tests and a count of
// regular files from the current directory.
const LocalCommand LIST_SOURCES{.command = "ls", .args = {"-la", "src"}};
const LocalCommand LIST_TESTS{.command = "ls", .args = {"-la", "tests"}};
const LocalCommand COUNT_FILES{.command = "find", .args = {".", "-type", "f"}};

TEST(MatchLocalCommands, PicksAListingAndACountByKeywords) {
  struct Case {
    std::string name;
    std::vector<chat::ChatMessage> messages;
    std::vector<LocalCommand> expected;
  };
  // A listing needs both a listing word and a place, and src wins when tests is also named. A
  // count needs both a count word and "file". Matching is by substring, so "showcase" and
  // "contest" trigger the tests listing and "recount profiles" the count. A typographic apostrophe
  // does not match "what's". Parts are joined before matching.
  const std::vector<Case> cases = {
      {"listing then count",
       {user("list src and tell me how many files")},
       {LIST_SOURCES, COUNT_FILES}},
      {"tests listing", {user("show me the tests")}, {LIST_TESTS}},
      {"src wins over test", {user("show the tests in src")}, {LIST_SOURCES}},
      {"listing without a place", {user("list everything")}, {}},
      {"what's in", {user("what's in src?")}, {LIST_SOURCES}},
      {"typographic apostrophe", {user("what\xE2\x80\x99s in src?")}, {}},
      {"count needs file", {user("count the lines")}, {}},
      {"file needs a count", {user("which file is big")}, {}},
      {"how many files", {user("How many FILES are there")}, {COUNT_FILES}},
      {"substrings count",
       {user("showcase the contest; recount profiles")},
       {LIST_TESTS, COUNT_FILES}},
      {"across parts", {user({text("show"), text("src")})}, {LIST_SOURCES}},
      {"only the last user message", {user("list src"), assistant("ok"), user("thanks")}, {}},
      {"no user message", {assistant("list src")}, {}},
      {"empty last user message", {user("")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_local_commands(c.messages), c.expected);
  }
}

TEST(SuggestLocalCommands, OnlyShellAndConfidentSimpleCode) {
  constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
  const std::vector<chat::ChatMessage> messages = {user("list src, how many files?")};
  const std::vector<LocalCommand> both = {LIST_SOURCES, COUNT_FILES};
  struct Case {
    std::string name;
    Intent intent;
    float confidence;
    std::vector<LocalCommand> expected;
  };
  // The SIMPLE_CODE threshold is strict: 0.8 itself gives nothing, and the next float up gives
  // both commands. NaN fails the threshold, while SHELL ignores confidence entirely, even NaN.
  // META and DEBUG get nothing even at 1.0.
  const Case cases[] = {
      {"shell at zero", Intent::SHELL, 0.0F, both},
      {"shell with NaN", Intent::SHELL, NaN, both},
      {"simple code at 0.8", Intent::SIMPLE_CODE, 0.8F, {}},
      {"simple code just above 0.8", Intent::SIMPLE_CODE, std::nextafter(0.8F, 1.0F), both},
      {"simple code with NaN", Intent::SIMPLE_CODE, NaN, {}},
      {"meta, though routed locally", Intent::META, 1.0F, {}},
      {"debug", Intent::DEBUG, 1.0F, {}},
  };
  // A default ToolExecutionConfig has execution enabled, as the rows expecting commands show.
  const config::ToolExecutionConfig enabled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntentResult classification{.intent = c.intent, .confidence = c.confidence};
    EXPECT_EQ(suggest_local_commands(enabled, classification, messages), c.expected);
  }
}

TEST(SuggestLocalCommands, NothingWhenToolExecutionIsDisabled) {
  config::ToolExecutionConfig disabled;
  disabled.enabled = false;
  const IntentResult shell{.intent = Intent::SHELL, .confidence = 1.0F};
  const std::vector<chat::ChatMessage> messages = {user("list src, how many files?")};
  EXPECT_TRUE(suggest_local_commands(disabled, shell, messages).empty());
}

}  // namespace
}  // namespace quellmar::pipeline
