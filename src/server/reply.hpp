// The two shapes of the server's own replies: a JSON body, and an error turned
// into its HTTP response.
#pragma once

#include <cstdint>
#include <string>

#include "errors/app_error.hpp"
#include "platform/http/server/message.hpp"

namespace quellmar::server {

// |status| with "content-type" "application/json" and |body| as it is.
[[nodiscard]] http::Response json_response(std::uint16_t status, std::string body);

// The HTTP error response of |error|: its status, content type and JSON body.
[[nodiscard]] http::Response error_response(AppError error);

}  // namespace quellmar::server
