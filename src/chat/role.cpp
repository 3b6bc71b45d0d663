// Role names on the wire.
#include <array>

#include <fmt/format.h>

#include "chat/types.hpp"

namespace quellmar::chat {
namespace {

// Indexed by Role; the order is also the order the unknown-variant reason
// lists them in.
constexpr std::array<std::string_view, 4> ROLE_NAMES = {"system", "user", "assistant", "tool"};

}  // namespace

std::string_view wire_name(Role role) noexcept {
  return ROLE_NAMES[static_cast<std::size_t>(role)];
}

std::expected<Role, std::string> role_from_name(std::string_view name) {
  for (std::size_t i = 0; i < ROLE_NAMES.size(); ++i) {
    if (ROLE_NAMES[i] == name) {
      return static_cast<Role>(i);
    }
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`", name));
}

}  // namespace quellmar::chat
