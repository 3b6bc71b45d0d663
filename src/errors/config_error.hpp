// The error of loading the configuration at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error_source.hpp"
#include "errors/io_error.hpp"
#include "platform/yaml/error.hpp"

namespace quellmar {

class ConfigError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    FileRead,    // the file was found but could not be read (holds the I/O error)
    Parse,       // the YAML reading refused the text (holds the YAML error)
    NotFound,    // no place holds a configuration file (holds the whole message)
    Validation,  // a setting failed a check (holds the problem's text)
  };

  [[nodiscard]] static ConfigError file_read(IoError error);
  [[nodiscard]] static ConfigError parse(yaml::Error error);
  [[nodiscard]] static ConfigError not_found(std::string message);
  [[nodiscard]] static ConfigError validation(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The variant's name ("Validation").
  [[nodiscard]] std::string_view name() const noexcept;

  // The held values; null when the variant holds another.
  [[nodiscard]] const IoError* io_error() const noexcept { return std::get_if<IoError>(&value_); }
  [[nodiscard]] const yaml::Error* yaml_error() const noexcept {
    return std::get_if<yaml::Error>(&value_);
  }
  [[nodiscard]] const std::string* text() const noexcept {
    return std::get_if<std::string>(&value_);
  }

  // "Failed to read configuration file: {}", "Failed to parse configuration: {}",
  // the NotFound message alone, or "Invalid configuration: {}".
  [[nodiscard]] std::string display() const;
  // The variant's name and the held value's debug form in parentheses:
  // Validation("server.bind must not be empty").
  [[nodiscard]] std::string debug() const;
  // The I/O error of FileRead, the YAML error of Parse, none for the others.
  [[nodiscard]] std::optional<ErrorSource> source() const noexcept;

 private:
  using Value = std::variant<IoError, yaml::Error, std::string>;
  ConfigError(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  Value value_;
};

}  // namespace quellmar
