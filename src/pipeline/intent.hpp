// The intent of a request and the classification that names it: what the
// local model or the keyword classifier decided the last user message asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quellmar::pipeline {

// A closed set of intents. The enumerators are nested in the class so that
// `Intent::SHELL` reads like the name the system prints, while the class adds
// the name lookup both ways.
class Intent {
 public:
  // Declaration order is the system's order of intents.
  enum Value : std::uint8_t {
    SHELL,
    SIMPLE_CODE,
    DEBUG,
    ARCHITECTURE,
    EXPLORATION,
    REVIEW,
    META,
    VISION,
    UNKNOWN,
  };

  constexpr Intent(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return value_; }

  // The intent a name stands for, after full Unicode uppercasing of |name|
  // (so "ſhell" is SHELL and "simplecode" is SIMPLE_CODE). Anything else,
  // including a name with blanks around it, is UNKNOWN.
  [[nodiscard]] static Intent from_name(std::string_view name);

  // The printed name, e.g. "SIMPLE_CODE".
  [[nodiscard]] std::string_view name() const noexcept;

 private:
  Value value_;
};

// One classification. The field names are also the keys of the JSON object
// the local model is asked to answer with.
struct IntentResult {
  Intent intent = Intent::UNKNOWN;
  float confidence = 0.0F;
  std::string reasoning{};
  std::optional<std::string> sub_intent{};

  friend bool operator==(const IntentResult&, const IntentResult&) = default;
};

}  // namespace quellmar::pipeline

template <>
struct fmt::formatter<quellmar::pipeline::Intent> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(quellmar::pipeline::Intent intent, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(intent.name(), ctx);
  }
};
