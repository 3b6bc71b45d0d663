/*
 * Checks the exact bytes that the response head writer appends to a string, and the chunk size
 * line that opens each streamed chunk. append_response_head writes the status line, then the
 * handler's fields in the order given, then the connection's own Connection, framing and Date
 * fields. Handler fields that name framing or connection, or that hold CR, LF or NUL, are dropped.
 * Each test walks a table of cases under SCOPED_TRACE, so a failing row reports its own name.
 */
#include "platform/http/server/detail/response_head.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quellmar::http::detail {
namespace {

TEST(ResponseHead, WritesTheStatusLineTheFieldsAndTheConnectionsOwn) {
  const Headers none;
  // Two names that differ only in case are both kept, in order, so the writer neither merges nor
  // removes repeated names. The value "  padded\t" comes out as "padded", with the blanks on both
  // ends trimmed.
  const Headers handler_fields{{"content-type", "text/event-stream"},
                               {"X-Trace", "  padded\t"},
                               {"vary", "origin"},
                               {"x-trace", "second"}};
  // What the handler may not decide: the connection writes its own.
  // Fields that would end the head early, and one that stays.
  const Headers breaking_fields{{"x-cr", "a\rb"},
                                {"x-lf", "a\nb"},
                                {"x-nul", std::string("a\0b", 3)},
                                {"x-name\r\nx-injected", "1"},
                                {"x-kept", "a\tb"}};
  // The names are in mixed case, and the expected head drops all three, so the match on framing
  // and connection names ignores case. The expected "Content-Length: 0" comes from the head
  // itself, because this case sets no content_length.
  const Headers framing_fields{{"Content-Length", "99"},
                               {"transfer-encoding", "gzip"},
                               {"CONNECTION", "upgrade"},
                               {"x-kept", "1"}};
  // An upper-case DATE from the handler still counts as a date: the case that uses it expects no
  // second Date line from the head.
  const Headers dated_fields{{"DATE", "Thu, 01 Jan 1970 00:00:00 GMT"}};
  struct Case {
    std::string_view name;
    ResponseHead head;
    std::string_view expected;
  };
  // Where a case leaves status or version unset, the expected line is "HTTP/1.1 200 OK". HTTP/1.1
  // names only a connection that closes, and HTTP/1.0 names only one that stays open. The length
  // 12345678901 is above 2^32 (4294967296), so it must be printed from a value wider than 32 bits.
  // The connection's fields come after the handler's: Connection first, then the framing field,
  // then Date.
  const Case cases[] = {
      {"fields in the order given, values without the blanks around them",
       {.headers = &handler_fields, .framing = Framing::Chunked},
       "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nX-Trace: padded\r\n"
       "vary: origin\r\nx-trace: second\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a length, and an HTTP/1.1 connection that closes",
       {.status = 404,
        .headers = &none,
        .keep_alive = false,
        .framing = Framing::ContentLength,
        .content_length = 12345678901},
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 12345678901\r\n\r\n"},
      {"an HTTP/1.0 connection that stays open",
       {.version = 10, .status = 204, .headers = &none},
       "HTTP/1.0 204 No Content\r\nConnection: keep-alive\r\n\r\n"},
      {"an HTTP/1.0 connection that closes says nothing",
       {.version = 10, .status = 200, .keep_alive = false},
       "HTTP/1.0 200 OK\r\n\r\n"},
      {"the handler's framing and connection fields are dropped",
       {.status = 200, .headers = &framing_fields, .framing = Framing::ContentLength},
       "HTTP/1.1 200 OK\r\nx-kept: 1\r\nContent-Length: 0\r\n\r\n"},
      {"the date after the handler's fields",
       {.headers = &handler_fields, .date = "Sun, 06 Nov 1994 08:49:37 GMT"},
       "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nX-Trace: padded\r\n"
       "vary: origin\r\nx-trace: second\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"a handler's own date is the only one",
       {.headers = &dated_fields, .date = "Sun, 06 Nov 1994 08:49:37 GMT"},
       "HTTP/1.1 200 OK\r\nDATE: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n"},
      {"a field with CR, LF or NUL in its name or value is left out",
       {.status = 200, .headers = &breaking_fields},
       "HTTP/1.1 200 OK\r\nx-kept: a\tb\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string starts out non-empty, so the check also shows that the writer appends and leaves
    // what is already there alone.
    std::string out = "kept:";
    append_response_head(out, c.head);
    EXPECT_EQ(out, "kept:" + std::string(c.expected));
  }
}

// A status that Beast has no phrase for gets the registered one, or none:
// never a made-up text.
TEST(ResponseHead, ReasonPhrases) {
  struct Case {
    std::uint16_t status;
    std::string_view status_line;
  };
  // A code with no phrase still keeps the space after the number, so the line is the version, the
  // code, a space and CRLF.
  const Case cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {413, "HTTP/1.1 413 Payload Too Large\r\n"},
      {103, "HTTP/1.1 103 Early Hints\r\n"},
      {425, "HTTP/1.1 425 Too Early\r\n"},
      // Registered as "(Unused)".
      {306, "HTTP/1.1 306 \r\n"},
      {418, "HTTP/1.1 418 \r\n"},
      // Not registered; 520 and 529 are what some upstreams send.
      {299, "HTTP/1.1 299 \r\n"},
      {520, "HTTP/1.1 520 \r\n"},
      {529, "HTTP/1.1 529 \r\n"},
      {600, "HTTP/1.1 600 \r\n"},
      {999, "HTTP/1.1 999 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string out;
    // Only the status is set, so no fields follow. The expected head is the status line followed
    // by the empty line that ends the head.
    append_response_head(out, {.status = c.status});
    EXPECT_EQ(out, std::string(c.status_line) + "\r\n");
  }
}

TEST(ResponseHead, AChunkLineIsTheSizeInLowerCaseHex) {
  struct Case {
    std::size_t size;
    std::string_view line;
  };
  const Case cases[] = {
      {1, "1\r\n"},
      {10, "a\r\n"},
      {65'536, "10000\r\n"},
      {0xfedcba9876543210, "fedcba9876543210\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // 18 bytes hold the widest size: 16 hex digits for a 64-bit value, plus CR and LF. The output
    // is read only up to the returned length, so nothing depends on a terminator.
    std::array<char, 18> line{};
    // The size goes into the buffer in lower-case hex with no leading zeros, followed by CRLF, and
    // the call returns how many bytes it wrote. For example, 65,536 becomes "10000\r\n", which is
    // 7 bytes.
    const auto size = format_chunk_line(line.data(), c.size);
    EXPECT_EQ(std::string_view(line.data(), size), c.line);
  }
}

}  // namespace
}  // namespace quellmar::http::detail
