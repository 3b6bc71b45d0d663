// The HTTP/1.1 response reader of the client's transport.
#include "platform/http/client/detail/response_parser.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "platform/http/client/detail/request.hpp"
#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

constexpr std::string_view PREFIX = "HTTP/";

std::unexpected<ResponseProblem> invalid(std::string text) {
  return std::unexpected(ResponseProblem{.text = std::move(text)});
}

std::unexpected<ResponseProblem> cut(std::string text) {
  return std::unexpected(ResponseProblem{.text = std::move(text), .cut = true});
}

// Whether the comma-separated list |value| holds |token| (any letter case).
bool has_list_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (equals_ignoring_ascii_case(trim_blanks(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last coding of a transfer-encoding list.
std::string_view last_list_token(std::string_view value) {
  const std::size_t comma = value.rfind(',');
  return trim_blanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

// A content-length value: digits only, and a list of equal values counts as
// one (RFC 9110 8.6).
std::optional<std::uint64_t> content_length(std::string_view value) {
  std::optional<std::uint64_t> length;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view digits = trim_blanks(value.substr(0, comma));
    if (digits.empty() || digits.size() > 18 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t n = 0;
    for (const char c : digits) {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length && *length != n) {
      return std::nullopt;
    }
    length = n;
    if (comma == std::string_view::npos) {
      return length;
    }
    value.remove_prefix(comma + 1);
  }
}

// The bytes that no field line may hold: a CR (bare: the line's own was taken
// off) and a NUL, which RFC 9110 5.5 has a recipient reject. The other control
// bytes are invalid too, but retaining them is allowed and costs a peer
// nothing: what of a reply is relayed checks its own values.
constexpr std::array<bool, 256> FORBIDDEN_IN_FIELD = [] {
  std::array<bool, 256> table{};
  table['\r'] = true;
  table['\0'] = true;
  return table;
}();

}  // namespace

void ResponseParser::reset(bool no_body) noexcept {
  state_ = State::Head;
  no_body_ = no_body;
  started_ = false;
  http10_ = false;
  keep_alive_ = false;
  seen_status_ = false;
  status_ = 0;
  line_bytes_ = 0;
  remaining_ = 0;
  headers_.clear();
}

std::expected<ResponseParser::Step, ResponseProblem> ResponseParser::parse(std::string_view input) {
  Step step;
  if (!input.empty()) {
    started_ = true;
  }
  // The head and the trailers, line by line.
  while (state_ == State::Head || state_ == State::Trailers) {
    const std::string_view rest = input.substr(step.consumed);
    if (state_ == State::Head && !seen_status_ && line_bytes_ == 0) {
      // Not HTTP at all is plain from the first bytes: no need to wait for a
      // line end that may never come.
      const std::size_t n = std::min(rest.size(), PREFIX.size());
      if (rest.substr(0, n) != PREFIX.substr(0, n)) {
        return invalid("the reply is not HTTP");
      }
    }
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      if (line_bytes_ + rest.size() > limits_.head) {
        return invalid(state_ == State::Head ? "the response head is too large"
                                             : "the trailers are too large");
      }
      return step;
    }
    line_bytes_ += end + 1;
    if (line_bytes_ > limits_.head) {
      return invalid(state_ == State::Head ? "the response head is too large"
                                           : "the trailers are too large");
    }
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    step.consumed += end + 1;
    if (state_ == State::Trailers) {
      if (line.empty()) {
        state_ = State::Done;
      }
      continue;
    }
    if (auto taken = head_line(line); !taken) {
      return std::unexpected(std::move(taken).error());
    }
    if (state_ != State::Head) {
      return step;  // the caller looks at the head before any body
    }
  }

  const std::string_view rest = input.substr(step.consumed);
  switch (state_) {
    case State::Length:
      take_counted(rest, step, State::Done);
      return step;
    case State::UntilClose: {
      step.body = rest.substr(0, std::min(rest.size(), MAX_CHUNK_SIZE));
      step.consumed += step.body.size();
      return step;
    }
    case State::ChunkEnd:
    case State::ChunkSize: {
      std::size_t at = 0;
      if (state_ == State::ChunkEnd) {
        if (rest.empty() || (rest[0] == '\r' && rest.size() < 2)) {
          return step;
        }
        if (rest[0] == '\n') {
          at = 1;
        } else if (rest[0] == '\r' && rest[1] == '\n') {
          at = 2;
        } else {
          return invalid("a chunk does not end with a line end");
        }
        state_ = State::ChunkSize;
      }
      const std::size_t end = rest.find('\n', at);
      if (end == std::string_view::npos) {
        if (rest.size() - at > limits_.chunk_line) {
          return invalid("a chunk-size line is too long");
        }
        step.consumed += at;
        return step;
      }
      if (end - at > limits_.chunk_line) {
        return invalid("a chunk-size line is too long");
      }
      std::string_view line = rest.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      if (auto taken = chunk_size_line(line); !taken) {
        return std::unexpected(std::move(taken).error());
      }
      step.consumed += end + 1;
      if (state_ == State::ChunkData) {
        take_counted(rest.substr(end + 1), step, State::ChunkEnd);
      }
      return step;
    }
    case State::ChunkData:
      take_counted(rest, step, State::ChunkEnd);
      return step;
    case State::Head:
    case State::Trailers:
    case State::Done:
      break;
  }
  return step;
}

void ResponseParser::take_counted(std::string_view rest, Step& step, State after) noexcept {
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, rest.size(), MAX_CHUNK_SIZE}));
  step.body = rest.substr(0, n);
  step.consumed += n;
  remaining_ -= n;
  if (remaining_ == 0) {
    state_ = after;
  }
}

