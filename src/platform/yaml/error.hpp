// The error of the YAML reader.
//
// Placeholder with the agreed interface; the YAML module fills it in.
#pragma once

#include <string>

namespace quellmar::yaml {

class Error {
 public:
  // The display text, naming line and column where one is known.
  [[nodiscard]] std::string message() const { return message_; }
  // The debug form: Error("message", line: 3, column: 5).
  [[nodiscard]] std::string debug() const { return message_; }

 private:
  std::string message_;
};

}  // namespace quellmar::yaml
