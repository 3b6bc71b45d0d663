// Fuzzes the reading of the local model's reply.
#include <cstddef>
#include <cstdint>

#include "chat/types.hpp"
#include "fuzz_check.hpp"

using quellmar::chat::ChatCompletionResponse;

// Reads the input as the model's reply; an accepted reply only has to be read without crashing,
// and just a refused one is checked further.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = quellmar::fuzz::as_text(data, size);
  auto response = ChatCompletionResponse::from_json(text);
  if (!response) {
    quellmar::fuzz::check_position(text, response.error().line(), response.error().column());
    // Besides a position inside the text, a refused reply's error must leave its path empty.
    quellmar::fuzz::check(response.error().path().empty(), "a reply error carries a path");
  }
  return 0;
}
