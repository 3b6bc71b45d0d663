// The configuration record: every setting that the system takes from its YAML
// configuration file, in eight sections. Every key has a default, so any
// subset of the keys, down to an empty document, gives a complete Config.
//
// Two defaults exist for each section: the field defaults, which fill the keys
// a present section leaves out (a default-constructed record), and the section
// default, which stands for a section the document leaves out. They are the
// same except for three lists (routing's two intent lists and
// tool-execution's require-confirmation-for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/config_error.hpp"
#include "platform/yaml/error.hpp"
#include "platform/yaml/limits.hpp"

namespace quellmar::yaml {
class Node;
}  // namespace quellmar::yaml

namespace quellmar::config {

// Section `server`.
struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  // The base URL of the remote service; "/v1/chat/completions" is appended to it.
  std::string upstream_url = "https://api.openai.com";
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;

  [[nodiscard]] static ServerConfig field_defaults() { return {}; }
  [[nodiscard]] static ServerConfig section_default() { return {}; }
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Section `llm`: the local classification model.
struct LlmConfig {
  std::string endpoint = "http://127.0.0.1:8081/v1/chat/completions";
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::size_t max_context = 8192;
  float temperature = 0.1F;
  float top_p = 0.9F;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1F;
  std::uint64_t timeout_secs = 30;

  [[nodiscard]] static LlmConfig field_defaults() { return {}; }
  [[nodiscard]] static LlmConfig section_default() { return {}; }
  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

// Section `routing`. The intent lists hold intent names, compared without
// regard to ASCII case by the routing rules.
struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  float confidence_threshold = 0.8F;
  bool uncertain_fallback_to_remote = true;

  [[nodiscard]] static RoutingConfig field_defaults() { return {}; }
  // Unlike the field defaults, the section default routes SHELL and META
  // locally and ARCHITECTURE and EXPLORATION remotely.
  [[nodiscard]] static RoutingConfig section_default() {
    RoutingConfig routing;
    routing.local_only_intents = {"SHELL", "META"};
    routing.remote_only_intents = {"ARCHITECTURE", "EXPLORATION"};
    return routing;
  }
  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

// Section `text-compression`.
struct TextCompressionConfig {
  std::size_t max_files_in_listing = 20;
  std::size_t max_lines_per_file = 50;
  std::size_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  [[nodiscard]] static TextCompressionConfig field_defaults() { return {}; }
  [[nodiscard]] static TextCompressionConfig section_default() { return {}; }
  friend bool operator==(const TextCompressionConfig&, const TextCompressionConfig&) = default;
};

// Section `image-pipeline`.
struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3F;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::vector<std::string> ignored_directories = {"assets", "icons",  "images",
                                                  "img",    "static", "public"};

  [[nodiscard]] static ImagePipelineConfig field_defaults() { return {}; }
  [[nodiscard]] static ImagePipelineConfig section_default() { return {}; }
  friend bool operator==(const ImagePipelineConfig&, const ImagePipelineConfig&) = default;
};

// Section `tool-execution`.
struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = {"ls",   "find", "grep",   "wc",    "cat", "head",
                                               "tail", "git",  "dotnet", "cargo", "npm"};
  // The key is `command-timeout-sec`, without the trailing "s" of the others.
  std::uint64_t command_timeout_sec = 30;
  std::size_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for;

  [[nodiscard]] static ToolExecutionConfig field_defaults() { return {}; }
  // Unlike the field defaults, the section default asks confirmation for rm.
  [[nodiscard]] static ToolExecutionConfig section_default() {
    ToolExecutionConfig tool_execution;
    tool_execution.require_confirmation_for = {"rm"};
    return tool_execution;
  }
  friend bool operator==(const ToolExecutionConfig&, const ToolExecutionConfig&) = default;
};

// Section `cache`.
struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92F;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/quellmar";

  [[nodiscard]] static CacheConfig field_defaults() { return {}; }
  [[nodiscard]] static CacheConfig section_default() { return {}; }
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

// Section `logging`.
struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  // The log file; none means no file output.
  std::optional<std::string> file;
  bool include_request_id = true;

  [[nodiscard]] static LoggingConfig field_defaults() { return {}; }
  [[nodiscard]] static LoggingConfig section_default() { return {}; }
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// The whole configuration. Read once at start-up, then only copied and read.
// A default-constructed Config holds every section default: it is what an
// empty document gives.
struct Config {
  ServerConfig server = ServerConfig::section_default();
  LlmConfig llm = LlmConfig::section_default();
  RoutingConfig routing = RoutingConfig::section_default();
  TextCompressionConfig text_compression = TextCompressionConfig::section_default();
  ImagePipelineConfig image_pipeline = ImagePipelineConfig::section_default();
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache = CacheConfig::section_default();
  LoggingConfig logging = LoggingConfig::section_default();

  // Every section at its section default.
  [[nodiscard]] static Config section_defaults() { return {}; }

  // Looks the configuration file up: |path| as given, then
  // "config/default.yaml", then "config.yaml" in the per-user configuration
  // directory; the first present place is read with from_file. Errors:
  // FileRead, Parse, Validation from that place; NotFound when no place is
  // present.
  [[nodiscard]] static std::expected<Config, ConfigError> load(const std::filesystem::path& path);

  // Reads, parses and validates one file. Errors: FileRead (cannot be opened
  // or read, a directory, not UTF-8), Parse, Validation.
  [[nodiscard]] static std::expected<Config, ConfigError> from_file(
      const std::filesystem::path& path);

  // Turns the text of a configuration file into a Config: the direct reading
  // over the parse events, and when it fails, the fallback reading over the
  // value tree with merge keys, whose outcome is returned.
  [[nodiscard]] static std::expected<Config, yaml::Error> from_yaml(std::string_view text);

  // Reads a value tree, its merge keys applied, into a Config: tags
  // stripped, a null read as an empty mapping, every scalar taken by the kind
  // the tree gave it; the texts taken count against the limit on scalar
  // bytes of |limits|. Errors carry no position.
  [[nodiscard]] static std::expected<Config, yaml::Error> from_value(
      const std::shared_ptr<const yaml::Node>& root, const yaml::Limits& limits = {});

  // The five checks, in order; the first that fails gives a Validation error.
  [[nodiscard]] static std::expected<void, ConfigError> validate(const Config& config);

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace quellmar::config
