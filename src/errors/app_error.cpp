// Display, debug form, cause and HTTP error response of AppError.
#include "errors/app_error.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/text/debug_quote.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace quellmar {
namespace {

// name is used by name() and debug(), and prefix by display().
struct Variant {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by AppError::Kind.
constexpr std::array<Variant, AppError::KIND_COUNT> APP_ERROR_VARIANTS = {{
    {"Config", "Configuration error: "},
    {"Http", "HTTP request error: "},
    {"Json", "JSON error: "},
    {"Llm", "LLM inference error: "},
    {"Intent", "Intent classification error: "},
    {"Image", "Image processing error: "},
    {"Io", "IO error: "},
    {"Timeout", "Timeout error: "},
    {"InvalidRequest", "Invalid request: "},
    {"Upstream", "Upstream error: "},
    {"Routing", "Routing error: "},
    {"ToolExecution", "Tool execution error: "},
}};

// The table is indexed by the enumerator's value, so its rows must stay in the order Kind
// declares.
const Variant& variant_of(AppError::Kind kind) {
  return APP_ERROR_VARIANTS[static_cast<std::size_t>(kind)];
}

}  // namespace

// The kind and the held alternative are paired only here and in the text factories. So the text
// kinds hold a string, and the four conversions hold their error.
AppError::AppError(ConfigError error) : AppError(Kind::Config, std::move(error)) {}
AppError::AppError(http::ClientError error) : AppError(Kind::Http, std::move(error)) {}
AppError::AppError(json::Error error) : AppError(Kind::Json, std::move(error)) {}
AppError::AppError(IoError error) : AppError(Kind::Io, std::move(error)) {}

AppError AppError::llm(std::string text) {
  return {Kind::Llm, std::move(text)};
}
AppError AppError::intent(std::string text) {
  return {Kind::Intent, std::move(text)};
}
AppError AppError::image(std::string text) {
  return {Kind::Image, std::move(text)};
}
AppError AppError::timeout(std::string text) {
  return {Kind::Timeout, std::move(text)};
}
AppError AppError::invalid_request(std::string text) {
  return {Kind::InvalidRequest, std::move(text)};
}
AppError AppError::upstream(std::string text) {
  return {Kind::Upstream, std::move(text)};
}
AppError AppError::routing(std::string text) {
  return {Kind::Routing, std::move(text)};
}
AppError AppError::tool_execution(std::string text) {
  return {Kind::ToolExecution, std::move(text)};
}

std::string_view AppError::name() const noexcept {
  return variant_of(kind_).name;
}

std::uint16_t AppError::status() const noexcept {
  return APP_ERROR_STATUS[static_cast<std::size_t>(kind_)];
}

std::string_view AppError::code() const noexcept {
  return APP_ERROR_CODES[static_cast<std::size_t>(kind_)];
}

// The text variants append their text. The others append the held error's display through
// source(), which has a value exactly when no text is held.
std::string AppError::display() const {
  std::string out(variant_of(kind_).prefix);
  if (const std::string* held = text()) {
    out += *held;
  } else {
    out += source()->display();
  }
  return out;
}

std::string AppError::debug() const {
  // Held text is quoted by debug_quote, and held errors give their own debug form: Llm("...")
  // against Config(Validation("...")).
  const std::string held = text() != nullptr ? debug_quote(*text()) : source()->debug();
  return fmt::format("{}({})", name(), held);
}

// Only the string alternative yields none. Every error alternative is wrapped by address, so the
// ErrorSource points into this AppError and must not outlive it.
std::optional<ErrorSource> AppError::source() const noexcept {
  return std::visit(
      [](const auto& value) -> std::optional<ErrorSource> {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
          return std::nullopt;
        } else {
          return ErrorSource(&value);
        }
      },
      value_);
}

// For a Timeout holding "slow", the status is 504 and the body is
// {"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: slow"}}.
ErrorResponse AppError::into_response() && {
  json::Object error;
  error.emplace("code", code());
  error.emplace("message", display());
  json::Object body;
  body.emplace("error", std::move(error));
  return ErrorResponse{status(), "application/json", json::to_string(json::Value(std::move(body)))};
}

}  // namespace quellmar
