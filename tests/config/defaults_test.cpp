/*
 * Pins the default value of every configuration record and how its two kinds of defaults relate.
 * Each record offers field_defaults(), the values a section gets for the fields it leaves out, and
 * section_default(), the value used when the section is missing from the document. The tests check
 * that the two kinds differ only in the two routing intent lists and the tool confirmation list.
 * They also check that a default-constructed Config equals Config::section_defaults().
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmar::config {
namespace {

using Texts = std::vector<std::string>;

// Each field's value is spelled out literally, so that a change to any default fails here by name
// and does not only show up as a whole-record mismatch in the comparisons further down.
TEST(Defaults, FieldDefaultsOfEveryRecord) {
  const ServerConfig server = ServerConfig::field_defaults();
  EXPECT_EQ(server.bind, "127.0.0.1:8080");
  EXPECT_EQ(server.upstream_url, "https://api.openai.com");
  EXPECT_EQ(server.upstream_timeout_secs, 120U);
  EXPECT_FALSE(server.sanitize_tools);

  const LlmConfig llm = LlmConfig::field_defaults();
  EXPECT_EQ(llm.endpoint, "http://127.0.0.1:8081/v1/chat/completions");
  EXPECT_EQ(llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(llm.max_context, 8192U);
  EXPECT_EQ(llm.temperature, 0.1F);
  EXPECT_EQ(llm.top_p, 0.9F);
  EXPECT_EQ(llm.top_k, 40U);
  EXPECT_EQ(llm.repeat_penalty, 1.1F);
  EXPECT_EQ(llm.timeout_secs, 30U);

  const RoutingConfig routing = RoutingConfig::field_defaults();
  // Both intent lists are empty in the field defaults; only section_default() fills them, as the
  // third test shows.
  EXPECT_EQ(routing.local_only_intents, Texts{});
  EXPECT_EQ(routing.remote_only_intents, Texts{});
  EXPECT_EQ(routing.confidence_threshold, 0.8F);
  EXPECT_TRUE(routing.uncertain_fallback_to_remote);

  const TextCompressionConfig compression = TextCompressionConfig::field_defaults();
  EXPECT_EQ(compression.max_files_in_listing, 20U);
  EXPECT_EQ(compression.max_lines_per_file, 50U);
  EXPECT_EQ(compression.max_diff_hunks, 10U);
  EXPECT_TRUE(compression.include_file_sizes);
  EXPECT_FALSE(compression.include_timestamps);

  const ImagePipelineConfig image = ImagePipelineConfig::field_defaults();
  EXPECT_TRUE(image.enabled);
  EXPECT_EQ(image.max_dimension, 1024U);
  EXPECT_EQ(image.jpeg_quality, 75U);
  EXPECT_TRUE(image.strip_metadata);
  EXPECT_EQ(image.ocr_engine, "tesseract");
  EXPECT_EQ(image.ocr_fallback_threshold, 0.3F);
  EXPECT_EQ(image.vision_caption_max_tokens, 128U);
  EXPECT_TRUE(image.drop_decorative);
  EXPECT_EQ(image.allowed_extensions, (Texts{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(image.ignored_directories,
            (Texts{"assets", "icons", "images", "img", "static", "public"}));

  const ToolExecutionConfig tools = ToolExecutionConfig::field_defaults();
  EXPECT_TRUE(tools.enabled);
  EXPECT_EQ(tools.allowed_commands, (Texts{"ls", "find", "grep", "wc", "cat", "head", "tail", "git",
                                           "dotnet", "cargo", "npm"}));
  EXPECT_EQ(tools.command_timeout_sec, 30U);
  EXPECT_EQ(tools.max_output_bytes, 65536U);
  EXPECT_EQ(tools.require_confirmation_for, Texts{});

  const CacheConfig cache = CacheConfig::field_defaults();
  EXPECT_TRUE(cache.enabled);
  EXPECT_EQ(cache.ttl_minutes, 60U);
  EXPECT_EQ(cache.similarity_threshold, 0.92F);
  EXPECT_TRUE(cache.image_hash_cache);
  EXPECT_EQ(cache.cache_dir, ".cache/quellmar");

  const LoggingConfig logging = LoggingConfig::field_defaults();
  EXPECT_EQ(logging.level, "info");
  EXPECT_EQ(logging.format, "pretty");
  // No log file by default: the optional holds nothing at all, which is not the same as an empty
  // path.
  EXPECT_EQ(logging.file, std::nullopt);
  EXPECT_TRUE(logging.include_request_id);
}

// Each float default must equal its decimal literal narrowed from double to float. The
// SCOPED_TRACE names that decimal, so a failing case can be told apart from the other five.
TEST(Defaults, FloatDefaultsAreTheNearestSinglePrecisionValues) {
  struct Case {
    float value;
    double decimal;
  };
  // Default-constructed records supply these floats here, in place of field_defaults().
  const LlmConfig llm;
  const Case cases[] = {
      {llm.temperature, 0.1},
      {llm.top_p, 0.9},
      {llm.repeat_penalty, 1.1},
      {RoutingConfig().confidence_threshold, 0.8},
      {ImagePipelineConfig().ocr_fallback_threshold, 0.3},
      {CacheConfig().similarity_threshold, 0.92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal);
    EXPECT_EQ(c.value, static_cast<float>(c.decimal));
  }
}

// Clearing the lists that are meant to differ and then comparing whole records proves that no
// other field differs, without naming each field again.
TEST(Defaults, SectionDefaultsDifferInThreeListsOnly) {
  RoutingConfig routing = RoutingConfig::section_default();
  EXPECT_EQ(routing.local_only_intents, (Texts{"SHELL", "META"}));
  EXPECT_EQ(routing.remote_only_intents, (Texts{"ARCHITECTURE", "EXPLORATION"}));
  routing.local_only_intents.clear();
  routing.remote_only_intents.clear();
  EXPECT_EQ(routing, RoutingConfig::field_defaults());

  // For tool execution only the confirmation list differs: the section default requires
  // confirmation for rm, and the field default requires it for nothing.
  ToolExecutionConfig tools = ToolExecutionConfig::section_default();
  EXPECT_EQ(tools.require_confirmation_for, Texts{"rm"});
  tools.require_confirmation_for.clear();
  EXPECT_EQ(tools, ToolExecutionConfig::field_defaults());

  // The remaining six records have identical defaults of both kinds.
  EXPECT_EQ(ServerConfig::section_default(), ServerConfig::field_defaults());
  EXPECT_EQ(LlmConfig::section_default(), LlmConfig::field_defaults());
  EXPECT_EQ(TextCompressionConfig::section_default(), TextCompressionConfig::field_defaults());
  EXPECT_EQ(ImagePipelineConfig::section_default(), ImagePipelineConfig::field_defaults());
  EXPECT_EQ(CacheConfig::section_default(), CacheConfig::field_defaults());
  EXPECT_EQ(LoggingConfig::section_default(), LoggingConfig::field_defaults());
}

// The YAML tests use both Config() and Config::section_defaults() as the expected result for texts
// that set nothing, so the last check keeps the two interchangeable.
TEST(Defaults, ConfigHoldsEverySectionDefault) {
  const Config config = Config::section_defaults();
  EXPECT_EQ(config.routing, RoutingConfig::section_default());
  EXPECT_EQ(config.tool_execution, ToolExecutionConfig::section_default());
  EXPECT_EQ(config.server, ServerConfig::section_default());
  EXPECT_EQ(config, Config{});
}

}  // namespace
}  // namespace quellmar::config
