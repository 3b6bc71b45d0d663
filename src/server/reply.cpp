/*
 * Turns a status and body, or an AppError, into an http::Response. error_response takes the
 * status, content type and body from the error's own into_response.
 */
#include "server/reply.hpp"

#include <utility>

namespace quellmar::server {

http::Response json_response(std::uint16_t status, std::string body) {
  return http::Response{
      .status = status,
      .headers = {{"content-type", "application/json"}},
      .body = std::move(body),
  };
}

http::Response error_response(AppError error) {
  // The error is consumed so that its body and content type can be moved out rather than copied.
  ErrorResponse response = std::move(error).into_response();
  return http::Response{
      .status = response.status,
      .headers = {{"content-type", std::move(response.content_type)}},
      .body = std::move(response.body),
  };
}

}  // namespace quellmar::server
