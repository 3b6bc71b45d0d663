// The direct reading: the first document's parse events straight into the
// records, without a value tree. Aliases are replayed from the events they
// name; values under keys no record defines are stepped over unexamined.
#include <bitset>

#include "config/detail/fields.hpp"
#include "config/detail/reading_errors.hpp"
#include "config/detail/readings.hpp"
#include "platform/text/debug_quote.hpp"
#include "platform/yaml/scalar.hpp"
#include "platform/yaml/value.hpp"

namespace quellmar::config::detail {
namespace {

using yaml::Event;
using yaml::EventType;
using yaml::ScalarStyle;

bool is_any_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (yaml::ascii_iequals(text, word)) {
      return true;
    }
  }
  return false;
}

bool is_empty_plain(const Event& event) {
  return event.type == EventType::Scalar && event.style == ScalarStyle::Plain &&
         event.value.empty();
}

// A scalar that a flag, integer or float field takes: one carrying that
// kind's tag, in any style, or a plain one untagged or with a local tag.
bool is_admitted(const Event& scalar, std::string_view kind_tag) {
  if (scalar.tag == kind_tag) {
    return true;
  }
  return scalar.style == ScalarStyle::Plain && (!scalar.has_tag() || scalar.tag.starts_with('!'));
}

// How the reader names a node it did not expect.
std::string describe(const Event& event) {
  switch (event.type) {
    case EventType::MappingStart:
      return "map";
    case EventType::SequenceStart:
      return "sequence";
    default:
      return yaml::describe(*yaml::scalar_node(event));
  }
}

class DirectReader {
 public:
  explicit DirectReader(const yaml::Document& document)
      : document_(document), events_(document.events()) {}

  std::expected<Config, yaml::Error> read() {
    Config config = Config::section_defaults();
    if (document_.has_document()) {
      auto read = read_record_node<Config>(0, 0, config);
      if (!read) {
        return std::unexpected(std::move(read).error());
      }
    }
    if (const auto second = document_.second_document()) {
      return std::unexpected(yaml::more_than_one_document(*second));
    }
    return config;
  }

 private:
  template <typename T>
  using Result = std::expected<T, yaml::Error>;

  // The event of the node at |index|: an alias is replaced by the node it
  // names, counting one replay.
  Result<std::uint32_t> resolve(std::uint32_t index) {
    const Event& event = events_[index];
    if (event.type != EventType::Alias) {
      return index;
    }
    if (event.target == Event::NO_TARGET) {
      return std::unexpected(yaml::undefined_alias(event));
    }
    if (++replays_ > document_.replay_limit()) {
      return std::unexpected(yaml::too_many_replays(event, document_.replay_limit()));
    }
    return event.target;
  }

  // Entering a mapping or sequence at |depth| open ones.
  Result<void> enter(const Event& event, std::size_t depth) const {
    if (depth + 1 > document_.limits().max_reading_depth) {
      return std::unexpected(yaml::reading_too_deep(event, document_.limits().max_reading_depth));
    }
    return {};
  }

  // A record node: a mapping, or an empty plain scalar for the record's
  // defaults (already in |record|).
  template <typename Record>
  Result<void> read_record_node(std::uint32_t index, std::size_t depth, Record& record) {
    const Event& at = events_[index];
    auto resolved = resolve(index);
    if (!resolved) {
      return std::unexpected(std::move(resolved).error());
    }
    const Event& event = events_[*resolved];
    if (event.type == EventType::MappingStart) {
      if (auto entered = enter(event, depth); !entered) {
        return entered;
      }
      return read_mapping(*resolved, depth + 1, record);
    }
    if (is_empty_plain(event)) {
      return {};
    }
    return std::unexpected(invalid_type(describe(event), phrase_of<Record>(), at.mark));
  }

  // The mapping starting at |start| into |record|, whose fields hold their
  // defaults until a key writes them.
  template <typename Record>
  Result<void> read_mapping(std::uint32_t start, std::size_t depth, Record& record) {
    yaml::KeyTexts seen;
    std::bitset<16> set;
    std::uint32_t index = start + 1;
    while (events_[index].type != EventType::MappingEnd) {
      const Event& key_event = events_[index];
      auto key = read_key(index, seen);
      if (!key) {
        return std::unexpected(std::move(key).error());
      }
      const std::uint32_t value = key_event.end + 1;
      if (const auto field = match_record_key<Record>(*key)) {
        if (set.test(*field)) {
          return std::unexpected(duplicate_field(key_of<Record>(*field), key_event.mark));
        }
        set.set(*field);
        if (auto read = read_field(value, depth, *field, record); !read) {
          return read;
        }
      }
      index = events_[value].end + 1;
    }
    return {};
  }

  // A key's text. A scalar key must not repeat the tag and text of one seen
  // in this mapping, whatever its style; an alias key is matched by the
  // scalar it names but not remembered. A tagged key of the same text as
  // another passes here, and sets its field twice if it names one.
  Result<std::string_view> read_key(std::uint32_t index, yaml::KeyTexts& seen) {
    const Event& event = events_[index];
    if (event.type == EventType::Scalar) {
      if (const auto first = seen.remember(event)) {
        return std::unexpected(yaml::duplicate_entry(debug_quote(event.value), *first, event.mark));
      }
      return event.value;
    }
    auto resolved = resolve(index);
    if (!resolved) {
      return std::unexpected(std::move(resolved).error());
    }
    const Event& named = events_[*resolved];
    if (named.type == EventType::Scalar) {
      return named.value;
    }
    return std::unexpected(invalid_type(describe(named), KEY_PHRASE, event.mark));
  }

