// A borrowed view of the error that caused another one: which error it is,
// and its display and debug forms. Valid as long as the error it came from.
#pragma once

#include <string>
#include <variant>

#include "errors/io_error.hpp"
#include "platform/http/client/error.hpp"
#include "platform/json/error.hpp"
#include "platform/yaml/error.hpp"

namespace quellmar {

class ConfigError;

class ErrorSource {
 public:
  using Target = std::variant<const ConfigError*, const IoError*, const yaml::Error*,
                              const http::ClientError*, const json::Error*>;

  explicit ErrorSource(Target target) noexcept : target_(target) {}

  // The cause if it is an |E|, else null.
  template <typename E>
  [[nodiscard]] const E* get() const noexcept {
    const auto* held = std::get_if<const E*>(&target_);
    return held == nullptr ? nullptr : *held;
  }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;

 private:
  Target target_;
};

}  // namespace quellmar
