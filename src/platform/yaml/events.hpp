// The parse events of a YAML text, checked against the reader limits.
//
// parse() runs libyaml's event parser over the whole text once: it enforces
// every limit of Limits that applies to the text (the pre-scan), fails on any
// syntax error, and keeps the events of the first document so that readers
// can walk them in order, skip a node in one step and replay the node an alias
// names.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/yaml/error.hpp"
#include "platform/yaml/limits.hpp"
#include "platform/yaml/mark.hpp"

namespace quellmar::yaml {

enum class EventType : std::uint8_t {
  MappingStart,
  MappingEnd,
  SequenceStart,
  SequenceEnd,
  Scalar,
  Alias,
};

enum class ScalarStyle : std::uint8_t {
  Plain,
  SingleQuoted,
  DoubleQuoted,
  Literal,
  Folded,
};

// The tags of the YAML core schema, as libyaml resolves "!!bool" and friends.
inline constexpr std::string_view TAG_NULL = "tag:yaml.org,2002:null";
inline constexpr std::string_view TAG_BOOL = "tag:yaml.org,2002:bool";
inline constexpr std::string_view TAG_INT = "tag:yaml.org,2002:int";
inline constexpr std::string_view TAG_FLOAT = "tag:yaml.org,2002:float";
inline constexpr std::string_view TAG_STR = "tag:yaml.org,2002:str";
inline constexpr std::string_view TAG_SEQ = "tag:yaml.org,2002:seq";
inline constexpr std::string_view TAG_MAP = "tag:yaml.org,2002:map";

// One event of the first document. The views point into the Document that
// holds the event and live as long as it.
struct Event {
  static constexpr std::uint32_t NO_TARGET = UINT32_MAX;

  EventType type;
  ScalarStyle style = ScalarStyle::Plain;  // scalars only
  Mark mark;                               // where the event starts
  // A scalar's value text; an alias's anchor name.
  std::string_view value;
  // The resolved tag of a scalar, mapping or sequence; empty when it has none.
  std::string_view tag;
  // Mapping and sequence starts: index of the matching end. Others: their own index.
  std::uint32_t end = 0;
  // Aliases: index of the first event of the node its anchor names, when that
  // node was complete before the alias; NO_TARGET otherwise.
  std::uint32_t target = NO_TARGET;

  [[nodiscard]] bool has_tag() const noexcept { return !tag.empty(); }
};

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  // The node events of the first document, without the document's start and
  // end; empty when the text holds no document (empty, or comments only).
  [[nodiscard]] std::span<const Event> events() const noexcept { return events_; }
  // Whether the text holds a document at all.
  [[nodiscard]] bool has_document() const noexcept { return !events_.empty(); }
  // Where a second document starts, when the text holds one.
  [[nodiscard]] std::optional<Mark> second_document() const noexcept { return second_document_; }
  // Alias replays allowed while reading the first document.
  [[nodiscard]] std::uint64_t replay_limit() const noexcept { return replay_limit_; }
  // Nodes of the whole text, as the pre-scan counted them against
  // Limits::max_nodes.
  [[nodiscard]] std::size_t nodes() const noexcept { return nodes_; }
  [[nodiscard]] const Limits& limits() const noexcept { return limits_; }

 private:
  friend class EventCollector;

  std::vector<Event> events_;
  // Scalar values, anchor names and tags of the first document; the events'
  // views point into it once parsing is done (a vector keeps its buffer when
  // moved, where a short string would not).
  std::vector<char> text_;
  std::optional<Mark> second_document_;
  std::uint64_t replay_limit_ = 0;
  std::size_t nodes_ = 0;
  Limits limits_;
};

// The scalar keys met in one mapping, by tag and text (whatever the style),
// each with where it first stood. Ordered rather than hashed, so that no
// choice of key texts can make the lookups of one mapping quadratic.
class KeyTexts {
 public:
  // Remembers |key|; when a key of the same tag and text was met before,
  // returns where that one stood instead.
  [[nodiscard]] std::optional<Mark> remember(const Event& key);

 private:
  std::map<std::pair<std::string_view, std::string_view>, Mark> seen_;
};

// Parses |text| (UTF-8), a leading byte order mark left out. Errors: a syntax
// error (with its position), a breach of a limit (at the event that breached
// it), out of memory.
[[nodiscard]] std::expected<Document, Error> parse(std::string_view text,
                                                   const Limits& limits = {});

// The error of a text that holds more than one document.
[[nodiscard]] Error more_than_one_document(Mark second);
// The error of an alias whose anchor names no node completed before it.
[[nodiscard]] Error undefined_alias(const Event& alias);
// The error of a reader descending deeper than Limits::max_reading_depth.
[[nodiscard]] Error reading_too_deep(const Event& event, std::size_t limit);
// The error of a text, or a value tree, of more than Limits::max_nodes nodes;
// |mark| is where the node that breached the limit stands.
[[nodiscard]] Error too_many_nodes(std::size_t limit, Mark mark);
// The error of more than Limits::max_scalar_bytes bytes of scalar values, in
// the text or taken from it by a reader; |mark| is where the value that
// breached the limit stands, when known.
[[nodiscard]] Error too_many_scalar_bytes(std::size_t limit, std::optional<Mark> mark);
// The error of an alias read once too often.
[[nodiscard]] Error too_many_replays(const Event& alias, std::uint64_t limit);
// The error of a key repeated in one mapping; |key| is its description.
[[nodiscard]] Error duplicate_entry(std::string_view key, Mark first, Mark repeated);

}  // namespace quellmar::yaml