std::expected<void, ResponseProblem> ResponseParser::end_of_input() {
  switch (state_) {
    case State::Done:
      return {};
    case State::UntilClose:
      state_ = State::Done;
      return {};
    case State::Head:
      return cut(started_ ? "the connection closed inside the response head"
                          : "Empty reply from server");
    default:
      return cut("the connection closed before the end of the body");
  }
}

std::expected<void, ResponseProblem> ResponseParser::head_line(std::string_view line) {
  if (!seen_status_) {
    return status_line(line);
  }
  if (line.empty()) {
    return end_of_head();
  }
  // A CR would end the line for a reader that splits at it, and make a header
  // of the rest; a NUL ends it for a reader of C strings. Looked for without
  // a branch per byte: every head line passes here.
  bool forbidden = false;
  for (const char c : line) {
    forbidden |= FORBIDDEN_IN_FIELD[static_cast<unsigned char>(c)];
  }
  if (forbidden) {
    return invalid(line.find('\0') != std::string_view::npos ? "a header holds a NUL byte"
                                                             : "a header holds a CR");
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous value.
    if (headers_.empty()) {
      return invalid("a continuation line before any header");
    }
    std::string& value = headers_.back().value;
    value += ' ';
    value += trim_blanks(line);
    return {};
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    return invalid("a malformed header line");
  }
  headers_.push_back(ClientHeader{std::string(line.substr(0, colon)),
                                  std::string(trim_blanks(line.substr(colon + 1)))});
  return {};
}

std::expected<void, ResponseProblem> ResponseParser::status_line(std::string_view line) {
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (!line.starts_with("HTTP/1.0") && !line.starts_with("HTTP/1.1")) {
    return invalid("an unsupported HTTP version");
  }
  http10_ = line[7] == '0';
  const std::string_view rest = line.substr(8);
  if (rest.size() < 4 || rest[0] != ' ' ||
      !std::all_of(rest.begin() + 1, rest.begin() + 4,
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (rest.size() > 4 && rest[4] != ' ') || rest[1] == '0') {
    return invalid("a malformed status line");
  }
  status_ =
      static_cast<std::uint16_t>((rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0'));
  seen_status_ = true;
  // One allocation for the usual number of headers (they leave with the head).
  headers_.reserve(16);
  return {};
}

std::expected<void, ResponseProblem> ResponseParser::end_of_head() {
  if (status_ == 101) {
    return invalid("a protocol switch that was not asked for");
  }
  if (status_ < 200) {
    // An interim reply: the real head follows.
    headers_.clear();
    seen_status_ = false;
    line_bytes_ = 0;
    return {};
  }
  bool close = http10_;
  bool chunked = false;
  bool encoded = false;
  std::optional<std::uint64_t> length;
  for (const ClientHeader& header : headers_) {
    if (equals_ignoring_ascii_case(header.name, "connection")) {
      if (has_list_token(header.value, "close")) {
        close = true;
      } else if (http10_ && has_list_token(header.value, "keep-alive")) {
        close = false;
      }
    } else if (equals_ignoring_ascii_case(header.name, "transfer-encoding")) {
      encoded = true;
      chunked = equals_ignoring_ascii_case(last_list_token(header.value), "chunked");
    } else if (equals_ignoring_ascii_case(header.name, "content-length")) {
      const std::optional<std::uint64_t> n = content_length(header.value);
      if (!n || (length && *length != *n)) {
        return invalid("an invalid content-length");
      }
      length = n;
    }
  }
  // RFC 9112 6.1: a message with both is a smuggling attempt or a broken
  // server, and which of the two frames it is a guess: refused, not guessed.
  if (encoded && length) {
    return invalid("a content-length beside a transfer-encoding");
  }
  line_bytes_ = 0;
  keep_alive_ = !close;
  if (no_body_ || status_ == 204 || status_ == 304) {
    state_ = State::Done;
  } else if (chunked) {
    state_ = State::ChunkSize;
  } else if (encoded || !length) {
    // RFC 9112 6.3: without a length the body lasts until the close.
    state_ = State::UntilClose;
    keep_alive_ = false;
  } else {
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::Done : State::Length;
  }
  return {};
}

std::expected<void, ResponseProblem> ResponseParser::chunk_size_line(std::string_view line) {
  const std::size_t digits_end = std::min(line.find_first_of(" \t;"), line.size());
  const std::string_view digits = line.substr(0, digits_end);
  const std::string_view rest = trim_blanks(line.substr(digits_end));
  if (digits.empty() || (!rest.empty() && rest.front() != ';')) {
    return invalid("a malformed chunk size");
  }
  std::uint64_t size = 0;
  for (const char c : digits) {
    const int digit = hex_digit(c);
    if (digit < 0 || size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      return invalid("a malformed chunk size");
    }
    size = size << 4 | static_cast<std::uint64_t>(digit);
  }
  if (size == 0) {
    state_ = State::Trailers;
    line_bytes_ = 0;
  } else {
    remaining_ = size;
    state_ = State::ChunkData;
  }
  return {};
}

}  // namespace quellmar::http::detail
