// The three texts of the record readers, the same in both readings; the
// direct reading adds the position, the fallback reading gives none.
#pragma once

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/yaml/error.hpp"

namespace quellmar::config::detail {

[[nodiscard]] inline yaml::Error invalid_type(std::string_view found, std::string_view expected,
                                              std::optional<yaml::Mark> mark = std::nullopt) {
  return yaml::Error(fmt::format("invalid type: {}, expected {}", found, expected), mark);
}

[[nodiscard]] inline yaml::Error invalid_value(std::string_view found, std::string_view expected,
                                               std::optional<yaml::Mark> mark = std::nullopt) {
  return yaml::Error(fmt::format("invalid value: {}, expected {}", found, expected), mark);
}

[[nodiscard]] inline yaml::Error duplicate_field(std::string_view key,
                                                 std::optional<yaml::Mark> mark = std::nullopt) {
  return yaml::Error(fmt::format("duplicate field `{}`", key), mark);
}

}  // namespace quellmar::config::detail
