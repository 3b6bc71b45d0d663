#include "platform/http/client/detail/response_parser.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quellmar::http {
namespace {

using detail::ResponseParser;

std::string fmt_hex(std::size_t n) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), DIGITS[n % 16]);
    n /= 16;
  } while (n != 0);
  return text;
}

// What the parser made of a whole input, fed in pieces of |piece| bytes,
// with the end of the connection after it.
struct Outcome {
  std::uint16_t status = 0;
  ClientHeaders headers;
  std::string body;
  bool keep_alive = false;
  std::string problem;  // empty: none
  bool cut = false;
  std::size_t largest_piece = 0;
};

Outcome parse(const std::string& input, std::size_t piece, bool no_body = false) {
  ResponseParser parser;
  parser.reset(no_body);
  Outcome outcome;
  std::string buffered;
  std::size_t fed = 0;
  const auto failed = [&](const detail::ResponseProblem& problem) {
    outcome.problem = problem.text;
    outcome.cut = problem.cut;
    return outcome;
  };
  while (!parser.done()) {
    auto step = parser.parse(buffered);
    if (!step) {
      return failed(step.error());
    }
    outcome.body += step->body;
    outcome.largest_piece = std::max(outcome.largest_piece, step->body.size());
    buffered.erase(0, step->consumed);
    if (parser.head_complete() && outcome.status == 0) {
      outcome.status = parser.status();
      outcome.headers = parser.headers();
      outcome.keep_alive = parser.keep_alive();
    }
    if (step->consumed > 0 || parser.done()) {
      continue;
    }
    if (fed == input.size()) {
      if (auto ended = parser.end_of_input(); !ended) {
        return failed(ended.error());
      }
      continue;
    }
    const std::size_t n = std::min(piece, input.size() - fed);
    buffered.append(input, fed, n);
    fed += n;
  }
  outcome.keep_alive = parser.keep_alive();
  return outcome;
}

TEST(ResponseParserTest, ReadsEveryFramingOfABody) {
  struct Case {
    std::string name;
    std::string input;
    std::uint16_t status;
    std::string body;
    bool keep_alive;
    ClientHeaders headers{};  // checked when not empty
    bool no_body = false;
  };
  const std::vector<Case> cases = {
      {"a known length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Id: a\r\n\r\nhello",
       200,
       "hello",
       true,
       {{"Content-Length", "5"}, {"X-Id", "a"}}},
      {"chunked, with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
       "6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "hello world", true},
      {"chunked after another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       200, "ab", true},
      {"until the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", 200,
       "to the end", false},
      {"a coding other than chunked lasts until the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", 200, "raw", false},
      {"interim replies are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201,
       "ok",
       true,
       {{"Content-Length", "2"}}},
      {"a folded header",
       "HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\nContent-Length: 0\r\n\r\n",
       200,
       "",
       true,
       {{"X-Long", "one two"}, {"Content-Length", "0"}}},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok", true},
      {"a tab and bytes above ASCII inside a value",
       "HTTP/1.1 200 OK\r\nX-A: a\tb \xc3\xa9\r\nContent-Length: 0\r\n\r\n",
       200,
       "",
       true,
       {{"X-A", "a\tb \xc3\xa9"}, {"Content-Length", "0"}}},
      {"other control bytes are kept: what is relayed checks its own values",
       "HTTP/1.1 200 OK\r\nX-A: a\x7f\x1b[31m\x01\x0b\r\nContent-Length: 0\r\n\r\n",
       200,
       "",
       true,
       {{"X-A", "a\x7f\x1b[31m\x01\x0b"}, {"Content-Length", "0"}}},
      {"blanks around a value and a status without reason",
       "HTTP/1.1 204\r\nX-A:  spaced \t\r\n\r\n",
       204,
       "",
       true,
       {{"X-A", "spaced"}}},
      {"no body after 204 or 304, whatever the length",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "", true},
      {"no body for HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       200,
       "",
       true,
       {},
       true},
      {"equal lengths in a list count as one",
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true},
      {"connection: close",
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, close\r\n"
       "Content-Length: 2\r\n\r\nok",
       200, "ok", false},
      {"HTTP/1.0 closes by default", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n"
       "\r\nok",
       200, "ok", true},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Outcome outcome = parse(c.input, piece, c.no_body);
      ASSERT_EQ(outcome.problem, "");
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.body, c.body);
      EXPECT_EQ(outcome.keep_alive, c.keep_alive);
      if (!c.headers.empty()) {
        EXPECT_EQ(outcome.headers, c.headers);
      }
    }
  }
}

