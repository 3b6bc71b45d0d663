// The keys of every configuration record, with their kinds and fields, as
// both YAML readings use them: the key matchers, the expected parts of the
// reading errors, and where each value goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace quellmar::config::detail {

// The value kinds of the configuration keys.
enum class FieldKind : std::uint8_t {
  Text,          // an owned string
  Flag,          // a boolean
  U8,            // unsigned 8-bit integer
  U32,           // unsigned 32-bit integer
  U64,           // unsigned 64-bit integer: seconds or minutes
  Usize,         // unsigned 64-bit size: files, lines, hunks, tokens, bytes
  F32,           // single-precision float
  TextList,      // a list of strings
  OptionalText,  // no value, or a string
};

// What the reading errors say a kind expects ("expected u8").
[[nodiscard]] constexpr std::string_view expected_part(FieldKind kind) noexcept {
  switch (kind) {
    case FieldKind::Text:
    case FieldKind::OptionalText:
      return "a string";
    case FieldKind::Flag:
      return "a boolean";
    case FieldKind::U8:
      return "u8";
    case FieldKind::U32:
      return "u32";
    case FieldKind::U64:
      return "u64";
    case FieldKind::Usize:
      return "usize";
    case FieldKind::F32:
      return "f32";
    case FieldKind::TextList:
      return "a sequence";
  }
  return {};
}

// The largest value an unsigned kind holds.
[[nodiscard]] constexpr std::uint64_t unsigned_maximum(FieldKind kind) noexcept {
  switch (kind) {
    case FieldKind::U8:
      return UINT8_MAX;
    case FieldKind::U32:
      return UINT32_MAX;
    default:
      return UINT64_MAX;
  }
}

[[nodiscard]] constexpr bool is_unsigned(FieldKind kind) noexcept {
  return kind == FieldKind::U8 || kind == FieldKind::U32 || kind == FieldKind::U64 ||
         kind == FieldKind::Usize;
}

static_assert(std::is_same_v<std::size_t, std::uint64_t>,
              "sizes and 64-bit integers share one field type");

// A value read for a field, before it is stored.
using FieldValue = std::variant<std::string, bool, std::uint64_t, float, std::vector<std::string>,
                                std::optional<std::string>>;

template <typename Record>
struct Field {
  using Member =
      std::variant<std::string Record::*, bool Record::*, std::uint8_t Record::*,
                   std::uint32_t Record::*, std::uint64_t Record::*, float Record::*,
                   std::vector<std::string> Record::*, std::optional<std::string> Record::*>;

  std::string_view key;
  FieldKind kind;
  Member member;

  // Stores |value|, read for this field's kind (unsigned values already
  // checked against the kind's range).
  void store(Record& record, FieldValue&& value) const {
    std::visit(
        [&](auto pointer) {
          auto& field = record.*pointer;
          using Target = std::remove_reference_t<decltype(field)>;
          if constexpr (std::is_same_v<Target, std::uint8_t> ||
                        std::is_same_v<Target, std::uint32_t>) {
            field = static_cast<Target>(std::get<std::uint64_t>(value));
          } else {
            field = std::move(std::get<Target>(value));
          }
        },
        member);
  }
};

template <typename Record>
struct RecordSpec;

template <>
struct RecordSpec<ServerConfig> {
  static constexpr std::string_view phrase = "struct ServerConfig";
  static constexpr std::array<Field<ServerConfig>, 4> fields = {{
      {"bind", FieldKind::Text, &ServerConfig::bind},
      {"upstream-url", FieldKind::Text, &ServerConfig::upstream_url},
      {"upstream-timeout-secs", FieldKind::U64, &ServerConfig::upstream_timeout_secs},
      {"sanitize-tools", FieldKind::Flag, &ServerConfig::sanitize_tools},
  }};
};

template <>
struct RecordSpec<LlmConfig> {
  static constexpr std::string_view phrase = "struct LlmConfig";
  static constexpr std::array<Field<LlmConfig>, 8> fields = {{
      {"endpoint", FieldKind::Text, &LlmConfig::endpoint},
      {"model", FieldKind::Text, &LlmConfig::model},
      {"max-context", FieldKind::Usize, &LlmConfig::max_context},
      {"temperature", FieldKind::F32, &LlmConfig::temperature},
      {"top-p", FieldKind::F32, &LlmConfig::top_p},
      {"top-k", FieldKind::U32, &LlmConfig::top_k},
      {"repeat-penalty", FieldKind::F32, &LlmConfig::repeat_penalty},
      {"timeout-secs", FieldKind::U64, &LlmConfig::timeout_secs},
  }};
};

