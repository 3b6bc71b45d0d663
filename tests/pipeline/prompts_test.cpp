// What the classification prompt must do for the classifier: offer every
// intent it can name, show a reply format that the classifier reads back
// whole, and end so that the request appended to it stands apart.
#include "pipeline/prompts.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/intent.hpp"
#include "pipeline/intent_classifier.hpp"

namespace quellmar::pipeline {
namespace {

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return pieces;
    }
    start = end + separator.size();
  }
}

// The prompt's paragraphs, each as its lines.
std::vector<std::vector<std::string>> paragraphs() {
  std::vector<std::vector<std::string>> result;
  for (const std::string& paragraph : split(INTENT_CLASSIFIER_PROMPT, "\n\n")) {
    result.push_back(split(paragraph, "\n"));
  }
  return result;
}

// The introduction, the categories, the reply format and the last word, one
// blank line between each: a line left empty, or two blank lines, would change
// the grouping that the model reads.
TEST(Prompts, ClassifierPromptIsFourParagraphsWithoutEmptyLines) {
  const auto parts = paragraphs();
  ASSERT_EQ(parts.size(), 4U);
  EXPECT_EQ(parts[0].size(), 2U);
  EXPECT_EQ(parts[2].size(), 2U);
  EXPECT_EQ(parts[3].size(), 1U);
  for (const auto& lines : parts) {
    for (const std::string& line : lines) {
      EXPECT_FALSE(line.empty());
    }
  }
  EXPECT_EQ(parts[0][0], "You are an intent classifier for a code assistant.");
}

// Each intent but UNKNOWN (the classifier's answer for any other name) is
// offered once, as "- NAME: description", in the system's order of intents,
// and the model is offered no other.
TEST(Prompts, ClassifierPromptOffersEveryIntentButUnknownInOrder) {
  const auto parts = paragraphs();
  ASSERT_EQ(parts.size(), 4U);
  std::vector<std::string> offered;
  for (const std::string& line : parts[1]) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.starts_with("- "));
    const std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos);
    offered.push_back(line.substr(2, colon - 2));
  }
  std::vector<std::string> intents;
  for (int value = Intent::SHELL; value < Intent::UNKNOWN; ++value) {
    intents.emplace_back(Intent(static_cast<Intent::Value>(value)).name());
  }
  EXPECT_EQ(offered, intents);
}

// The format shown, filled in as a model would fill it, is read back with
// every field: a key spelt otherwise would silently take its default.
TEST(Prompts, TheReplyFormatShownIsReadBackWhole) {
  const auto parts = paragraphs();
  ASSERT_EQ(parts.size(), 4U);
  EXPECT_EQ(parts[2][0], "Respond with a JSON object:");
  std::string reply = parts[2][1];
  struct Filling {
    std::string_view placeholder;
    std::string_view value;
  };
  const Filling fillings[] = {
      {"CATEGORY", "REVIEW"},
      {"0.0-1.0", "0.75"},
      {"optional}", R"("security"})"},
  };
  for (const Filling& filling : fillings) {
    const std::size_t at = reply.find(filling.placeholder);
    ASSERT_NE(at, std::string::npos) << filling.placeholder;
    reply.replace(at, filling.placeholder.size(), filling.value);
  }
  const auto classification = IntentClassifier::parse_classification(reply);
  ASSERT_TRUE(classification.has_value()) << reply;
  EXPECT_EQ(*classification, (IntentResult{.intent = Intent::REVIEW,
                                           .confidence = 0.75F,
                                           .reasoning = "brief explanation",
                                           .sub_intent = "security"}));
}

// The classifier appends "\n\nUser request:\n" and the message: the prompt
// ends on its last instruction, without a line feed, so that one blank line
// stands between them.
TEST(Prompts, ClassifierPromptEndsOnItsLastInstruction) {
  EXPECT_FALSE(INTENT_CLASSIFIER_PROMPT.ends_with('\n'));
  EXPECT_TRUE(INTENT_CLASSIFIER_PROMPT.ends_with("\nOnly output the JSON, nothing else."));
}

TEST(Prompts, SystemPromptAsksForJsonAlone) {
  EXPECT_EQ(JSON_ONLY_SYSTEM_PROMPT,
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
}

}  // namespace
}  // namespace quellmar::pipeline
