#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/prompts.hpp"

namespace quellmar::pipeline {
namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return lines;
    }
    start = end + 1;
  }
}

TEST(Prompts, ClassifierPromptIsSixteenLinesWithoutFinalLineFeed) {
  EXPECT_EQ(INTENT_CLASSIFIER_PROMPT.size(), 872U);
  const std::vector<std::string> lines = split_lines(INTENT_CLASSIFIER_PROMPT);
  ASSERT_EQ(lines.size(), 16U);
  EXPECT_EQ(lines[0], "You are an intent classifier for a code assistant.");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[12], "Respond with a JSON object:");
  EXPECT_EQ(lines[13],
            R"({"intent": "CATEGORY", "confidence": 0.0-1.0, "reasoning": "brief explanation", )"
            R"("sub_intent": optional})");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15], "Only output the JSON, nothing else.");
}

TEST(Prompts, SystemPrompt) {
  EXPECT_EQ(JSON_ONLY_SYSTEM_PROMPT,
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");
  EXPECT_EQ(JSON_ONLY_SYSTEM_PROMPT.size(), 76U);
}

}  // namespace
}  // namespace quellmar::pipeline
