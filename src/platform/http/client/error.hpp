// The error of the HTTP client.
//
// Placeholder with the agreed interface; the HTTP client module fills it in.
#pragma once

#include <string>

namespace quellmar::http {

class ClientError {
 public:
  // The display text: what failed, e.g. "error sending request for url (...): Connection refused".
  [[nodiscard]] std::string message() const { return message_; }
  // The debug form, as shown in an exit report.
  [[nodiscard]] std::string debug() const { return message_; }

 private:
  std::string message_;
};

}  // namespace quellmar::http
