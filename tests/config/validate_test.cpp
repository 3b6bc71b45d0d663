/*
 * Checks Config::validate on configurations built by config_with from a lambda that edits a
 * Config. Validation runs its checks in a fixed order: bind, endpoint, confidence threshold, max
 * dimension, jpeg quality. Only the first failure is reported, as a Validation error. Boundary
 * cases pin each range at its exact ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/config.hpp"
#include "config/config_test_support.hpp"

namespace quellmar::config {
namespace {

using testing::config_with;

TEST(Validate, ChecksRunInOrderAndTheFirstFailureWins) {
  // The threshold range is closed. 0, -0 (which compares equal to 0) and 1 pass, while the next
  // float above 1, any negative value, NaN and infinity fail. Max dimension must be at least 1,
  // and jpeg quality must lie within 1 to 100 inclusive.
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::string bind = "server.bind must not be empty";
  const std::string endpoint = "llm.endpoint must not be empty";
  const std::string threshold = "routing.confidence_threshold must be between 0.0 and 1.0";
  const std::string dimension = "image_pipeline.max_dimension must be greater than 0";
  const std::string quality = "image_pipeline.jpeg_quality must be between 1 and 100";
  struct Case {
    std::string name;
    Config config;
    std::string failure;  // empty when every check passes
  };
  // Both default sets must pass: the plain Config(), and one whose routing and tool execution
  // sections hold their field_defaults. A bind of a single space also passes, since only an empty
  // bind is rejected.
  const Case cases[] = {
      {"section defaults", Config(), ""},
      {"field defaults", config_with([](Config& c) {
         c.routing = RoutingConfig::field_defaults();
         c.tool_execution = ToolExecutionConfig::field_defaults();
       }),
       ""},
      {"empty bind", config_with([](Config& c) { c.server.bind.clear(); }), bind},
      {"blank bind", config_with([](Config& c) { c.server.bind = " "; }), ""},
      {"empty endpoint", config_with([](Config& c) { c.llm.endpoint.clear(); }), endpoint},
      {"bind and endpoint empty", config_with([](Config& c) {
         // With both strings empty, only the bind message appears, since bind is checked before
         // the endpoint.
         c.server.bind.clear();
         c.llm.endpoint.clear();
       }),
       bind},
      {"threshold 0", config_with([](Config& c) { c.routing.confidence_threshold = 0.0F; }), ""},
      {"threshold -0", config_with([](Config& c) { c.routing.confidence_threshold = -0.0F; }), ""},
      {"threshold 1", config_with([](Config& c) { c.routing.confidence_threshold = 1.0F; }), ""},
      {"threshold just above 1",
       config_with([](Config& c) { c.routing.confidence_threshold = std::nextafter(1.0F, 2.0F); }),
       threshold},
      {"threshold negative", config_with([](Config& c) { c.routing.confidence_threshold = -0.1F; }),
       threshold},
      {"threshold not a number",
       config_with([nan](Config& c) { c.routing.confidence_threshold = nan; }), threshold},
      {"threshold infinite",
       config_with([inf](Config& c) { c.routing.confidence_threshold = inf; }), threshold},
      {"max dimension 0", config_with([](Config& c) { c.image_pipeline.max_dimension = 0; }),
       dimension},
      {"max dimension 1", config_with([](Config& c) { c.image_pipeline.max_dimension = 1; }), ""},
      {"jpeg quality 0", config_with([](Config& c) { c.image_pipeline.jpeg_quality = 0; }),
       quality},
      {"jpeg quality 1", config_with([](Config& c) { c.image_pipeline.jpeg_quality = 1; }), ""},
      {"jpeg quality 100", config_with([](Config& c) { c.image_pipeline.jpeg_quality = 100; }), ""},
      {"jpeg quality 101", config_with([](Config& c) { c.image_pipeline.jpeg_quality = 101; }),
       quality},
      {"jpeg quality 255", config_with([](Config& c) { c.image_pipeline.jpeg_quality = 255; }),
       quality},
      {"threshold before dimension and quality", config_with([nan](Config& c) {
         // NaN compares false with both bounds, yet it is still rejected. With all three fields
         // wrong, the threshold message wins as the earliest check.
         c.routing.confidence_threshold = nan;
         c.image_pipeline.max_dimension = 0;
         c.image_pipeline.jpeg_quality = 0;
       }),
       threshold},
      {"dimension before quality", config_with([](Config& c) {
         // With the threshold valid, dimension is reported before quality.
         c.image_pipeline.max_dimension = 0;
         c.image_pipeline.jpeg_quality = 0;
       }),
       dimension},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto valid = Config::validate(c.config);
    if (c.failure.empty()) {
      // The streamed message is evaluated only when the expectation fails, so valid.error() is
      // reached only when there is an error to read.
      EXPECT_TRUE(valid.has_value()) << valid.error().display();
    } else {
      // ASSERT stops the whole test, not just this case, so an unexpected pass leaves the
      // remaining cases unchecked.
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().kind(), ConfigError::Kind::Validation);
      // text() holds the bare message, without the "Invalid configuration: " prefix that display()
      // adds.
      EXPECT_EQ(*valid.error().text(), c.failure);
    }
  }
}

}  // namespace
}  // namespace quellmar::config
