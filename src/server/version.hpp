// The version of quellmar, as the health route reports it and the command
// line and start-up log show it.
#pragma once

#include <string_view>

namespace quellmar::server {

inline constexpr std::string_view APP_VERSION = "0.1.0";

}  // namespace quellmar::server
