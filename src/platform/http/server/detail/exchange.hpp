// Pieces of one request/response exchange that both protocols share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/server/message.hpp"

namespace quellmar::http::detail {

struct Target {
  std::string path;
  std::string query;
};

// Splits a request target into path and query. An absolute-form target
// ("http://host/path?q") keeps only its path and query; an authority without a
// path stands for "/" (RFC 9112 section 3.2).
[[nodiscard]] Target split_target(std::string_view target);

// Runs the handler; an exception it lets out becomes an empty 500 reply.
[[nodiscard]] asio::awaitable<Response> invoke_handler(const Handler& handler, Request request);

using Chunk = std::expected<std::optional<std::string>, std::string>;

// The source's next chunk; an exception (a cancelled wait included) counts as a
// failure of the body.
[[nodiscard]] asio::awaitable<Chunk> pull_chunk(ChunkSource& source);

// Headers that frame the body; the server writes its own.
[[nodiscard]] bool is_framing_header(std::string_view name);

// Whether a reply field may go on the wire: neither its name nor its value
// holds CR, LF or NUL, which would end the field or the head early (RFC 9110
// section 5.5) and let a value written there add fields of its own. Both
// protocols leave a field that fails this out of the reply, which still goes.
[[nodiscard]] bool is_writable_field(std::string_view name, std::string_view value);

// Headers that HTTP/2 forbids because they concern one connection
// (RFC 9113 section 8.2.2).
[[nodiscard]] bool is_connection_specific_header(std::string_view name);

// Whether a response of |status| has content (RFC 9110 section 6.4.1): not for
// 1xx, 204 and 304.
[[nodiscard]] bool status_has_content(std::uint16_t status);

}  // namespace quellmar::http::detail
