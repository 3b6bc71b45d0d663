// The pre-scan: libyaml's events, counted against the reader limits, with the
// first document's events kept for the readers.
#include "platform/yaml/events.hpp"

#include <yaml.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/yaml/byte_order_mark.hpp"

namespace quellmar::yaml {
namespace {

Error limit_exceeded(std::string_view what, std::optional<Mark> mark) {
  return Error(fmt::format("YAML limit exceeded: {}", what), mark);
}

Mark mark_of(const yaml_mark_t& mark) {
  return Mark{mark.line + 1, mark.column + 1};
}

// The position of byte |offset|, for the errors libyaml gives only an offset.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  // Only bytes before |offset| are counted, stopping at the end of the text. A line feed starts a
  // new line at column 1. Any other byte adds a column unless it is a UTF-8 continuation byte
  // (10xxxxxx), so a two-byte "é" counts as one column.
  Mark mark;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++mark.line;
      mark.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++mark.column;
    }
  }
  return mark;
}

Error syntax_error(const yaml_parser_t& parser, std::string_view text) {
  // A memory error carries no position, so the error has no mark.
  if (parser.error == YAML_MEMORY_ERROR) {
    return Error("out of memory while parsing YAML");
  }
  const std::string problem = parser.problem != nullptr ? parser.problem : "invalid YAML";
  // A reader error gives only a byte offset, and a byte value or -1. The offset is counted in
  // |text|, which is the text after the mark was removed and so is the text libyaml actually read.
  if (parser.error == YAML_READER_ERROR) {
    std::string reason = problem;
    if (parser.problem_value != -1) {
      // The value is masked to one byte so that it always prints as two hex digits.
      reason += fmt::format(" (byte 0x{:02X})", static_cast<unsigned>(parser.problem_value) & 0xFF);
    }
    return Error(std::move(reason), mark_at_offset(text, parser.problem_offset));
  }
  std::string reason = problem;
  // Where libyaml names a context, its start position is added to the reason, made 1-based in the
  // same way as mark_of.
  if (parser.context != nullptr) {
    reason += fmt::format(" {} started at line {} column {}", parser.context,
                          parser.context_mark.line + 1, parser.context_mark.column + 1);
  }
  return Error(std::move(reason), mark_of(parser.problem_mark));
}

// The parser is allocated with new, so its libyaml resources are released first and then its
// memory.
struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const {
    yaml_parser_delete(parser);
    delete parser;
  }
};

// The guard deletes each event at the end of its loop pass, including when parse returns early on
// an error or a limit.
struct EventGuard {
  yaml_event_t event{};
  ~EventGuard() { yaml_event_delete(&event); }
};

// A null pointer, meaning no anchor or tag, becomes an empty view.
std::string_view view(const yaml_char_t* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

}  // namespace

// Counts every event of the text against the limits and keeps the events of
// the first document.
class EventCollector {
 public:
  // The limits are held by reference and must outlive the collector; in parse, they are the
  // caller's argument.
  explicit EventCollector(const Limits& limits) : limits_(limits) {}

