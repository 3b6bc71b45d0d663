// The single error type of the running program, its HTTP statuses and codes,
// and the JSON error response it becomes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/config_error.hpp"
#include "errors/error_response.hpp"
#include "errors/error_source.hpp"
#include "errors/io_error.hpp"
#include "platform/http/client/error.hpp"
#include "platform/json/error.hpp"

namespace quellmar {

class AppError {
 public:
  // In declaration order; APP_ERROR_STATUS and APP_ERROR_CODES are indexed by it.
  enum class Kind : std::uint8_t {
    Config,          // holds a ConfigError
    Http,            // holds an HTTP client error
    Json,            // holds a JSON reader error
    Llm,             // text: the local model failed
    Intent,          // text: classification failed
    Image,           // text: image processing failed
    Io,              // holds an I/O error
    Timeout,         // text: something timed out
    InvalidRequest,  // text: the client's request is unusable
    Upstream,        // text: the upstream call failed
    Routing,         // text: routing failed
    ToolExecution,   // text: a tool failed
  };
  static constexpr std::size_t KIND_COUNT = 12;

  // Conversions from the held errors, taking ownership.
  AppError(ConfigError error);        // NOLINT(google-explicit-constructor)
  AppError(http::ClientError error);  // NOLINT(google-explicit-constructor)
  AppError(json::Error error);        // NOLINT(google-explicit-constructor)
  AppError(IoError error);            // NOLINT(google-explicit-constructor)

  // The text variants.
  [[nodiscard]] static AppError llm(std::string text);
  [[nodiscard]] static AppError intent(std::string text);
  [[nodiscard]] static AppError image(std::string text);
  [[nodiscard]] static AppError timeout(std::string text);
  [[nodiscard]] static AppError invalid_request(std::string text);
  [[nodiscard]] static AppError upstream(std::string text);
  [[nodiscard]] static AppError routing(std::string text);
  [[nodiscard]] static AppError tool_execution(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The variant's name ("Upstream").
  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] std::uint16_t status() const noexcept;
  [[nodiscard]] std::string_view code() const noexcept;

  // The held values; null when the variant holds another.
  [[nodiscard]] const ConfigError* config_error() const noexcept {
    return std::get_if<ConfigError>(&value_);
  }
  [[nodiscard]] const http::ClientError* http_error() const noexcept {
    return std::get_if<http::ClientError>(&value_);
  }
  [[nodiscard]] const json::Error* json_error() const noexcept {
    return std::get_if<json::Error>(&value_);
  }
  [[nodiscard]] const IoError* io_error() const noexcept { return std::get_if<IoError>(&value_); }
  [[nodiscard]] const std::string* text() const noexcept {
    return std::get_if<std::string>(&value_);
  }

  // The variant's prefix and the held value's display text:
  // "Upstream error: Failed to call upstream: ...".
  [[nodiscard]] std::string display() const;
  // The variant's name and the held value's debug form in parentheses:
  // Config(Validation("Invalid bind address: ...")).
  [[nodiscard]] std::string debug() const;
  // The held error (the ConfigError itself for Config), none for the text variants.
  [[nodiscard]] std::optional<ErrorSource> source() const noexcept;

  // The error's status, content type "application/json" and the compact body
  // {"error":{"code":...,"message":...}}.
  [[nodiscard]] ErrorResponse into_response() &&;

 private:
  using Value = std::variant<ConfigError, http::ClientError, json::Error, IoError, std::string>;
  AppError(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  Value value_;
};

// HTTP status of each variant, in declaration order.
inline constexpr std::array<std::uint16_t, AppError::KIND_COUNT> APP_ERROR_STATUS = {
    500, 502, 400, 502, 500, 422, 500, 504, 400, 502, 500, 500,
};

// Code of each variant, in declaration order.
inline constexpr std::array<std::string_view, AppError::KIND_COUNT> APP_ERROR_CODES = {
    "CONFIG_ERROR",    "HTTP_ERROR",     "JSON_ERROR",    "LLM_ERROR",
    "INTENT_ERROR",    "IMAGE_ERROR",    "IO_ERROR",      "TIMEOUT_ERROR",
    "INVALID_REQUEST", "UPSTREAM_ERROR", "ROUTING_ERROR", "TOOL_EXECUTION_ERROR",
};

}  // namespace quellmar
