// Display, debug form and cause of the configuration error.
#include "errors/config_error.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/text/debug_quote.hpp"

namespace quellmar {
namespace {

// Indexed by ConfigError::Kind.
constexpr std::array<std::string_view, 4> CONFIG_ERROR_NAMES = {
    "FileRead",
    "Parse",
    "NotFound",
    "Validation",
};

}  // namespace

// FileRead and Parse keep their cause as a value, while NotFound and Validation keep only text.
ConfigError ConfigError::file_read(IoError error) {
  return {Kind::FileRead, std::move(error)};
}

ConfigError ConfigError::parse(yaml::Error error) {
  return {Kind::Parse, std::move(error)};
}

ConfigError ConfigError::not_found(std::string message) {
  return {Kind::NotFound, std::move(message)};
}

ConfigError ConfigError::validation(std::string text) {
  return {Kind::Validation, std::move(text)};
}

std::string_view ConfigError::name() const noexcept {
  return CONFIG_ERROR_NAMES[static_cast<std::size_t>(kind_)];
}

// FileRead and Parse use the held error's message, not its display.
std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead:
      return fmt::format("Failed to read configuration file: {}", io_error()->message());
    case Kind::Parse:
      return fmt::format("Failed to parse configuration: {}", yaml_error()->message());
    case Kind::NotFound:
      return *text();
    case Kind::Validation:
      return fmt::format("Invalid configuration: {}", *text());
  }
  // Reached only for a kind outside the enumerators, since every case returns.
  return {};
}

// Held text is quoted by debug_quote, and held errors give their own debug form, as in
// NotFound("Configuration file not found: ...").
std::string ConfigError::debug() const {
  const std::string held = std::visit(
      [](const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
          return debug_quote(value);
        } else {
          return value.debug();
        }
      },
      value_);
  return fmt::format("{}({})", name(), held);
}

// The held alternative decides the result, not the kind. The returned ErrorSource points into this
// ConfigError and must not outlive it.
std::optional<ErrorSource> ConfigError::source() const noexcept {
  if (const IoError* error = io_error()) {
    return ErrorSource(error);
  }
  if (const yaml::Error* error = yaml_error()) {
    return ErrorSource(error);
  }
  return std::nullopt;
}

}  // namespace quellmar
