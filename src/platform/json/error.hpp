// The error of the JSON reader.
//
// Placeholder with the agreed interface; the JSON module fills it in.
#pragma once

#include <string>

namespace quellmar::json {

class Error {
 public:
  // The display text: "<path>: <reason> at line L column C".
  [[nodiscard]] std::string message() const { return message_; }
  // The debug form, as shown in an exit report.
  [[nodiscard]] std::string debug() const { return message_; }

 private:
  std::string message_;
};

}  // namespace quellmar::json
