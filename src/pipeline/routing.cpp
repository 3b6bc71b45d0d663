// Routing rules.
#include "pipeline/routing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "logging/log.hpp"

namespace quellmar::pipeline {
namespace {

// Log target passed to every logging::debug call in route, so all routing decisions share one
// filterable target.
constexpr std::string_view TARGET = "quellmar::intent";

// Shifts only 'A'..'Z'; every other byte, non-ASCII ones included, passes unchanged, so matching
// never depends on the locale.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whole-name match with ASCII case folding only: a list entry "shell" names
// SHELL, while "SIMPLECODE" or " SHELL" name nothing.
bool names_intent(std::string_view entry, Intent intent) {
  const std::string_view name = intent.name();
  return entry.size() == name.size() && std::ranges::equal(entry, name, [](char a, char b) {
           return ascii_lower(a) == ascii_lower(b);
         });
}

// True when any entry names |intent|; an empty list never matches, and a repeated entry changes
// nothing.
bool lists_intent(const std::vector<std::string>& entries, Intent intent) {
  return std::ranges::any_of(
      entries, [intent](const std::string& entry) { return names_intent(entry, intent); });
}

// The shortest decimal that reads back as |value|, without exponent:
// 0.75, 0.3, 1, 0, -0, NaN, inf, -inf, and 340282350000000000000000000000000000000
// for the largest float. Fixed-format to_chars would print that one's exact
// value instead, so the plain form is built from the shortest scientific digits.
std::string plain_shortest(float value) {
  // NaN and infinities are handled first because the parsing below expects an 'e' in to_chars'
  // scientific output.
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // At most "-1.2345678e-38" or "-1e-45": the buffer holds every finite float.
  std::array<char, 32> buffer{};
  // Shortest round-trip scientific form, e.g. 0.75F gives "7.5e-01" and 12.5F gives "1.25e+01".
  const std::to_chars_result written = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                                     value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), written.ptr);

  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  // from_chars accepts no leading '+', so it is skipped; "7.5e-01" yields mantissa "7.5" and
  // exponent -1.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);

  std::string plain;
  if (mantissa.starts_with('-')) {
    plain.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The mantissa's digits without its point: "7.5" gives "75", while "1" (from "1e+00") stays "1".
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) {
    digits.append(mantissa.substr(2));  // after "d."
  }
  const auto count = static_cast<int>(digits.size());
  // Value below 1: 0.75 gives "0." plus -(-1)-1 = 0 zeros plus "75", which is "0.75"; 1e-45 gets
  // 44 zeros.
  if (exponent < 0) {
    plain.append("0.");
    plain.append(static_cast<std::size_t>(-exponent - 1), '0');
    plain.append(digits);
  } else if (exponent + 1 >= count) {
    plain.append(digits);
    plain.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    plain.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    plain.push_back('.');
    plain.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return plain;
}

}  // namespace

// Copies the four settings as they are; the threshold is not range-checked here.
RoutingRules RoutingRules::from_config(const config::RoutingConfig& routing) {
  return RoutingRules{
      .local_only_intents = routing.local_only_intents,
      .remote_only_intents = routing.remote_only_intents,
      .confidence_threshold = routing.confidence_threshold,
      .uncertain_fallback_to_remote = routing.uncertain_fallback_to_remote,
  };
}

Route RoutingRules::route(const IntentResult& classification) const {
  const Intent intent = classification.intent;
  const float confidence = classification.confidence;

  // The local list is checked first, so an intent named in both lists routes local_only.
  if (lists_intent(local_only_intents, intent)) {
    logging::debug(TARGET, "Routing: {} -> LOCAL_ONLY (explicit)", intent);
    return Route::local_only;
  }
  if (lists_intent(remote_only_intents, intent)) {
    logging::debug(TARGET, "Routing: {} -> REMOTE_ONLY (explicit)", intent);
    return Route::remote_only;
  }

  // False when either side is NaN, which sends such a classification to the
  // low-confidence rule.
  if (confidence >= confidence_threshold) {
    // An intent that no case names leaves the switch and falls through to the low-confidence rule
    // below.
    switch (intent) {
      case Intent::SHELL:
      case Intent::META:
        logging::debug(TARGET, "Routing: {} -> LOCAL_ONLY (high confidence)", intent);
        return Route::local_only;
      case Intent::SIMPLE_CODE:
      case Intent::DEBUG:
      case Intent::REVIEW:
      case Intent::VISION:
        logging::debug(TARGET, "Routing: {} -> LOCAL_THEN_REMOTE", intent);
        return Route::local_then_remote;
      case Intent::ARCHITECTURE:
      case Intent::EXPLORATION:
        logging::debug(TARGET, "Routing: {} -> REMOTE_ONLY", intent);
        return Route::remote_only;
      case Intent::UNKNOWN:
        // UNKNOWN at high confidence follows the same flag as a low-confidence classification.
        if (uncertain_fallback_to_remote) {
          logging::debug(TARGET, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
          return Route::remote_only;
        }
        logging::debug(TARGET, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
        return Route::local_then_remote;
    }
  }

  // Reached on low confidence, on NaN, or for an intent the switch does not name. For example,
  // with threshold 0.8 and confidence 0.75, the log shows "0.75".
  if (uncertain_fallback_to_remote) {
    logging::debug(TARGET, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", intent,
                   plain_shortest(confidence));
    return Route::remote_only;
  }
  logging::debug(TARGET, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", intent,
                 plain_shortest(confidence));
  return Route::local_then_remote;
}

}  // namespace quellmar::pipeline
