// Reading the local model's classification answer.
#include "pipeline/intent_classifier.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "platform/unicode/white_space.hpp"

namespace quellmar::pipeline {
namespace {

static_assert(std::numeric_limits<float>::is_iec559,
              "confidences beyond the float range must become infinities");

constexpr std::string_view FENCE_OPENER = "```json";
constexpr std::string_view FENCE_CLOSER = "```";

// The slice of |text| from its first |open| to its last |close|, both
// included, or nothing when either is missing or they are out of order.
std::optional<std::string_view> enclosed(std::string_view text, char open, char close) {
  const std::size_t first = text.find(open);
  const std::size_t last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  return text.substr(first, last - first + 1);
}

// Inside a fence an array is preferred to an object: any "[" after the
// opener wins over every "{", even one that comes before it.
std::optional<std::string_view> fenced(std::string_view text) {
  const std::size_t opener = text.find(FENCE_OPENER);
  if (opener == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = text.find('[', opener);
  if (start == std::string_view::npos) {
    start = text.find('{', opener);
  }
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t closer = text.find(FENCE_CLOSER, start);
  return closer == std::string_view::npos ? text.substr(start) : text.substr(start, closer - start);
}

std::optional<std::string_view> string_member(const json::Value& value, std::string_view key) {
  const auto found = value.find(key);
  return found ? found->as_string() : std::nullopt;
}

// Integers go to the nearest double first, then every number to the nearest
// float; nothing is clamped, so 85 stays 85 and 1e300 becomes infinity.
std::optional<float> number_member(const json::Value& value, std::string_view key) {
  const auto found = value.find(key);
  if (!found) {
    return std::nullopt;
  }
  if (const auto u = found->as_u64()) {
    return static_cast<float>(static_cast<double>(*u));
  }
  if (const auto i = found->as_i64()) {
    return static_cast<float>(static_cast<double>(*i));
  }
  if (const auto d = found->as_f64()) {
    return static_cast<float>(*d);
  }
  return std::nullopt;
}

}  // namespace

std::string_view extract_json(std::string_view answer) {
  if (const auto slice = fenced(answer)) {
    return *slice;
  }
  if (const auto slice = enclosed(answer, '{', '}')) {
    return *slice;
  }
  if (const auto slice = enclosed(answer, '[', ']')) {
    return *slice;
  }
  return unicode::trim_white_space(answer);
}

std::expected<IntentResult, AppError> IntentClassifier::parse_classification(
    std::string_view answer) {
  auto value = json::parse(extract_json(answer));
  if (!value) {
    return std::unexpected(
        AppError::intent("Failed to parse intent classification: " + value.error().message()));
  }

  IntentResult result{.intent = Intent::UNKNOWN,
                      .confidence = number_member(*value, "confidence").value_or(0.0F),
                      .reasoning = "No reasoning provided"};
  if (const auto intent = string_member(*value, "intent")) {
    result.intent = Intent::from_name(*intent);
  }
  if (const auto reasoning = string_member(*value, "reasoning")) {
    result.reasoning = *reasoning;
  }
  if (const auto sub_intent = string_member(*value, "sub_intent")) {
    result.sub_intent = *sub_intent;
  }
  return result;
}

}  // namespace quellmar::pipeline
