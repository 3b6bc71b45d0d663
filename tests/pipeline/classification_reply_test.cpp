/*
 * Tests how a model's free-text answer becomes a classification. extract_json cuts the likeliest
 * JSON text out of the answer and returns it as a view into it.
 * IntentClassifier::parse_classification parses the text that extract_json picks, then reads
 * intent, confidence, reasoning and sub_intent from the top-level object. Each key falls back to
 * its own default when it is missing or of the wrong type. Text that is not one JSON value gives
 * an Intent-kind AppError; its message starts with the JSON reader's reason and includes a line
 * position.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/intent_classifier.hpp"

namespace quellmar::pipeline {
namespace {

TEST(ExtractJson, CutsTheMostLikelyJsonText) {
  struct Case {
    std::string name;
    std::string answer;
    std::string expected;
  };
  // Only a lowercase ```json fence counts; a plain fence or one in capitals is ignored. A bracket
  // after that opener, even past the closer, starts the cut. The fenced text is not trimmed, so
  // the line feed before the closer stays. Without a fence, the text runs from the first brace to
  // the last brace, including prose between two objects. A closing brace before the first opening
  // brace makes braces not count, so brackets are used, and failing those the trimmed answer.
  // Unicode white space is trimmed too.
  const Case cases[] = {
      {"fenced object", "Here:\n```json\n{\"a\": 1}\n```\nDone.", "{\"a\": 1}\n"},
      {"fence without closer runs to the end", "```json\n{\"a\": 1}", "{\"a\": 1}"},
      {"bracket inside a fenced object wins", "```json\n{\"a\": [1]}\n```", "[1]}\n"},
      {"bracket after the fence closer still wins", "```json\n{\"a\": 1}\n``` see [x]", "[x]"},
      {"bracket before the opener does not count", "[0] ```json {\"a\": 1}```", "{\"a\": 1}"},
      {"fence without a bracket falls to braces", "{\"a\": 1} ```json nothing", "{\"a\": 1}"},
      {"plain fence does not count", "```\n[1, 2]\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"fence in capitals does not count", "```JSON\n[1]\n```", "[1]"},
      {"object in prose", "I think {\"intent\": \"SHELL\"}.", "{\"intent\": \"SHELL\"}"},
      {"first brace to last brace", "{\"a\": 1} and {\"b\": 2}", "{\"a\": 1} and {\"b\": 2}"},
      {"closer before opener falls to brackets", "} then [1] then {", "[1]"},
      {"closer before opener and no brackets", " \t} then {\n", "} then {"},
      {"array in prose", "Answer: [1, 2].", "[1, 2]"},
      {"Unicode white space trimmed", "\xE2\x80\x83\xC2\xA0 42 \xE3\x80\x80\n", "42"},
      {"only white space", " \r\n\t", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_json(c.answer), c.expected);
  }
}

TEST(ExtractJson, ReturnsASliceOfTheAnswer) {
  const std::string answer = "text {\"a\": 1} text";
  // The result is a view into the argument, not a copy. Here it starts at offset 5, the first
  // brace, so answer must outlive it.
  const std::string_view slice = extract_json(answer);
  EXPECT_EQ(slice.data(), answer.data() + 5);
}

// These defaults are what a missing key gives: UNKNOWN, zero, the fixed reasoning text and no
// sub_intent. Each case lists only what differs from them.
struct Expected {
  Intent intent = Intent::UNKNOWN;
  float confidence = 0.0F;
  std::string reasoning = "No reasoning provided";
  std::optional<std::string> sub_intent{};
};

TEST(ParseClassification, ReadsEachKeyWithItsDefault) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::string answer;
    Expected expected;
  };
  // Any JSON value is accepted, and a value that is not an object gives all the defaults. Only
  // top-level keys in exact case count, and a repeated key keeps its last value. Confidence takes
  // any JSON number as a float without clamping: 85 stays 85, and 1e300 becomes infinity. Intent
  // names ignore case and accept the alias spelling, but a hyphen or a leading blank fails. A null
  // sub_intent counts as absent, while an empty string counts as present.
  const Case cases[] = {
      {"plain object",
       R"({"intent": "shell", "confidence": 0.95, "reasoning": "lists files"})",
       {Intent::SHELL, 0.95F, "lists files"}},
      {"fenced with prose around",
       "Sure!\n```json\n{\"intent\": \"shell\", \"confidence\": 0.95, \"reasoning\": "
       "\"lists files\"}\n```\nHope that helps.",
       {Intent::SHELL, 0.95F, "lists files"}},
      {"object in a sentence",
       R"(The answer is {"intent": "META", "confidence": 0.5, "sub_intent": "identity"}.)",
       {Intent::META, 0.5F, "No reasoning provided", "identity"}},
      {"bare number", "42", {}},
      {"bare string", R"("SHELL")", {}},
      {"bare array", R"([1, "SHELL"])", {}},
      {"empty object", "{}", {}},
      {"integer confidence", R"({"confidence": 1})", {.confidence = 1.0F}},
      {"negative integer confidence", R"({"confidence": -3})", {.confidence = -3.0F}},
      {"not clamped", R"({"confidence": 85})", {.confidence = 85.0F}},
      {"beyond the float range", R"({"confidence": 1e300})", {.confidence = INF}},
      {"below the float range", R"({"confidence": -1e300})", {.confidence = -INF}},
      {"huge unsigned integer",
       R"({"confidence": 18446744073709551615})",
       {.confidence = 18446744073709551615.0F}},
      {"confidence as a string", R"({"confidence": "0.9"})", {}},
      {"intent as a number, others still read",
       R"({"intent": 3, "confidence": 0.9, "reasoning": "r", "sub_intent": "s"})",
       {Intent::UNKNOWN, 0.9F, "r", "s"}},
      {"null sub_intent is absent",
       R"({"intent": "DEBUG", "sub_intent": null})",
       {.intent = Intent::DEBUG}},
      {"empty sub_intent is present", R"({"sub_intent": ""})", {.sub_intent = ""}},
      {"reasoning of the wrong type", R"({"reasoning": ["a"]})", {}},
      {"repeated key keeps the last value",
       R"({"intent": "META", "intent": "SHELL"})",
       {.intent = Intent::SHELL}},
      {"keys are case-sensitive",
       R"({"Intent": "SHELL", "Confidence": 1, "Reasoning": "r", "Sub_intent": "s"})",
       {}},
      {"nested keys do not count", R"({"data": {"intent": "SHELL", "confidence": 1}})", {}},
      {"alias spelling", R"({"intent": "SimpleCode"})", {.intent = Intent::SIMPLE_CODE}},
      {"hyphenated name", R"({"intent": "simple-code"})", {}},
      {"leading blank in name", R"({"intent": " SHELL"})", {}},
      {"white space around the value",
       " \r\n\t{\"intent\": \"REVIEW\"}\t\n",
       {.intent = Intent::REVIEW}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = IntentClassifier::parse_classification(c.answer);
    // If a case fails to parse, display() shows the error in the failure report.
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->intent, c.expected.intent);
    EXPECT_EQ(result->confidence, c.expected.confidence);
    EXPECT_EQ(result->reasoning, c.expected.reasoning);
    EXPECT_EQ(result->sub_intent, c.expected.sub_intent);
  }
}

TEST(ParseClassification, FailsWhenTheCutTextIsNotOneJsonValue) {
  struct Case {
    std::string name;
    std::string answer;
    std::string reason;  // the JSON reader's message starts with it
  };
  const Case cases[] = {
      {"prose", "I cannot classify this.", "expected value"},
      {"empty answer", "", "EOF while parsing a value"},
      {"two objects", R"({"intent": "SHELL"} {"intent": "META"})", "trailing characters"},
      {"fenced object holding a bracket", "```json\n{\"intent\": \"SHELL\", \"tags\": [1]}\n```",
       "trailing characters"},
      {"truncated object", R"({"intent": "SHELL")", "EOF while parsing an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = IntentClassifier::parse_classification(c.answer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Intent);
    const std::string prefix = "Failed to parse intent classification: " + c.reason;
    // text() can be null, so it is checked before it is used.
    ASSERT_NE(result.error().text(), nullptr);
    EXPECT_TRUE(result.error().text()->starts_with(prefix)) << *result.error().text();
    EXPECT_NE(result.error().text()->find(" at line "), std::string::npos)
        << *result.error().text();
  }
}

}  // namespace
}  // namespace quellmar::pipeline
