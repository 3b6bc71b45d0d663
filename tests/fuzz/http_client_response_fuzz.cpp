// Fuzzes the reader of upstream HTTP/1.1 responses: the input is what a server
// sends, fed in pieces as a connection would give them, with the end of the
// connection after it. The reader must end (with a response or an error),
// never take more than it was given, and never hand out a piece of body
// larger than a chunk.
//
// The first byte sets the piece size (0: all at once), the second whether the
// request was HEAD.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/http/client/detail/response_parser.hpp"

namespace {

namespace http = quellmar::http;
using quellmar::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t piece = data[0] == 0 ? size : data[0];
  const bool no_body = (data[1] & 1) != 0;
  const std::string_view input = quellmar::fuzz::as_text(data + 2, size - 2);

  http::detail::ResponseParser parser;
  parser.reset(no_body);
  std::string buffered;
  std::size_t fed = 0;
  std::size_t body = 0;
  bool ended = false;
  while (!parser.done()) {
    auto step = parser.parse(buffered);
    if (!step) {
      check(!step.error().text.empty(), "an error without a text");
      return 0;
    }
    check(step->consumed <= buffered.size(), "took more than it was given");
    check(step->body.size() <= http::MAX_CHUNK_SIZE, "a piece larger than a chunk");
    check(step->body.empty() || parser.head_complete(), "body before the head");
    body += step->body.size();
    check(body <= input.size(), "more body than input");
    buffered.erase(0, step->consumed);
    if (step->consumed > 0 || parser.done()) {
      continue;
    }
    if (fed == input.size()) {
      check(!ended, "the end of the input did not end the response");
      ended = true;
      if (auto end = parser.end_of_input(); !end) {
        check(end.error().cut, "the end of the input is a cut");
        return 0;
      }
      check(parser.done(), "a response accepted at the end is done");
      continue;
    }
    const std::size_t n = std::min(piece, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
  }
  check(parser.head_complete() && parser.status() >= 200, "done without a final head");
  return 0;
}