template <>
struct RecordSpec<RoutingConfig> {
  static constexpr std::string_view phrase = "struct RoutingConfig";
  static constexpr std::array<Field<RoutingConfig>, 4> fields = {{
      {"local-only-intents", FieldKind::TextList, &RoutingConfig::local_only_intents},
      {"remote-only-intents", FieldKind::TextList, &RoutingConfig::remote_only_intents},
      {"confidence-threshold", FieldKind::F32, &RoutingConfig::confidence_threshold},
      {"uncertain-fallback-to-remote", FieldKind::Flag,
       &RoutingConfig::uncertain_fallback_to_remote},
  }};
};

template <>
struct RecordSpec<TextCompressionConfig> {
  static constexpr std::string_view phrase = "struct TextCompressionConfig";
  static constexpr std::array<Field<TextCompressionConfig>, 5> fields = {{
      {"max-files-in-listing", FieldKind::Usize, &TextCompressionConfig::max_files_in_listing},
      {"max-lines-per-file", FieldKind::Usize, &TextCompressionConfig::max_lines_per_file},
      {"max-diff-hunks", FieldKind::Usize, &TextCompressionConfig::max_diff_hunks},
      {"include-file-sizes", FieldKind::Flag, &TextCompressionConfig::include_file_sizes},
      {"include-timestamps", FieldKind::Flag, &TextCompressionConfig::include_timestamps},
  }};
};

template <>
struct RecordSpec<ImagePipelineConfig> {
  static constexpr std::string_view phrase = "struct ImagePipelineConfig";
  static constexpr std::array<Field<ImagePipelineConfig>, 10> fields = {{
      {"enabled", FieldKind::Flag, &ImagePipelineConfig::enabled},
      {"max-dimension", FieldKind::U32, &ImagePipelineConfig::max_dimension},
      {"jpeg-quality", FieldKind::U8, &ImagePipelineConfig::jpeg_quality},
      {"strip-metadata", FieldKind::Flag, &ImagePipelineConfig::strip_metadata},
      {"ocr-engine", FieldKind::Text, &ImagePipelineConfig::ocr_engine},
      {"ocr-fallback-threshold", FieldKind::F32, &ImagePipelineConfig::ocr_fallback_threshold},
      {"vision-caption-max-tokens", FieldKind::U32,
       &ImagePipelineConfig::vision_caption_max_tokens},
      {"drop-decorative", FieldKind::Flag, &ImagePipelineConfig::drop_decorative},
      {"allowed-extensions", FieldKind::TextList, &ImagePipelineConfig::allowed_extensions},
      {"ignored-directories", FieldKind::TextList, &ImagePipelineConfig::ignored_directories},
  }};
};

template <>
struct RecordSpec<ToolExecutionConfig> {
  static constexpr std::string_view phrase = "struct ToolExecutionConfig";
  static constexpr std::array<Field<ToolExecutionConfig>, 5> fields = {{
      {"enabled", FieldKind::Flag, &ToolExecutionConfig::enabled},
      {"allowed-commands", FieldKind::TextList, &ToolExecutionConfig::allowed_commands},
      {"command-timeout-sec", FieldKind::U64, &ToolExecutionConfig::command_timeout_sec},
      {"max-output-bytes", FieldKind::Usize, &ToolExecutionConfig::max_output_bytes},
      {"require-confirmation-for", FieldKind::TextList,
       &ToolExecutionConfig::require_confirmation_for},
  }};
};

template <>
struct RecordSpec<CacheConfig> {
  static constexpr std::string_view phrase = "struct CacheConfig";
  static constexpr std::array<Field<CacheConfig>, 5> fields = {{
      {"enabled", FieldKind::Flag, &CacheConfig::enabled},
      {"ttl-minutes", FieldKind::U64, &CacheConfig::ttl_minutes},
      {"similarity-threshold", FieldKind::F32, &CacheConfig::similarity_threshold},
      {"image-hash-cache", FieldKind::Flag, &CacheConfig::image_hash_cache},
      {"cache-dir", FieldKind::Text, &CacheConfig::cache_dir},
  }};
};

