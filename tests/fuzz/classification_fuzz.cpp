// Fuzzes the reading of a classification out of the local model's answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "pipeline/intent_classifier.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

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
  // The generic value the classification is read into writes a text that
  // reads back as itself.
  if (auto value = quellmar::json::parse(candidate)) {
    const std::string written = quellmar::json::to_string(*value);
    auto reread = quellmar::json::parse(written);
    check(reread.has_value(), "a written value does not read back");
    check(quellmar::json::to_string(*reread) == written, "a written value reads back otherwise");
  }
  return 0;
}
