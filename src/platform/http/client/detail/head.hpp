// Inside the HTTP client: what either path gives the client's public face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/http/client/client.hpp"

namespace quellmar::http::detail {

// How many redirects a request follows at most.
inline constexpr long MAX_REDIRECTS = 10;

// What the caller learns once the final response head has arrived.
struct Head {
  std::uint16_t status = 0;
  ClientHeaders headers;
  std::string url;
};

// Why a body read whole with a bound of |max| bytes failed: the reason that
// either path puts after its "error reading response body from url (...): ".
[[nodiscard]] inline std::string too_large_reason(std::size_t max) {
  return "the response body is larger than the limit of " + std::to_string(max) + " bytes";
}

using HeadResult = std::expected<Head, ClientError>;
using ChunkResult = std::expected<std::optional<std::string>, ClientError>;
using BodyResult = std::expected<std::string, ClientError>;

}  // namespace quellmar::http::detail
