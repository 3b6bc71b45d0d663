// Inside the HTTP client: the reader of HTTP/1.1 responses of its transport,
// fed with the bytes of a connection as they arrive. It knows no sockets, so
// that it can be tested and fuzzed on bytes alone. Not part of the module's
// interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client/client.hpp"

namespace quellmar::http::detail {

// The most bytes one response head may take, status line and header lines
// together, the bound libcurl puts on a header (CURL_MAX_HTTP_HEADER). The
// trailers of a chunked body have the same bound.
inline constexpr std::size_t MAX_HEAD_SIZE = 100 * 1024;
// A chunk-size line, extensions included, longer than this is no reply.
inline constexpr std::size_t MAX_CHUNK_LINE = 4096;

// The bounds a parser holds a reply to: those above, unless a test or a fuzz
// target wants them small enough to reach.
struct ResponseLimits {
  std::size_t head = MAX_HEAD_SIZE;
  std::size_t chunk_line = MAX_CHUNK_LINE;
};

// Why the bytes are no HTTP/1.1 response, or why the connection's end came too
// soon (then |cut| is set: the error is the connection's, not the server's
// protocol).
struct ResponseProblem {
  std::string text;
  bool cut = false;
};

class ResponseParser {
 public:
  explicit ResponseParser(ResponseLimits limits = {}) noexcept : limits_(limits) {}

  // What one call of parse took from the front of its input, and the body
  // bytes among them (a view into that input, at most MAX_CHUNK_SIZE bytes).
  struct Step {
    std::size_t consumed = 0;
    std::string_view body{};
  };

  // Starts reading the response to a new request; |no_body| when the request
  // was HEAD, whose response never has a body.
  void reset(bool no_body) noexcept;

  // Takes what it can from |input|: the lines of the head until the final head
  // (interim 1xx heads are skipped) is complete, then at most one piece of
  // body. A step that consumes nothing needs more input. Errors: the bytes are
  // no valid response (a field holds a CR or a NUL; content-length
  // is digits and one value, never beside transfer-encoding), the head or a
  // chunk line is too large. A line may end with a bare LF, as RFC 9112 2.2
  // lets a recipient read it: values are split there and hold no CR, so no
  // byte of a value can make a line of its own for anyone.
  [[nodiscard]] std::expected<Step, ResponseProblem> parse(std::string_view input);
  // The connection has ended: the end of a body that lasts until the close, or
  // a cut (nothing received, the head or the body incomplete).
  [[nodiscard]] std::expected<void, ResponseProblem> end_of_input();

  [[nodiscard]] bool head_complete() const noexcept { return state_ > State::Head; }
  [[nodiscard]] bool done() const noexcept { return state_ == State::Done; }
  // Whether |buffered| unparsed bytes are sure to give a piece of body or its
  // end without more input. Unsure (false) where a chunk-size line comes next.
  [[nodiscard]] bool body_at_hand(std::size_t buffered) const noexcept {
    switch (state_) {
      case State::Done:
        return true;
      case State::Length:
      case State::UntilClose:
      case State::ChunkData:
        return buffered > 0;
      default:
        return false;
    }
  }
  // The body bytes still to come when the head gave the body's length.
  [[nodiscard]] std::optional<std::uint64_t> length_due() const noexcept {
    return state_ == State::Length ? std::optional<std::uint64_t>(remaining_) : std::nullopt;
  }
  // Whether any byte of the response has been taken.
  [[nodiscard]] bool started() const noexcept { return started_; }
  // The final head, once complete.
  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  [[nodiscard]] ClientHeaders& headers() noexcept { return headers_; }
  // Whether the connection may carry another request once the body is done:
  // neither side asked to close it and the body did not last until the close.
  [[nodiscard]] bool keep_alive() const noexcept { return keep_alive_; }

 private:
  enum class State : std::uint8_t {
    Head,
    Length,      // a body of a known length
    UntilClose,  // a body that ends with the connection
    ChunkSize,
    ChunkData,
    ChunkEnd,  // the line end after a chunk's data
    Trailers,
    Done,
  };

  [[nodiscard]] std::expected<void, ResponseProblem> head_line(std::string_view line);
  [[nodiscard]] std::expected<void, ResponseProblem> status_line(std::string_view line);
  [[nodiscard]] std::expected<void, ResponseProblem> end_of_head();
  [[nodiscard]] std::expected<void, ResponseProblem> chunk_size_line(std::string_view line);
  // Takes up to the body bytes still due from |rest| into |step|, then goes
  // on to |after| once none are due.
  void take_counted(std::string_view rest, Step& step, State after) noexcept;

  ResponseLimits limits_;
  State state_ = State::Head;
  bool no_body_ = false;
  bool started_ = false;
  bool http10_ = false;
  bool keep_alive_ = false;
  bool seen_status_ = false;
  std::uint16_t status_ = 0;
  std::size_t line_bytes_ = 0;  // of the head or the trailers being read
  std::uint64_t remaining_ = 0;
  ClientHeaders headers_;
};

}  // namespace quellmar::http::detail
