// The fallback reading: the value tree of the document, its merge keys
// applied, read into the records with the kinds the tree gave its scalars.
#include <bitset>

#include "config/detail/fields.hpp"
#include "config/detail/reading_errors.hpp"
#include "config/detail/readings.hpp"
#include "platform/yaml/scalar.hpp"
#include "platform/yaml/value.hpp"

namespace quellmar::config::detail {
namespace {

using yaml::Node;
using yaml::NodePtr;

// Every reading step returns either its value or the YAML error that ends the whole reading; no
// step recovers from a failure.
template <typename T>
using Result = std::expected<T, yaml::Error>;

// The description is taken from the node as callers pass it, which is already stripped of tags, so
// it describes the value under any tag.
std::unexpected<yaml::Error> wrong_type(const Node& found, std::string_view expected) {
  return std::unexpected(invalid_type(yaml::describe(found), expected));
}

// Through aliases one string of the tree can be taken into the records many
// times; the bytes taken count against the limit on scalar bytes.
class TakenBytes {
 public:
  explicit TakenBytes(std::size_t limit) : limit_(limit) {}

  // Adds the text's length to one running total and fails once the total passes the limit, so
  // reaching the limit exactly still succeeds. With a limit of 10, taking 6 and then 4 succeeds,
  // and taking 1 more fails. The total is not reduced on failure, but a failure ends the reading
  // anyway.
  Result<void> take(const std::string& text) {
    taken_ += text.size();
    if (taken_ > limit_) {
      return std::unexpected(yaml::too_many_scalar_bytes(limit_, std::nullopt));
    }
    return {};
  }

