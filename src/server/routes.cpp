/*
 * Builds the bodies of the three read-only routes with the JSON writer. The stats route reads the
 * live request counter along with configuration values. The model list is built from configuration
 * on each call. The health body never changes and is built once.
 */
#include "server/routes.hpp"

#include <utility>

#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "server/reply.hpp"

namespace quellmar::server {

// The coroutine takes the state by value, so its frame keeps the state alive until the reply is
// built.
asio::awaitable<http::Response> handle_stats(std::shared_ptr<const AppState> state) {
  // One read of the counter; the body is built from that number afterwards.
  const std::uint64_t requests_processed = state->stats->requests();
  const config::Config& config = state->config;
  // These configuration values go out exactly as configured, endpoint and upstream URLs included.
  const json::Object body = {
      {"image_pipeline_enabled", config.image_pipeline.enabled},
      {"local_llm", config.llm.endpoint},
      {"requests_processed", requests_processed},
      {"tool_execution_enabled", config.tool_execution.enabled},
      {"upstream", config.server.upstream_url},
  };
  co_return json_response(200, json::to_string(body));
}

// A plain function taking the pointer by reference; the caller must keep the pointer alive for the
// call.
http::Response handle_models(const std::shared_ptr<const AppState>& state) {
  const json::Object model = {
      {"created", MODELS_CREATED},
      {"id", state->config.llm.model},
      {"object", "model"},
      {"owned_by", SERVICE_NAME},
  };
  const json::Object body = {
      {"data", json::Array{model}},
      {"object", "list"},
  };
  return json_response(200, json::to_string(body));
}

http::Response handle_health() {
  // The same bytes on every call.
  static const std::string body = json::to_string(json::Object{
      {"service", SERVICE_NAME},
      {"status", "healthy"},
      {"version", APP_VERSION},
  });
  // json_response takes the body by value, so each call copies the cached string.
  return json_response(200, body);
}

}  // namespace quellmar::server