  // Every event of the stream counts toward the limits, whichever document it is in, so a long
  // stream is cut off even though only its first document is kept.
  std::expected<void, Error> add(const yaml_event_t& event) {
    const Mark mark = mark_of(event.start_mark);
    if (++events_ > limits_.max_events) {
      return std::unexpected(
          limit_exceeded(fmt::format("more than {} parse events", limits_.max_events), mark));
    }
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // The start of the second document is recorded, so that a reader can point there with
        // more_than_one_document.
        if (++documents_ > limits_.max_documents) {
          return std::unexpected(
              limit_exceeded(fmt::format("more than {} documents", limits_.max_documents), mark));
        }
        if (documents_ == 2) {
          document_.second_document_ = mark;
        }
        return {};
      case YAML_DOCUMENT_END_EVENT:
        return end_document(mark);
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        if (auto counted = count_node(view(scalar.anchor), view(scalar.tag), mark); !counted) {
          return counted;
        }
        // Scalar bytes are summed over all documents, including those that are not kept.
        scalar_bytes_ += scalar.length;
        if (scalar_bytes_ > limits_.max_scalar_bytes) {
          return std::unexpected(too_many_scalar_bytes(limits_.max_scalar_bytes, mark));
        }
        // keep() appends the event and its tag. The value is stored right after, and both are
        // addressed through pending_.back().
        if (in_first_document()) {
          const std::uint32_t index = keep(EventType::Scalar, mark, view(scalar.tag));
          pending_.back().value =
              store({reinterpret_cast<const char*>(scalar.value), scalar.length});
          pending_.back().style = style_of(scalar.style);
          // A scalar is complete as soon as its event arrives, so its anchor is registered at
          // once. A later node with the same anchor name replaces the entry, so an alias names the
          // most recent definition.
          if (scalar.anchor != nullptr) {
            anchors_[std::string(view(scalar.anchor))] = index;
          }
        }
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = event.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* anchor =
            mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
        const yaml_char_t* tag =
            mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag;
        if (auto counted = count_node(view(anchor), view(tag), mark); !counted) {
          return counted;
        }
        // Depth is counted across all documents, matched by the decrement at each end event.
        if (++depth_ > limits_.max_depth) {
          return std::unexpected(limit_exceeded(
              fmt::format("nesting deeper than {} levels", limits_.max_depth), mark));
        }
        if (in_first_document()) {
          const std::uint32_t index =
              keep(mapping ? EventType::MappingStart : EventType::SequenceStart, mark, view(tag));
          // A collection's anchor waits on open_ until the collection's end event.
          open_.push_back(OpenNode{index, std::string(view(anchor))});
        }
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The decrement happens in every document, to mirror the increment made for every start.
        --depth_;
        if (in_first_document()) {
          const bool mapping = event.type == YAML_MAPPING_END_EVENT;
          const std::uint32_t index =
              keep(mapping ? EventType::MappingEnd : EventType::SequenceEnd, mark, {});
          // The start that this event closes was pushed while the same document was being read,
          // and it is the last entry on open_.
          OpenNode node = std::move(open_.back());
          open_.pop_back();
          // The start event's |end| is set to its closing event's index, so a reader can skip a
          // whole collection. A scalar or alias keeps its own index, as set by keep().
          pending_[node.start].end = index;
          // An anchor names its node once the node is complete, so an alias
          // inside the node it names is undefined and no cycle can form.
          if (!node.anchor.empty()) {
            anchors_[std::move(node.anchor)] = node.start;
          }
        }
        return {};
      }
      case YAML_ALIAS_EVENT: {
        // Aliases are counted over the whole stream, against max_aliases here and against the
        // anchor ratio in end_document.
        if (++aliases_ > limits_.max_aliases) {
          return std::unexpected(
              limit_exceeded(fmt::format("more than {} aliases", limits_.max_aliases), mark));
        }
        if (in_first_document()) {
          const std::string_view name = view(event.data.alias.anchor);
          keep(EventType::Alias, mark, {});
          pending_.back().value = store(name);
          // An anchor that is not yet complete, or never defined, is not found here, and the alias
          // keeps Event::NO_TARGET.
          if (const auto found = anchors_.find(name); found != anchors_.end()) {
            pending_.back().target = found->second;
          }
        }
        return {};
      }
      default:
        return {};
    }
  }

  // Spans become string_views only now, once the document's text has stopped growing. Views taken
  // earlier would dangle after a reallocation.
  Document finish() && {
    document_.events_.reserve(pending_.size());
    const char* text = document_.text_.data();
    const auto at = [&](const Span& span) {
      // A zero-length span gives a default view rather than a pointer into the text, so an empty
      // store is never indexed.
      return span.length == 0 ? std::string_view()
                              : std::string_view(text + span.offset, span.length);
    };
    for (const PendingEvent& pending : pending_) {
      Event event{pending.type,    pending.style, pending.mark,  at(pending.value),
                  at(pending.tag), pending.end,   pending.target};
      document_.events_.push_back(event);
    }
    // The replay budget grows with the number of kept events: 100 replays per event over 50 events
    // allows 5000 replays.
    document_.replay_limit_ =
        static_cast<std::uint64_t>(limits_.replays_per_event) * document_.events_.size();
    // The node count covers every document of the stream, not only the kept one.
    document_.nodes_ = nodes_;
    document_.limits_ = limits_;
    return std::move(document_);
  }

 private:
  // Spans are offsets into document_.text_ rather than pointers, since that store reallocates as
  // it grows.
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct PendingEvent {
    EventType type;
    ScalarStyle style;
    Mark mark;
    Span value;
    Span tag;
    // |end| is the index of a collection's closing event, and otherwise the event's own index.
    // |target| is the index of the node an alias names.
    std::uint32_t end;
    std::uint32_t target;
  };
  struct OpenNode {
    std::uint32_t start;
    std::string anchor;
  };

  static ScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::SingleQuoted;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return ScalarStyle::DoubleQuoted;
      case YAML_LITERAL_SCALAR_STYLE:
        return ScalarStyle::Literal;
      case YAML_FOLDED_SCALAR_STYLE:
        return ScalarStyle::Folded;
      default:
        return ScalarStyle::Plain;
    }
  }

  // This is true from the first document's start until the second document's start.
  bool in_first_document() const noexcept { return documents_ == 1; }

  // Called for scalars and collection starts only; an alias is not counted as a node.
  std::expected<void, Error> count_node(std::string_view anchor, std::string_view tag, Mark mark) {
    if (++nodes_ > limits_.max_nodes) {
      return std::unexpected(too_many_nodes(limits_.max_nodes, mark));
    }
    tag_bytes_ += tag.size();
    if (tag_bytes_ > limits_.max_tag_bytes) {
      return std::unexpected(
          limit_exceeded(fmt::format("more than {} bytes of tags", limits_.max_tag_bytes), mark));
    }
    // emplace succeeds only for a new name, so an anchor name used again does not count toward
    // max_anchors a second time.
    if (!anchor.empty() && anchor_names_.emplace(anchor).second &&
        anchor_names_.size() > limits_.max_anchors) {
      return std::unexpected(
          limit_exceeded(fmt::format("more than {} distinct anchors", limits_.max_anchors), mark));
    }
    return {};
  }

  // The check runs at each document end, with totals for the stream so far. Below
  // alias_ratio_threshold, any number of aliases passes. At or above it, with 2 distinct anchors
  // and at most 5 aliases per anchor, 11 aliases fail, and so does any count with no anchors at
  // all.
  std::expected<void, Error> end_document(Mark mark) {
    const std::size_t anchors = anchor_names_.size();
    if (aliases_ >= limits_.alias_ratio_threshold &&
        (anchors == 0 || aliases_ > anchors * limits_.max_aliases_per_anchor)) {
      return std::unexpected(
          limit_exceeded(fmt::format("{} aliases for {} anchors, more than {} per anchor", aliases_,
                                     anchors, limits_.max_aliases_per_anchor),
                         mark));
    }
    return {};
  }

  // The text is appended to the document's single byte store, and its place there is returned.
  Span store(std::string_view text) {
    const Span span{static_cast<std::uint32_t>(document_.text_.size()),
                    static_cast<std::uint32_t>(text.size())};
    document_.text_.insert(document_.text_.end(), text.begin(), text.end());
    return span;
  }

  // Each kept event starts as plain, with no value, |end| equal to its own index, and no target.
  // The caller fills in whatever its event type needs.
  std::uint32_t keep(EventType type, Mark mark, std::string_view tag) {
    const auto index = static_cast<std::uint32_t>(pending_.size());
    pending_.push_back(
        PendingEvent{type, ScalarStyle::Plain, mark, {}, store(tag), index, Event::NO_TARGET});
    return index;
  }

  const Limits& limits_;
  Document document_;
  std::vector<PendingEvent> pending_;
  std::vector<OpenNode> open_;
  // Ordered rather than hashed, so that no choice of anchor names can make
  // their lookups quadratic.
  std::map<std::string, std::uint32_t, std::less<>> anchors_;
  std::set<std::string, std::less<>> anchor_names_;
  std::size_t events_ = 0;
  std::size_t documents_ = 0;
  std::size_t nodes_ = 0;
  std::size_t aliases_ = 0;
  std::size_t depth_ = 0;
  std::size_t scalar_bytes_ = 0;
  std::size_t tag_bytes_ = 0;
};

