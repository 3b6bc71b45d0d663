/*
 * Checks RoutingRules::route on an intent and confidence: the Route it returns and the single
 * DEBUG line it logs on the quellmar::intent target. The cases cover the default lists, ASCII
 * case-insensitive matching of list entries, per-intent routes at high confidence, and how low
 * confidences are written, including NaN, infinities and negative zero. Every case goes through
 * expect_routes, which routes each classification twice, once outside a capture and once inside
 * it.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "pipeline/routing.hpp"

namespace quellmar::pipeline {
namespace {

// Any comparison with NaN is false, so a NaN confidence or a NaN threshold never counts as
// reaching the threshold. For example, an infinite confidence under a NaN threshold is still
// logged as low.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The settings of a configuration without a routing section.
RoutingRules default_rules() {
  return RoutingRules{.local_only_intents = {"SHELL", "META"},
                      .remote_only_intents = {"ARCHITECTURE", "EXPLORATION"},
                      .confidence_threshold = 0.8F,
                      .uncertain_fallback_to_remote = true};
}

// With both lists empty, only the confidence, the threshold and the fallback flag decide the
// route.
RoutingRules no_lists(bool fallback_to_remote, float threshold = 0.8F) {
  return RoutingRules{.local_only_intents = {},
                      .remote_only_intents = {},
                      .confidence_threshold = threshold,
                      .uncertain_fallback_to_remote = fallback_to_remote};
}

struct Case {
  std::string name;
  RoutingRules rules;
  Intent intent;
  float confidence;
  Route expected;
  std::string message;
};

void expect_routes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reasoning and sub_intent fields keep their defaults; routing reads only the intent and
    // the confidence.
    const IntentResult classification{.intent = c.intent, .confidence = c.confidence};

    // The decision does not depend on whether the DEBUG line is recorded.
    EXPECT_EQ(c.rules.route(classification), c.expected);

    const logging::Capture capture;
    EXPECT_EQ(c.rules.route(classification), c.expected);
    // Exactly one DEBUG line is expected per decision, and its text is compared exactly, without
    // regular expressions.
    EXPECT_EQ(capture.messages(logging::Level::Debug, "quellmar::intent"),
              std::vector<std::string>{c.message});
  }
}

TEST(Routing, DefaultSettings) {
  // 0.8F against a 0.8F threshold counts as high, so the threshold is inclusive. A confident
  // UNKNOWN still goes remote, but its line is tagged "uncertain fallback" instead of "low
  // confidence fallback".
  expect_routes({
      {"listed local at zero confidence", default_rules(), Intent::SHELL, 0.0F, Route::local_only,
       "Routing: SHELL -> LOCAL_ONLY (explicit)"},
      {"listed remote at high confidence", default_rules(), Intent::EXPLORATION, 0.99F,
       Route::remote_only, "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
      {"keyword debug is below the threshold", default_rules(), Intent::DEBUG, 0.75F,
       Route::remote_only, "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
      {"0.8 reaches 0.8 as floats", default_rules(), Intent::VISION, 0.8F, Route::local_then_remote,
       "Routing: VISION -> LOCAL_THEN_REMOTE"},
      {"no user message", default_rules(), Intent::UNKNOWN, 0.0F, Route::remote_only,
       "Routing: UNKNOWN (0) -> REMOTE_ONLY (low confidence fallback)"},
      {"confident unknown", default_rules(), Intent::UNKNOWN, 0.9F, Route::remote_only,
       "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
  });
}

TEST(Routing, ListEntriesMatchWholeNamesIgnoringAsciiCase) {
  const RoutingRules near_misses{
      .local_only_intents = {"SIMPLECODE", " SIMPLE_CODE", "SIMPLE_CODE ", "SIMPLE", "simple-code"},
      .remote_only_intents = {},
      .confidence_threshold = 0.8F,
      .uncertain_fallback_to_remote = false};
  // U+017F (long s) folds to S in Unicode, not in ASCII.
  const RoutingRules long_s{.local_only_intents = {"\xC5\xBFHELL"},
                            .remote_only_intents = {},
                            .confidence_threshold = 0.8F,
                            .uncertain_fallback_to_remote = false};
  // An entry matches only when it equals the intent's whole name ignoring ASCII case. Blanks,
  // prefixes, missing underscores and hyphens never match. An intent named in both lists goes
  // local, which shows the local list is checked first.
  expect_routes({
      {"lower-case entry", RoutingRules{.local_only_intents = {"shell"}}, Intent::SHELL, 0.0F,
       Route::local_only, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
      {"mixed-case remote entry, after a miss",
       RoutingRules{.local_only_intents = {"SHELL"}, .remote_only_intents = {"x", "ReViEw"}},
       Intent::REVIEW, 0.95F, Route::remote_only, "Routing: REVIEW -> REMOTE_ONLY (explicit)"},
      {"alias, blanks and parts never match", near_misses, Intent::SIMPLE_CODE, 0.5F,
       Route::local_then_remote,
       "Routing: SIMPLE_CODE (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"no Unicode folding", long_s, Intent::SHELL, 0.0F, Route::local_then_remote,
       "Routing: SHELL (0) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"named in both lists goes local",
       RoutingRules{.local_only_intents = {"debug"}, .remote_only_intents = {"DEBUG"}},
       Intent::DEBUG, 0.1F, Route::local_only, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
  });
}

// Set up with empty lists and a threshold of 1.0, each intent here shows its route at high
// confidence. SHELL and META still go local, tagged "(high confidence)".
TEST(Routing, HighConfidenceByIntent) {
  struct IntentCase {
    Intent intent;
    Route expected;
    std::string message;
  };
  const IntentCase intents[] = {
      {Intent::SHELL, Route::local_only, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {Intent::META, Route::local_only, "Routing: META -> LOCAL_ONLY (high confidence)"},
      {Intent::SIMPLE_CODE, Route::local_then_remote, "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
      {Intent::DEBUG, Route::local_then_remote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
      {Intent::REVIEW, Route::local_then_remote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
      {Intent::VISION, Route::local_then_remote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
      {Intent::ARCHITECTURE, Route::remote_only, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      {Intent::EXPLORATION, Route::remote_only, "Routing: EXPLORATION -> REMOTE_ONLY"},
  };
  std::vector<Case> cases;
  for (const IntentCase& i : intents) {
    // A confidence above one (the model's answer is not clamped) is high too.
    cases.push_back({std::string(i.intent.name()), no_lists(true, 1.0F), i.intent, 85.0F,
                     i.expected, i.message});
  }
  // Without the fallback, an UNKNOWN that reaches the threshold is tried locally first rather than
  // sent remote.
  cases.push_back({"unknown without fallback", no_lists(false), Intent::UNKNOWN, 0.8F,
                   Route::local_then_remote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"});
  expect_routes(cases);
}

// A low confidence is written in its shortest round-trip digits in plain notation, never with an
// exponent. For example, 1e-7F is written as 0.0000001, and the largest float, which cannot reach
// an infinite threshold, as 34028235 followed by 31 zeros.
TEST(Routing, LowConfidenceWritesTheShortestPlainDecimal) {
  constexpr float FLOAT_MAX = std::numeric_limits<float>::max();
  const auto low = [](std::string_view confidence) {
    return "Routing: REVIEW (" + std::string(confidence) +
           ") -> REMOTE_ONLY (low confidence fallback)";
  };
  expect_routes({
      {"0.3", no_lists(true), Intent::REVIEW, 0.3F, Route::remote_only, low("0.3")},
      {"negative zero", no_lists(true), Intent::REVIEW, -0.0F, Route::remote_only, low("-0")},
      {"small value without exponent", no_lists(true), Intent::REVIEW, 1e-7F, Route::remote_only,
       low("0.0000001")},
      {"NaN confidence", no_lists(true), Intent::REVIEW, NaN, Route::remote_only, low("NaN")},
      {"negative infinity", no_lists(true), Intent::REVIEW, -INF, Route::remote_only, low("-inf")},
      {"NaN threshold takes even infinity low", no_lists(true, NaN), Intent::REVIEW, INF,
       Route::remote_only, low("inf")},
      {"one under a NaN threshold", no_lists(true, NaN), Intent::REVIEW, 1.0F, Route::remote_only,
       low("1")},
      {"largest float, shortest digits", no_lists(true, INF), Intent::REVIEW, FLOAT_MAX,
       Route::remote_only, low("340282350000000000000000000000000000000")},
      {"fallback unset", no_lists(false), Intent::UNKNOWN, 0.25F, Route::local_then_remote,
       "Routing: UNKNOWN (0.25) -> LOCAL_THEN_REMOTE (low confidence)"},
  });
}

}  // namespace
}  // namespace quellmar::pipeline
