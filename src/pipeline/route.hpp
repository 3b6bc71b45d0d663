// Where a classified request goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace quellmar::pipeline {

// Declaration order is the system's order of routes; each prints as its
// enumerator's name.
enum class Route : std::uint8_t {
  // Answered on this machine with the canned local completion.
  local_only,
  // Sent upstream with the compressed messages, exactly as remote_only: no
  // local attempt is made first. It is kept apart because it names a
  // different decision (a task a local model could have taken), which the logs
  // and the pipeline's result report.
  local_then_remote,
  // Sent upstream with the compressed messages.
  remote_only,
  // Answered with the cache's not-implemented notice; no routing rule
  // produces it.
  cached,
};

inline constexpr std::array<std::string_view, 4> ROUTE_NAMES = {
    "local_only",
    "local_then_remote",
    "remote_only",
    "cached",
};

[[nodiscard]] constexpr std::string_view to_string(Route route) noexcept {
  return ROUTE_NAMES[static_cast<std::size_t>(route)];
}

}  // namespace quellmar::pipeline

template <>
struct fmt::formatter<quellmar::pipeline::Route> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(quellmar::pipeline::Route route, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quellmar::pipeline::to_string(route), ctx);
  }
};