// The whole stream is parsed even though only its first document is kept, so later documents are
// still checked for syntax and counted against the limits.
std::expected<Document, Error> parse(std::string_view text, const Limits& limits) {
  // libyaml skips a mark only while it detects the encoding, which is forced
  // here; left in, the mark would be read at column 0 of the first line and
  // push the line's marks one column on, so that a "---" or a directive there
  // would no longer be one.
  text = without_byte_order_mark(text);
  // The parser is value-initialized before yaml_parser_initialize fills it in.
  const std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
  // Initialization fails only by returning zero, and that is reported as running out of memory.
  if (yaml_parser_initialize(parser.get()) == 0) {
    return std::unexpected(Error("out of memory while parsing YAML"));
  }
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);

  EventCollector collector(limits);
  for (;;) {
    EventGuard guard;
    // On a syntax error, parsing stops and the guard deletes the event.
    if (yaml_parser_parse(parser.get(), &guard.event) == 0) {
      return std::unexpected(syntax_error(*parser, text));
    }
    if (auto added = collector.add(guard.event); !added) {
      return std::unexpected(std::move(added).error());
    }
    // The stream end event is counted by add() like any other event before the loop ends.
    if (guard.event.type == YAML_STREAM_END_EVENT) {
      break;
    }
  }
  // finish() is rvalue-qualified and moves the document out of the collector.
  return std::move(collector).finish();
}