TEST(ResponseParserTest, RefusesWhatIsNoValidResponse) {
  struct Case {
    std::string name;
    std::string input;
    std::string problem;
    bool cut;
  };
  const std::string huge_header = "X-Big: " + std::string(detail::MAX_HEAD_SIZE, 'a') + "\r\n";
  const std::string many_headers = [] {
    std::string headers;
    while (headers.size() <= detail::MAX_HEAD_SIZE) {
      headers += "X-Some: value\r\n";
    }
    return headers;
  }();
  const std::vector<Case> cases = {
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", "not HTTP", false},
      {"another protocol, without a line end", "SSH-2.0", "not HTTP", false},
      {"an unknown version", "HTTP/7.0 200 OK\r\n\r\n", "version", false},
      {"HTTP/0.9", "HTTP/0.9 200 OK\r\n\r\n", "version", false},
      {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", "status line", false},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "status line", false},
      {"a status below 100", "HTTP/1.1 099 OK\r\n\r\n", "status line", false},
      {"a switch not asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "switch", false},
      {"a header without a colon", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "header", false},
      {"a blank before the colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", "header", false},
      {"a continuation first", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", "continuation", false},
      {"a NUL in a header", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 26), "NUL", false},
      {"a length that is no number", "HTTP/1.1 200 OK\r\ncontent-length: many\r\n\r\nx",
       "content-length", false},
      {"a negative length", "HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\n", "content-length",
       false},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "content-length", false},
      {"a length beyond any body",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "content-length", false},
      {"a length beyond any body, as 10^23",
       "HTTP/1.1 200 OK\r\nContent-Length: 100000000000000000000000\r\n\r\n", "content-length",
       false},
      {"a length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +18\r\n\r\n", "content-length",
       false},
      {"a length in hex", "HTTP/1.1 200 OK\r\nContent-Length: 0x12\r\n\r\n", "content-length",
       false},
      {"a list of lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 18, 19\r\n\r\n",
       "content-length", false},
      {"a length before chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       "content-length", false},
      {"chunked before a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       "content-length", false},
      {"a CR inside a value", "HTTP/1.1 200 OK\r\nX-Id: abc\rSet-Cookie: a=1\r\n\r\n", "CR", false},
      {"one header line too large", "HTTP/1.1 200 OK\r\n" + huge_header + "\r\n", "too large",
       false},
      {"a head too large", "HTTP/1.1 200 OK\r\n" + many_headers + "\r\n", "too large", false},
      {"a chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "chunk size", false},
      {"an empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "chunk size", false},
      {"a chunk size beyond 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "chunk size",
       false},
      {"a chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", "line end",
       false},
      {"a chunk-size line too long",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(8192, 'e'),
       "too long", false},
      {"trailers too large",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + many_headers, "trailers",
       false},
      {"nothing at all", "", "Empty reply", true},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Len", "inside the response head", true},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123",
       "before the end of the body", true},
      {"a chunked body cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n",
       "before the end of the body", true},
      {"chunked without its last chunk's trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "before the end of the body",
       true},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, c.input.size() + 1}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Outcome outcome = parse(c.input, piece);
      EXPECT_THAT(outcome.problem, ::testing::HasSubstr(c.problem));
      EXPECT_EQ(outcome.cut, c.cut);
    }
  }
}

TEST(ResponseParserTest, NoPieceOfBodyIsLargerThanAChunk) {
  const std::string body(3 * MAX_CHUNK_SIZE + 17, 'b');
  const std::string length =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt_hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
  const std::string until_close = "HTTP/1.1 200 OK\r\n\r\n" + body;
  for (const std::string& input : {length, chunked, until_close}) {
    const Outcome outcome = parse(input, input.size());
    ASSERT_EQ(outcome.problem, "");
    EXPECT_EQ(outcome.body, body);
    EXPECT_EQ(outcome.largest_piece, MAX_CHUNK_SIZE);
  }
}

}  // namespace
}  // namespace quellmar::http