  template <typename Record>
  Result<void> read_field(std::uint32_t index, std::size_t depth, std::size_t field,
                          Record& record) {
    if constexpr (std::is_same_v<Record, Config>) {
      Result<void> result;
      read_present_section(
          record, field, [&](auto& section) { result = read_record_node(index, depth, section); });
      return result;
    } else {
      const auto& spec = RecordSpec<Record>::fields[field];
      auto value = read_value(index, depth, spec.kind);
      if (!value) {
        return std::unexpected(std::move(value).error());
      }
      spec.store(record, std::move(*value));
      return {};
    }
  }

  Result<FieldValue> read_value(std::uint32_t index, std::size_t depth, FieldKind kind) {
    const Event& at = events_[index];
    auto resolved = resolve(index);
    if (!resolved) {
      return std::unexpected(std::move(resolved).error());
    }
    const Event& event = events_[*resolved];
    const auto wrong_type = [&] {
      return std::unexpected(invalid_type(describe(event), expected_part(kind), at.mark));
    };
    const bool scalar = event.type == EventType::Scalar;
    switch (kind) {
      case FieldKind::Text:
        if (!scalar) {
          return wrong_type();
        }
        if (auto taken = take(event.value, at); !taken) {
          return std::unexpected(std::move(taken).error());
        }
        return FieldValue(std::string(event.value));
      case FieldKind::Flag:
        if (scalar && is_admitted(event, yaml::TAG_BOOL)) {
          if (is_any_of(event.value, {"y", "yes", "on", "true"})) {
            return FieldValue(true);
          }
          if (is_any_of(event.value, {"n", "no", "off", "false"})) {
            return FieldValue(false);
          }
        }
        return wrong_type();
      case FieldKind::U8:
      case FieldKind::U32:
      case FieldKind::U64:
      case FieldKind::Usize: {
        const auto number = scalar && is_admitted(event, yaml::TAG_INT)
                                ? yaml::parse_unsigned(event.value)
                                : std::nullopt;
        if (!number) {
          return wrong_type();
        }
        if (*number > unsigned_maximum(kind)) {
          return std::unexpected(
              invalid_value(fmt::format("integer `{}`", *number), expected_part(kind), at.mark));
        }
        return FieldValue(*number);
      }
      case FieldKind::F32: {
        const auto number = scalar && is_admitted(event, yaml::TAG_FLOAT)
                                ? yaml::parse_float(event.value)
                                : std::nullopt;
        if (!number) {
          return wrong_type();
        }
        return FieldValue(yaml::narrow_to_float(*number));
      }
      case FieldKind::TextList:
        return read_text_list(*resolved, depth, at);
      case FieldKind::OptionalText: {
        if (!scalar) {
          return wrong_type();
        }
        const bool null_tagged = event.tag == yaml::TAG_NULL;
        if (event.style == ScalarStyle::Plain && (!event.has_tag() || null_tagged)) {
          if (yaml::is_null_word(event.value)) {
            return FieldValue(std::optional<std::string>());
          }
          if (null_tagged) {
            return std::unexpected(invalid_value(describe(event), "null", at.mark));
          }
        }
        if (auto taken = take(event.value, at); !taken) {
          return std::unexpected(std::move(taken).error());
        }
        return FieldValue(std::optional<std::string>(event.value));
      }
    }
    return wrong_type();
  }

  Result<FieldValue> read_text_list(std::uint32_t index, std::size_t depth, const Event& at) {
    const Event& event = events_[index];
    if (is_empty_plain(event)) {
      return FieldValue(std::vector<std::string>());
    }
    if (event.type != EventType::SequenceStart) {
      return std::unexpected(
          invalid_type(describe(event), expected_part(FieldKind::TextList), at.mark));
    }
    if (auto entered = enter(event, depth); !entered) {
      return std::unexpected(std::move(entered).error());
    }
    std::vector<std::string> items;
    for (std::uint32_t item = index + 1; item < event.end; item = events_[item].end + 1) {
      auto resolved = resolve(item);
      if (!resolved) {
        return std::unexpected(std::move(resolved).error());
      }
      const Event& named = events_[*resolved];
      if (named.type != EventType::Scalar) {
        return std::unexpected(
            invalid_type(describe(named), expected_part(FieldKind::Text), events_[item].mark));
      }
      if (auto taken = take(named.value, events_[item]); !taken) {
        return std::unexpected(std::move(taken).error());
      }
      items.emplace_back(named.value);
    }
    return FieldValue(std::move(items));
  }

  // Through aliases one scalar can be taken into the records many times; the
  // bytes taken count against the limit on scalar bytes, at the value |at|.
  Result<void> take(std::string_view text, const Event& at) {
    taken_ += text.size();
    if (taken_ > document_.limits().max_scalar_bytes) {
      return std::unexpected(
          yaml::too_many_scalar_bytes(document_.limits().max_scalar_bytes, at.mark));
    }
    return {};
  }

  const yaml::Document& document_;
  std::span<const Event> events_;
  std::uint64_t replays_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace

std::expected<Config, yaml::Error> read_direct(const yaml::Document& document) {
  return DirectReader(document).read();
}

}  // namespace quellmar::config::detail
