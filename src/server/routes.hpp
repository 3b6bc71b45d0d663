// The three small read-only routes: statistics, the model list and health.
// Each answers every method with 200 and a compact JSON body, whatever the
// request holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/server/message.hpp"
#include "server/state.hpp"
#include "server/version.hpp"

namespace quellmar::server {

inline constexpr std::string_view SERVICE_NAME = "quellmar";
// The "created" time of the one model listed.
inline constexpr std::uint64_t MODELS_CREATED = 1700000000;

// "/stats": the request counter and the configuration values that tell where
// requests go.
[[nodiscard]] asio::awaitable<http::Response> handle_stats(std::shared_ptr<const AppState> state);

// "/v1/models": the local model, the only one the system answers for.
[[nodiscard]] http::Response handle_models(const std::shared_ptr<const AppState>& state);

// "/health".
[[nodiscard]] http::Response handle_health();

}  // namespace quellmar::server
