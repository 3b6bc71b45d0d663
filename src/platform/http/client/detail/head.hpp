// Inside the HTTP client: what the transport gives the client's public face.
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
// the transport puts after its "error reading response body from url (...): ".
[[nodiscard]] inline std::string too_large_reason(std::size_t max) {
  return "the response body is larger than the limit of " + std::to_string(max) + " bytes";
}

// Makes room in |body|, a body read whole up to |max| bytes, for |more| bytes
// further. Past its first 256 KiB the room for all of |max| is taken at once,
// rather than by doublings that each copy the body and briefly hold it one
// and a half times: a large allocation is mapped memory, whose pages count
// only once they are written.
inline void make_room(std::string& body, std::size_t more, std::size_t max) {
  constexpr std::size_t GROWN_BY_DOUBLING = 256 * 1024;
  const std::size_t needed = body.size() + more;
  if (needed > body.capacity() && needed > GROWN_BY_DOUBLING && needed <= max) {
    body.reserve(max);
  }
}

using HeadResult = std::expected<Head, ClientError>;
using ChunkResult = std::expected<std::optional<std::string>, ClientError>;
using BodyResult = std::expected<std::string, ClientError>;

}  // namespace quellmar::http::detail
