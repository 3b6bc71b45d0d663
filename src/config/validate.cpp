// The checks a configuration passes before anything runs.

#include "config/config.hpp"

namespace quellmar::config {

std::expected<void, ConfigError> Config::validate(const Config& config) {
  const auto fail = [](const char* text) { return std::unexpected(ConfigError::validation(text)); };
  // Blanks are not empty: only a text of length 0 fails.
  if (config.server.bind.empty()) {
    return fail("server.bind must not be empty");
  }
  if (config.llm.endpoint.empty()) {
    return fail("llm.endpoint must not be empty");
  }
  // Written so that not-a-number fails too.
  const float threshold = config.routing.confidence_threshold;
  if (!(threshold >= 0.0F && threshold <= 1.0F)) {
    return fail("routing.confidence_threshold must be between 0.0 and 1.0");
  }
  if (config.image_pipeline.max_dimension == 0) {
    return fail("image_pipeline.max_dimension must be greater than 0");
  }
  const unsigned quality = config.image_pipeline.jpeg_quality;
  if (quality < 1 || quality > 100) {
    return fail("image_pipeline.jpeg_quality must be between 1 and 100");
  }
  return {};
}

}  // namespace quellmar::config
