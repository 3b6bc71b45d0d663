// Fuzzes the reading of a configuration text (both readings, merge keys,
// aliases and the reader limits). Validation is run on what is accepted.
#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "fuzz_check.hpp"

using quellmar::config::Config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = Config::from_yaml(quellmar::fuzz::as_text(data, size));
  if (config) {
    auto valid = Config::validate(*config);
    (void)valid;
  } else {
    quellmar::fuzz::check(!config.error().message().empty(), "empty error message");
  }
  return 0;
}