// Keys are compared by tag and value together, so the same text under another tag is a different
// key. A repeated key yields the mark of its first occurrence, and a new one yields nothing.
std::optional<Mark> KeyTexts::remember(const Event& key) {
  const auto [first, inserted] = seen_.emplace(std::pair(key.tag, key.value), key.mark);
  if (inserted) {
    return std::nullopt;
  }
  return first->second;
}

Error more_than_one_document(Mark second) {
  return Error("the configuration must be a single YAML document, but a second one starts here",
               second);
}

// The alias event's value is the anchor name that add() stored for it.
Error undefined_alias(const Event& alias) {
  return Error(
      fmt::format("unknown anchor: the alias *{} names no node defined before it", alias.value),
      alias.mark);
}

Error reading_too_deep(const Event& event, std::size_t limit) {
  return Error(
      fmt::format("recursion limit exceeded: more than {} nested mappings and sequences", limit),
      event.mark);
}

Error too_many_nodes(std::size_t limit, Mark mark) {
  return limit_exceeded(fmt::format("more than {} nodes", limit), mark);
}

Error too_many_scalar_bytes(std::size_t limit, std::optional<Mark> mark) {
  return limit_exceeded(fmt::format("more than {} bytes of scalar values", limit), mark);
}

Error too_many_replays(const Event& alias, std::uint64_t limit) {
  return limit_exceeded(fmt::format("more than {} alias replays", limit), alias.mark);
}

// The error is placed at the repeated key, and its text names the first key's position.
Error duplicate_entry(std::string_view key, Mark first, Mark repeated) {
  return Error(fmt::format("duplicate entry with key {} (first at line {} column {})", key,
                           first.line, first.column),
               repeated);
}

}  // namespace quellmar::yaml