 private:
  std::size_t limit_;
  // Grows over every take for one reading, since one counter is shared by all records of a Config.
  std::size_t taken_ = 0;
};

// Converts one field value by the kind its field declares, after stripping tags from the node.
// Only the text kinds count bytes against the limit; flags and numbers count none.
Result<FieldValue> read_value(const NodePtr& value, FieldKind kind, TakenBytes& taken) {
  const Node& node = *yaml::strip_tags(value);
  switch (kind) {
    case FieldKind::Text:
      if (!node.is(Node::Kind::String)) {
        return wrong_type(node, expected_part(kind));
      }
      if (auto took = taken.take(node.as_string()); !took) {
        return std::unexpected(std::move(took).error());
      }
      return FieldValue(node.as_string());
    case FieldKind::Flag:
      if (!node.is(Node::Kind::Boolean)) {
        return wrong_type(node, expected_part(kind));
      }
      return FieldValue(node.as_bool());
    case FieldKind::U8:
    case FieldKind::U32:
    case FieldKind::U64:
    case FieldKind::Usize:
      // A negative number, or an unsigned one above unsigned_maximum for the kind, is an invalid
      // value rather than a wrong type. So -1 and 300 for a U8 field both give invalid_value,
      // while a float or a string gives a type error.
      if (node.is(Node::Kind::Negative) ||
          (node.is(Node::Kind::Unsigned) && node.as_unsigned() > unsigned_maximum(kind))) {
        return std::unexpected(invalid_value(yaml::describe(node), expected_part(kind)));
      }
      if (!node.is(Node::Kind::Unsigned)) {
        return wrong_type(node, expected_part(kind));
      }
      return FieldValue(node.as_unsigned());
    case FieldKind::F32:
      // F32 also accepts whole numbers of either sign, so `1` reads as 1.0.
      switch (node.kind()) {
        case Node::Kind::Unsigned:
          return FieldValue(static_cast<float>(node.as_unsigned()));
        case Node::Kind::Negative:
          return FieldValue(static_cast<float>(node.as_negative()));
        case Node::Kind::Float:
          return FieldValue(yaml::narrow_to_float(node.as_float()));
        default:
          return wrong_type(node, expected_part(kind));
      }
    case FieldKind::TextList: {
      // A null list reads as an empty list, as a null record reads as an empty mapping.
      if (node.is(Node::Kind::Null)) {
        return FieldValue(std::vector<std::string>());
      }
      if (!node.is(Node::Kind::Sequence)) {
        return wrong_type(node, expected_part(kind));
      }
      std::vector<std::string> items;
      items.reserve(node.items().size());
      for (const NodePtr& item : node.items()) {
        // Each item is stripped of tags on its own. A non-string item fails with the phrase for a
        // single text, not the phrase for the list.
        const Node& text = *yaml::strip_tags(item);
        if (!text.is(Node::Kind::String)) {
          return wrong_type(text, expected_part(FieldKind::Text));
        }
        if (auto took = taken.take(text.as_string()); !took) {
          return std::unexpected(std::move(took).error());
        }
        items.push_back(text.as_string());
      }
      return FieldValue(std::move(items));
    }
    case FieldKind::OptionalText:
      // Only an untagged null is no value; a tagged one is refused.
      if (value->is(Node::Kind::Null)) {
        return FieldValue(std::optional<std::string>());
      }
      if (!node.is(Node::Kind::String)) {
        return wrong_type(node, expected_part(kind));
      }
      if (auto took = taken.take(node.as_string()); !took) {
        return std::unexpected(std::move(took).error());
      }
      return FieldValue(std::optional<std::string>(node.as_string()));
  }
  // Reached only for a kind outside the enumerators, since every case above returns.
  return wrong_type(node, expected_part(kind));
}

// The record's key reader: the field a key names, none for a string no
// field has; a key that is not a string is a type error.
template <typename Record>
Result<std::optional<std::size_t>> match_value_key(const NodePtr& key) {
  // Keys are stripped of tags too, so a tagged string key matches the same field as the plain one.
  const Node& node = *yaml::strip_tags(key);
  if (!node.is(Node::Kind::String)) {
    return wrong_type(node, KEY_PHRASE);
  }
  return match_record_key<Record>(node.as_string());
}

// Declared ahead because read_field reads section records through it, while read_record reads each
// field through read_field.
template <typename Record>
Result<void> read_record(const NodePtr& value, Record& record, TakenBytes& taken);

template <typename Record>
Result<void> read_field(const NodePtr& value, std::size_t field, Record& record,
                        TakenBytes& taken) {
  // Each field of the top-level Config is a section record, read recursively into that section. If
  // read_present_section never calls the callback, the default-constructed result reports success.
  if constexpr (std::is_same_v<Record, Config>) {
    Result<void> result;
    read_present_section(record, field,
                         [&](auto& section) { result = read_record(value, section, taken); });
    return result;
  } else {
    // The field index comes from match_record_key and selects both the kind to read and the store
    // that writes it.
    const auto& spec = RecordSpec<Record>::fields[field];
    auto read = read_value(value, spec.kind, taken);
    if (!read) {
      return std::unexpected(std::move(read).error());
    }
    spec.store(record, std::move(*read));
    return {};
  }
}

// A record node: a mapping, or a null for a mapping without entries. The
// fields of |record| hold their defaults until a key writes them.
template <typename Record>
Result<void> read_record(const NodePtr& value, Record& record, TakenBytes& taken) {
  const Node& node = *yaml::strip_tags(value);
  if (node.is(Node::Kind::Null)) {
    return {};
  }
  if (!node.is(Node::Kind::Mapping)) {
    return wrong_type(node, phrase_of<Record>());
  }
  // One bit per field index, so a field named twice in the same mapping is refused instead of the
  // later value winning.
  std::bitset<16> set;
  for (const yaml::Entry& entry : node.entries()) {
    auto field = match_value_key<Record>(entry.key);
    if (!field) {
      return std::unexpected(std::move(field).error());
    }
    // Unknown keys are skipped rather than refused, and their values count no bytes.
    if (!field->has_value()) {
      continue;
    }
    if (set.test(**field)) {
      return std::unexpected(duplicate_field(key_of<Record>(**field)));
    }
    set.set(**field);
    // The first failing field stops the walk. Fields read before it are already written into the
    // record, but the error discards the whole reading.
    if (auto read = read_field(entry.value, **field, record, taken); !read) {
      return read;
    }
  }
  return {};
}

}  // namespace

// Builds the value tree, applies the merge keys, then reads the records with the document's
// limits. Errors from either step are returned unchanged.
std::expected<Config, yaml::Error> read_fallback(const yaml::Document& document) {
  auto tree = yaml::build_tree(document);
  if (!tree) {
    return std::unexpected(std::move(tree).error());
  }
  auto merged = yaml::apply_merge_keys(*tree);
  if (!merged) {
    return std::unexpected(std::move(merged).error());
  }
  return Config::from_value(*merged, document.limits());
}

}  // namespace quellmar::config::detail

namespace quellmar::config {

std::expected<Config, yaml::Error> Config::from_value(const yaml::NodePtr& root,
                                                      const yaml::Limits& limits) {
  // Reading starts from the section defaults, so missing sections and keys keep them, and a null
  // root yields the defaults alone.
  Config config = Config::section_defaults();
  // A single counter for the whole document, shared by every section.
  detail::TakenBytes taken(limits.max_scalar_bytes);
  if (auto read = detail::read_record(root, config, taken); !read) {
    return std::unexpected(std::move(read).error());
  }
  return config;
}

}  // namespace quellmar::config
