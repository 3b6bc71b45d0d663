// Fuzzes the reading of a client's chat request, and checks that what the
// writer makes of an accepted request reads back, and that writing it again
// gives the same text: the proxy forwards exactly that text upstream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chat/types.hpp"
#include "fuzz_check.hpp"

using quellmar::chat::ChatCompletionRequest;
using quellmar::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = quellmar::fuzz::as_text(data, size);
  auto request = ChatCompletionRequest::from_json(text);
  if (!request) {
    quellmar::fuzz::check_position(text, request.error().line(), request.error().column());
    check(!request.error().message().empty(), "empty error message");
    return 0;
  }
  // The first writing may drop what JSON cannot carry (an infinite float
  // becomes null, and null reads as absent); from then on it is stable.
  auto written = request->to_json();
  auto reread = ChatCompletionRequest::from_json(written);
  check(reread.has_value(), "the writer's output does not read back");
  auto rewritten = reread->to_json();
  auto third = ChatCompletionRequest::from_json(rewritten);
  check(third.has_value(), "the second writing does not read back");
  check(third->to_json() == rewritten, "writing a re-read request changes its text");
  return 0;
}
