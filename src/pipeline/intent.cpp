// Names of intents, both ways.
#include "pipeline/intent.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "platform/unicode/case.hpp"

namespace quellmar::pipeline {
namespace {

// Indexed by Intent::Value.
constexpr std::array<std::string_view, 9> INTENT_NAMES = {
    "SHELL",  "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
    "REVIEW", "META",        "VISION", "UNKNOWN",
};

// Upper-case names a model may answer with. "SIMPLECODE" is a spelling small
// models commonly produce; "UNKNOWN" needs no entry, being the fallback.
constexpr std::array<std::pair<std::string_view, Intent::Value>, 9> NAMES_FROM_MODEL = {{
    {"SHELL", Intent::SHELL},
    {"SIMPLE_CODE", Intent::SIMPLE_CODE},
    {"SIMPLECODE", Intent::SIMPLE_CODE},
    {"DEBUG", Intent::DEBUG},
    {"ARCHITECTURE", Intent::ARCHITECTURE},
    {"EXPLORATION", Intent::EXPLORATION},
    {"REVIEW", Intent::REVIEW},
    {"META", Intent::META},
    {"VISION", Intent::VISION},
}};

}  // namespace

Intent Intent::from_name(std::string_view name) {
  const std::string upper = unicode::to_upper(name);
  for (const auto& [known, intent] : NAMES_FROM_MODEL) {
    if (upper == known) {
      return intent;
    }
  }
  return UNKNOWN;
}

std::string_view Intent::name() const noexcept {
  return INTENT_NAMES[static_cast<std::size_t>(value_)];
}

}  // namespace quellmar::pipeline
