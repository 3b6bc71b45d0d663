/*
 * Builds the two replies given without contacting the upstream, as JSON written by the platform
 * writer. The completion is rebuilt on every call because its creation time and model name come
 * from the clock and the configuration. The cache notice never changes, so it is built once and
 * reused.
 */
#include "server/local_answer.hpp"

#include <string>

#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
#include "server/reply.hpp"

namespace quellmar::server {
namespace {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  // A negative count, from a clock set before the epoch, is clamped to 0 rather than wrapped into
  // a huge unsigned value.
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace

http::Response local_completion_response(const AppState& state,
                                         std::chrono::system_clock::time_point now) {
  const json::Object message = {
      {"content", LOCAL_COMPLETION_TEXT},
      {"role", "assistant"},
  };
  const json::Object choice = {
      {"finish_reason", "stop"},
      {"index", 0},
      {"message", message},
  };
  const json::Object usage = {
      {"completion_tokens", LOCAL_USAGE.completion_tokens},
      {"prompt_tokens", LOCAL_USAGE.prompt_tokens},
      {"total_tokens", LOCAL_USAGE.total_tokens},
  };
  const json::Object body = {
      {"choices", json::Array{choice}}, {"created", unix_seconds(now)},
      {"id", LOCAL_COMPLETION_ID},      {"model", state.config.llm.model},
      {"object", "chat.completion"},    {"usage", usage},
  };
  return json_response(200, json::to_string(body));
}

http::Response cache_not_implemented_response() {
  // As a function-local static it is built once, on the first call, and that initialisation is
  // thread-safe under the language rules.
  static const std::string body = json::to_string(json::Object{
      {"error",
       json::Object{
           {"code", "CACHE_NOT_IMPLEMENTED"},
           {"message", "Caching is not yet implemented"},
       }},
  });
  // json_response takes the body by value, so each call copies the cached string.
  return json_response(200, body);
}

}  // namespace quellmar::server
