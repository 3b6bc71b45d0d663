// The answers the chat route gives without the upstream: the canned
// completion of the route `local_only` and the notice of the route `cached`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/http/server/message.hpp"
#include "server/state.hpp"

namespace quellmar::server {

inline constexpr std::string_view LOCAL_COMPLETION_ID = "quellmar-local";
inline constexpr std::string_view LOCAL_COMPLETION_TEXT = "Task handled locally by QUELLMAR.";

// The token counts of every local answer, whatever the request held.
struct LocalUsage {
  std::uint32_t prompt_tokens;
  std::uint32_t completion_tokens;
  std::uint32_t total_tokens;
};
inline constexpr LocalUsage LOCAL_USAGE = {
    .prompt_tokens = 10, .completion_tokens = 5, .total_tokens = 15};

// The canned chat completion of the route `local_only`, naming the configured
// local model and created at |now| (whole seconds since the Unix epoch; 0 for
// a clock set before it).
[[nodiscard]] http::Response local_completion_response(
    const AppState& state,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The notice of the route `cached`: 200 with an error-shaped body.
[[nodiscard]] http::Response cache_not_implemented_response();

}  // namespace quellmar::server
