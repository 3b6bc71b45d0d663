// The standard reason phrases of HTTP status codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace quellmar::http {

// The reason phrase the HTTP standard (RFC 9110 and the IANA status code
// registry) gives |status|: "Service Unavailable" for 503. Empty for a code
// without one.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace quellmar::http
