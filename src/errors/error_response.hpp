// The HTTP error response of a failed request, free of any server type: the
// server turns it into its own response.
#pragma once

#include <cstdint>
#include <string>

namespace quellmar {

struct ErrorResponse {
  std::uint16_t status;
  std::string content_type;
  std::string body;

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

}  // namespace quellmar
