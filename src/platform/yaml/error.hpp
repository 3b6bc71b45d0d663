// The error of the YAML reader: a message and, where the reader knows it, the
// position it concerns.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/yaml/mark.hpp"

namespace quellmar::yaml {

class Error {
 public:
  explicit Error(std::string reason, std::optional<Mark> mark = std::nullopt)
      : reason_(std::move(reason)), mark_(mark) {}

  // The message without the position.
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  [[nodiscard]] std::optional<Mark> mark() const noexcept { return mark_; }

  // The display text: the reason, then " at line L column C" where the
  // position is known.
  [[nodiscard]] std::string message() const;
  // The debug form: Error("reason", line: 3, column: 5), or Error("reason").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string reason_;
  std::optional<Mark> mark_;
};

}  // namespace quellmar::yaml
