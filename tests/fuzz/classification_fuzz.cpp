// Fuzzes the reading of a classification out of the local model's answer.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "pipeline/intent_classifier.hpp"

using quellmar::fuzz::check;
using quellmar::pipeline::IntentClassifier;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = quellmar::fuzz::as_text(data, size);
  auto candidate = quellmar::pipeline::extract_json(answer);
  check(candidate.empty() || (candidate.data() >= answer.data() &&
                              candidate.data() + candidate.size() <= answer.data() + answer.size()),
        "extract_json returned text outside the answer");
  auto result = IntentClassifier::parse_classification(answer);
  (void)result;
  return 0;
}
