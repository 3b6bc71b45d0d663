#include "platform/http/server/detail/response_head.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "platform/http/detail/ascii.hpp"
#include "platform/http/server/detail/exchange.hpp"

namespace quellmar::http::detail {
namespace {

void append_number(std::string& out, std::uint64_t number) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Registered statuses (IANA HTTP Status Code Registry) that Beast has no
// reason phrase for. 306 and 418 are registered as "(Unused)", which is no
// phrase.
struct Reason {
  std::uint16_t status;
  std::string_view phrase;
};
constexpr std::array<Reason, 2> REASONS_BEAST_LACKS = {{
    {103, "Early Hints"},
    {425, "Too Early"},
}};

// Beast's phrase for the statuses it knows; for others the registered one,
// or none.
std::string_view reason_phrase(std::uint16_t status) {
  for (const Reason& reason : REASONS_BEAST_LACKS) {
    if (reason.status == status) {
      return reason.phrase;
    }
  }
  namespace bhttp = boost::beast::http;
  if (bhttp::int_to_status(status) == bhttp::status::unknown) {
    return {};
  }
  return bhttp::obsolete_reason(static_cast<bhttp::status>(status));
}

}  // namespace

void append_response_head(std::string& out, const ResponseHead& head) {
  const std::string_view reason = reason_phrase(head.status);
  // The status line without its reason ("HTTP/1.1 200 " and CRLF), the
  // connection's own fields and the empty line take less than this.
  constexpr std::size_t OWN_BYTES = 96;
  std::size_t size = OWN_BYTES + reason.size();
  if (!head.date.empty()) {
    size += head.date.size() + 8;  // "Date: " and CRLF
  }
  if (head.headers != nullptr) {
    for (const auto& [name, value] : *head.headers) {
      size += name.size() + value.size() + 4;
    }
  }
  out.reserve(out.size() + size);

  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + head.version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + head.version % 10));
  out.push_back(' ');
  append_number(out, head.status);
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");

  bool dated = false;
  if (head.headers != nullptr) {
    for (const auto& [name, value] : *head.headers) {
      if (!is_framing_header(name) && !equals_ignoring_ascii_case(name, "connection") &&
          is_writable_field(name, value)) {
        append_field(out, name, trim_blanks(value));
        dated = dated || equals_ignoring_ascii_case(name, "date");
      }
    }
  }
  if (!dated && !head.date.empty()) {
    append_field(out, "Date", head.date);
  }
  // HTTP/1.1 connections stay open unless told otherwise, HTTP/1.0 ones close
  // unless told otherwise (RFC 9112 section 9.3).
  if (head.version >= 11 && !head.keep_alive) {
    append_field(out, "Connection", "close");
  } else if (head.version < 11 && head.keep_alive) {
    append_field(out, "Connection", "keep-alive");
  }
  switch (head.framing) {
    case Framing::None:
      break;
    case Framing::ContentLength:
      out.append("Content-Length: ");
      append_number(out, head.content_length);
      out.append("\r\n");
      break;
    case Framing::Chunked:
      append_field(out, "Transfer-Encoding", "chunked");
      break;
  }
  out.append("\r\n");
}

std::size_t format_chunk_line(char* line, std::size_t size) {
  const auto end = std::to_chars(line, line + 16, size, 16).ptr;
  end[0] = '\r';
  end[1] = '\n';
  return static_cast<std::size_t>(end + 2 - line);
}

}  // namespace quellmar::http::detail
