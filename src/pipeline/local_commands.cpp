// Local command suggestions.
#include "pipeline/local_commands.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "pipeline/messages.hpp"

namespace quellmar::pipeline {
namespace {

// Keyword tests run on the lower-cased content, so every keyword is lower case.
constexpr std::array<std::string_view, 3> LISTING_KEYWORDS = {"list", "show", "what's in"};
// A count keyword alone suggests nothing; match_local_commands also requires "file" in the
// message.
constexpr std::array<std::string_view, 2> COUNT_KEYWORDS = {"count", "how many"};

// Suggestions only count above this confidence for SIMPLE_CODE.
constexpr float SIMPLE_CODE_MIN_CONFIDENCE = 0.8F;

// True when any keyword is a substring of the content. An empty keyword list gives false.
bool contains_any(const chat::MessageContent& content, std::span<const std::string_view> keywords) {
  return std::ranges::any_of(keywords,
                             [&](std::string_view keyword) { return content.contains(keyword); });
}

// Builds a long listing of one directory, named relative to wherever the command would run.
LocalCommand listing(std::string directory) {
  return LocalCommand{.command = "ls", .args = {"-la", std::move(directory)}};
}

}  // namespace

std::vector<LocalCommand> suggest_local_commands(const config::ToolExecutionConfig& tools,
                                                 const IntentResult& classification,
                                                 std::span<const chat::ChatMessage> messages) {
  // A disabled tool execution ends before the classification is looked at.
  if (!tools.enabled) {
    return {};
  }
  // A NaN confidence fails the comparison and gets nothing.
  const bool wants_commands = classification.intent == Intent::SHELL ||
                              (classification.intent == Intent::SIMPLE_CODE &&
                               classification.confidence > SIMPLE_CODE_MIN_CONFIDENCE);
  // SIMPLE_CODE needs strictly more than 0.8, so a confidence of exactly 0.8 gets no suggestions
  // while SHELL at 0.1 does.
  return wants_commands ? match_local_commands(messages) : std::vector<LocalCommand>{};
}

std::vector<LocalCommand> match_local_commands(std::span<const chat::ChatMessage> messages) {
  const chat::MessageContent* content = last_user_message(messages);
  // An empty last user message is not rejected here as it is in classification. It simply matches
  // no keyword and yields an empty list.
  if (content == nullptr) {
    return {};
  }
  const chat::MessageContent lower = content->to_lowercase();

  std::vector<LocalCommand> commands;
  if (contains_any(lower, LISTING_KEYWORDS)) {
    // "src" is checked first, so "list src and tests" gives only ls -la src. "show the tests" hits
    // "test" and lists the directory "tests".
    if (lower.contains("src")) {
      commands.push_back(listing("src"));
    } else if (lower.contains("test")) {
      commands.push_back(listing("tests"));
    }
  }
  // "how many files are there" gives find . -type f. A message like "list src and count files"
  // yields both commands.
  if (contains_any(lower, COUNT_KEYWORDS) && lower.contains("file")) {
    commands.push_back(LocalCommand{.command = "find", .args = {".", "-type", "f"}});
  }
  // When both are present, the listing always comes before the count.
  return commands;
}

}  // namespace quellmar::pipeline
