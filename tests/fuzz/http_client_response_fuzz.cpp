// Fuzzes the reader of upstream HTTP/1.1 responses as a pooled connection
// uses it: the input is what a server sends, fed in pieces as a connection
// would give them, with the end of the connection after it. A reply that
// leaves the connection open is followed by the next one on the same bytes
// (pipelined replies, leftover bytes). The reader must end each reply (with
// the reply or an error), never take more than it was given, never hand out
// a piece of body larger than a chunk, and keep the promise of body_at_hand.
// Its limits are lowered so that inputs reach them.
//
// Byte 0 sets the piece size (0: all at once), byte 1 whether the request was
// HEAD (bit 0) and whether the rest is a reply to build (bit 1: the harness
// writes a reply around the rest as its body, framed by byte 2, and checks
// that the body read is the body written), byte 2 the limits and framing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/http/client/detail/response_parser.hpp"

namespace {

namespace http = quellmar::http;
using quellmar::fuzz::check;

constexpr int MAX_REPLIES = 8;

struct Connection {
  std::string_view input;
  std::size_t piece;
  std::size_t fed = 0;
  std::string buffered;
  bool ended = false;

  // More bytes as the socket would give them; false at the end of the input.
  bool read() {
    if (fed == input.size()) {
      return false;
    }
    const std::size_t n = std::min(piece, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
    return true;
  }
};

// Reads one reply off |c|: its body, or nothing when it failed (an error is
// a fine end for fuzzed bytes).
std::optional<std::string> read_reply(http::detail::ResponseParser& parser, Connection& c) {
  std::string body;
  while (!parser.done()) {
    const bool promised = parser.head_complete() && parser.body_at_hand(c.buffered.size());
    auto step = parser.parse(c.buffered);
    if (!step) {
      check(!step.error().text.empty(), "an error without a text");
      return std::nullopt;
    }
    check(step->consumed <= c.buffered.size(), "took more than it was given");
    check(step->body.size() <= http::MAX_CHUNK_SIZE, "a piece larger than a chunk");
    check(step->body.empty() || parser.head_complete(), "body before the head");
    check(!promised || step->consumed > 0 || parser.done(),
          "body_at_hand promised what the step did not give");
    body += step->body;
    check(body.size() <= c.input.size(), "more body than input");
    c.buffered.erase(0, step->consumed);
    if (step->consumed > 0 || parser.done()) {
      continue;
    }
    if (c.read()) {
      continue;
    }
    check(!c.ended, "the end of the input did not end the response");
    c.ended = true;
    if (auto end = parser.end_of_input(); !end) {
      check(end.error().cut, "the end of the input is a cut");
      return std::nullopt;
    }
    check(parser.done(), "a response accepted at the end is done");
  }
  check(parser.head_complete() && parser.status() >= 200, "done without a final head");
  return body;
}

// A reply whose body is |body|, framed by |framing| (a length, chunks of a
// size from |framing|, or the close), and a 204 after it where the
// connection stays open.
std::string build_reply(std::string_view body, std::uint8_t framing, bool& until_close) {
  std::string reply = "HTTP/1.1 200 OK\r\nX-Id: fuzz\r\n";
  until_close = framing % 3 == 2;
  if (framing % 3 == 0) {
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    reply += body;
  } else if (framing % 3 == 1) {
    reply += "Transfer-Encoding: chunked\r\n\r\n";
    const std::size_t size = framing / 3 % 31 + 1;
    for (std::size_t at = 0; at < body.size(); at += size) {
      const std::string_view chunk = body.substr(at, size);
      char line[24];
      const int n = std::snprintf(line, sizeof line, "%zx\r\n", chunk.size());
      reply.append(line, static_cast<std::size_t>(n));
      reply += chunk;
      reply += "\r\n";
    }
    reply += "0\r\n\r\n";
  } else {
    reply += "\r\n";
    reply += body;
  }
  if (!until_close) {
    reply += "HTTP/1.1 204 No Content\r\n\r\n";
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  const std::size_t piece = data[0] == 0 ? size : data[0];
  const bool no_body = (data[1] & 1) != 0;
  const bool built = (data[1] & 2) != 0;
  const std::string_view rest = quellmar::fuzz::as_text(data + 3, size - 3);
  // Small enough that inputs of a few hundred bytes reach them.
  const http::detail::ResponseLimits limits{.head = 32 + std::size_t{data[2]} * 2,
                                            .chunk_line = 4 + std::size_t{data[2]} % 32};

  if (built) {
    bool until_close = false;
    const std::string reply = build_reply(rest, data[2], until_close);
    Connection c{.input = reply, .piece = piece};
    http::detail::ResponseParser parser;  // the usual limits: the reply is well-formed
    parser.reset(false);
    const std::optional<std::string> body = read_reply(parser, c);
    check(body.has_value(), "a well-formed reply was refused");
    check(*body == rest, "the body read is not the body written");
    check(parser.status() == 200, "the status changed");
    if (!until_close) {
      check(parser.keep_alive(), "a framed reply closed its connection");
      parser.reset(false);
      const std::optional<std::string> next = read_reply(parser, c);
      check(next.has_value() && next->empty() && parser.status() == 204,
            "the reply after it was not read as sent");
      check(c.buffered.empty() && c.fed == c.input.size(), "bytes were left over");
    }
    return 0;
  }

  Connection c{.input = rest, .piece = piece};
  http::detail::ResponseParser parser(limits);
  for (int replies = 0; replies < MAX_REPLIES; ++replies) {
    parser.reset(no_body);
    if (!read_reply(parser, c) || !parser.keep_alive() || c.ended) {
      break;
    }
    // What the connection holds after the reply is the next reply's start.
    if (c.buffered.empty() && !c.read()) {
      break;
    }
  }
  return 0;
}