template <>
struct RecordSpec<LoggingConfig> {
  static constexpr std::string_view phrase = "struct LoggingConfig";
  static constexpr std::array<Field<LoggingConfig>, 4> fields = {{
      {"level", FieldKind::Text, &LoggingConfig::level},
      {"format", FieldKind::Text, &LoggingConfig::format},
      {"file", FieldKind::OptionalText, &LoggingConfig::file},
      {"include-request-id", FieldKind::Flag, &LoggingConfig::include_request_id},
  }};
};

// The record's key matcher: the index of the field whose key is exactly
// |key|, letter case included; none for every other text.
template <typename Record>
[[nodiscard]] constexpr std::optional<std::size_t> match_key(std::string_view key) noexcept {
  const auto& fields = RecordSpec<Record>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) {
      return i;
    }
  }
  return std::nullopt;
}

template <typename Section>
struct SectionSpec {
  std::string_view key;
  Section Config::*member;
};

// The sections of Config, in declaration order.
inline constexpr auto CONFIG_SECTIONS = std::make_tuple(
    SectionSpec<ServerConfig>{"server", &Config::server},
    SectionSpec<LlmConfig>{"llm", &Config::llm},
    SectionSpec<RoutingConfig>{"routing", &Config::routing},
    SectionSpec<TextCompressionConfig>{"text-compression", &Config::text_compression},
    SectionSpec<ImagePipelineConfig>{"image-pipeline", &Config::image_pipeline},
    SectionSpec<ToolExecutionConfig>{"tool-execution", &Config::tool_execution},
    SectionSpec<CacheConfig>{"cache", &Config::cache},
    SectionSpec<LoggingConfig>{"logging", &Config::logging});
inline constexpr std::size_t CONFIG_SECTION_COUNT = std::tuple_size_v<decltype(CONFIG_SECTIONS)>;
inline constexpr std::string_view CONFIG_PHRASE = "struct Config";
inline constexpr std::string_view KEY_PHRASE = "field identifier";

// The section keys, in declaration order.
inline constexpr auto SECTION_KEYS = std::apply(
    [](const auto&... section) {
      return std::array<std::string_view, sizeof...(section)>{section.key...};
    },
    CONFIG_SECTIONS);

// Config's key matcher: the index of the section named exactly |key|.
[[nodiscard]] constexpr std::optional<std::size_t> match_section_key(
    std::string_view key) noexcept {
  for (std::size_t i = 0; i < SECTION_KEYS.size(); ++i) {
    if (SECTION_KEYS[i] == key) {
      return i;
    }
  }
  return std::nullopt;
}

// Calls |visit| with the SectionSpec of section |index|.
template <typename Visit>
void visit_section(std::size_t index, Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (visit(std::get<I>(CONFIG_SECTIONS)), 0) : 0), ...);
  }
  (std::make_index_sequence<CONFIG_SECTION_COUNT>{});
}

// The phrase of a record's type errors ("struct Config", "struct LlmConfig").
template <typename Record>
[[nodiscard]] constexpr std::string_view phrase_of() noexcept {
  if constexpr (std::is_same_v<Record, Config>) {
    return CONFIG_PHRASE;
  } else {
    return RecordSpec<Record>::phrase;
  }
}

// The key matcher of any record, Config included.
template <typename Record>
[[nodiscard]] constexpr std::optional<std::size_t> match_record_key(std::string_view key) noexcept {
  if constexpr (std::is_same_v<Record, Config>) {
    return match_section_key(key);
  } else {
    return match_key<Record>(key);
  }
}

// The key of field |index| of any record, as its errors name it.
template <typename Record>
[[nodiscard]] constexpr std::string_view key_of(std::size_t index) noexcept {
  if constexpr (std::is_same_v<Record, Config>) {
    return SECTION_KEYS[index];
  } else {
    return RecordSpec<Record>::fields[index].key;
  }
}

// Calls |read| with section |index| of |config|, reset to its field defaults
// first: a section the document writes starts from them.
template <typename Read>
void read_present_section(Config& config, std::size_t index, Read&& read) {
  visit_section(index, [&](const auto& section) {
    auto& target = config.*section.member;
    target = std::remove_reference_t<decltype(target)>::field_defaults();
    read(target);
  });
}

}  // namespace quellmar::config::detail
