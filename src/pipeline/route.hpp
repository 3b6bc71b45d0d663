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
  local_only,         // answered on this machine
  local_then_remote,  // tried locally, then sent upstream
  remote_only,        // sent upstream only
  cached,             // answered from a cache; no routing rule produces it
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
