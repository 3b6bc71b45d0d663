// The head of an HTTP/1.x reply as it goes on the wire: the status line, the
// handler's fields in their order, and the fields of the connection's own
// (Connection and the framing), written straight into one string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/server/message.hpp"

namespace quellmar::http::detail {

// How the length of a reply's body is told.
enum class Framing : std::uint8_t {
  None,           // no framing field: no content, or the end of the connection ends it
  ContentLength,  // "Content-Length" with the body's size
  Chunked,        // "Transfer-Encoding: chunked"
};

struct ResponseHead {
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::uint16_t status = 200;
  // The handler's fields; its framing and Connection fields are left out, the
  // connection writes its own.
  const Headers* headers = nullptr;
  // Whether the connection stays open after the reply: "Connection: close"
  // when it does not on HTTP/1.1, "Connection: keep-alive" when it does on
  // HTTP/1.0.
  bool keep_alive = true;
  Framing framing = Framing::None;
  std::uint64_t content_length = 0;  // with Framing::ContentLength
  // The value of the Date field, written unless the handler gave one; none
  // when empty.
  std::string_view date{};
};

// Appends the head to |out|, up to and with the empty line that ends it. A
// value is written without the blanks around it; a field that is not
// is_writable_field is left out. A status that has no reason phrase gets an
// empty one ("HTTP/1.1 529 " and CRLF, RFC 9112 section 4).
void append_response_head(std::string& out, const ResponseHead& head);

// The line that opens a chunk of |size| bytes (its size in hexadecimal and
// CRLF), written into |line|, which holds 18 bytes; the length written.
[[nodiscard]] std::size_t format_chunk_line(char* line, std::size_t size);

}  // namespace quellmar::http::detail
