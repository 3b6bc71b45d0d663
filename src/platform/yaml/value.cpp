// The value tree: scalar typing, building from events, merge keys.
#include "platform/yaml/value.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/text/debug_quote.hpp"
#include "platform/yaml/scalar.hpp"

namespace quellmar::yaml {
namespace {

std::size_t depth_of(const Node::Value& value) {
  if (const auto* items = std::get_if<std::vector<NodePtr>>(&value)) {
    std::size_t deepest = 0;
    for (const NodePtr& item : *items) {
      deepest = std::max(deepest, item->depth());
    }
    return deepest + 1;
  }
  if (const auto* entries = std::get_if<std::vector<Entry>>(&value)) {
    std::size_t deepest = 0;
    for (const Entry& entry : *entries) {
      deepest = std::max({deepest, entry.key->depth(), entry.value->depth()});
    }
    return deepest + 1;
  }
  if (const auto* tagged = std::get_if<Node::Tagged>(&value)) {
    return tagged->inner->depth();
  }
  return 0;
}

// An integer of the unsigned form, or such a form after a minus sign.
NodePtr integer_node(std::string_view text) {
  if (const auto value = parse_unsigned(text)) {
    return Node::unsigned_integer(*value);
  }
  if (text.starts_with('-') && text.size() > 1 && text[1] != '+' && text[1] != '-') {
    if (const auto magnitude = parse_unsigned(text.substr(1))) {
      constexpr auto limit = static_cast<std::uint64_t>(INT64_MAX) + 1;
      if (*magnitude == 0) {
        return Node::unsigned_integer(0);
      }
      if (*magnitude <= limit) {
        return Node::negative_integer(static_cast<std::int64_t>(0 - *magnitude));
      }
    }
  }
  return nullptr;
}

NodePtr plain_node(std::string_view text) {
  if (is_null_word(text)) {
    return Node::null();
  }
  if (const auto boolean = parse_true_false(text)) {
    return Node::boolean(*boolean);
  }
  if (has_leading_zero(text)) {
    return Node::string(std::string(text));
  }
  if (NodePtr integer = integer_node(text)) {
    return integer;
  }
  if (const auto value = parse_float(text)) {
    return Node::floating(*value);
  }
  return Node::string(std::string(text));
}

// A scalar under a core-schema tag of another kind than str: that kind where
// the text fits it, else null.
NodePtr core_tagged_node(std::string_view tag, std::string_view text) {
  if (tag == TAG_NULL) {
    return is_null_word(text) ? Node::null() : nullptr;
  }
  if (tag == TAG_BOOL) {
    const auto boolean = parse_true_false(text);
    return boolean ? Node::boolean(*boolean) : nullptr;
  }
  if (tag == TAG_INT) {
    return integer_node(text);
  }
  if (tag == TAG_FLOAT) {
    if (const auto value = parse_float(text)) {
      return Node::floating(*value);
    }
    if (NodePtr integer = integer_node(text)) {
      return Node::floating(integer->is(Node::Kind::Unsigned)
                                ? static_cast<double>(integer->as_unsigned())
                                : static_cast<double>(integer->as_negative()));
    }
  }
  return nullptr;
}

std::string float_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), end);
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

// Gives equal nodes, and only those, one identity, so that two keys compare
// in constant time however much they hold or share through aliases. A
// node's identity is found from its kind and value, or from the identities
// of its parts, in an ordered table (no hash that a text could steer into
// collisions), and each node is looked at once however often it is shared.
// Nodes are equal when they are of one kind and value: every float
// not-a-number equals another, and the two zeros are equal. The nodes
// asked about must outlive the table.
class Identities {
 public:
  using Id = std::uint32_t;

  Id of(const Node& node) {
    if (const auto known = known_.find(&node); known != known_.end()) {
      return known->second;
    }
    // The parts first: encoding gives them their identities.
    std::string key = encode(node);
    const auto [found, added] = ids_.emplace(std::move(key), static_cast<Id>(ids_.size()));
    known_.emplace(&node, found->second);
    return found->second;
  }

 private:
  static void append(std::string& key, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      key += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }

  // The kind, then a value of fixed length or the identities of the parts,
  // so that different nodes never share a key.
  std::string encode(const Node& node) {
    std::string key(1, static_cast<char>(node.kind()));
    switch (node.kind()) {
      case Node::Kind::Null:
        break;
      case Node::Kind::Boolean:
        key += node.as_bool() ? '1' : '0';
        break;
      case Node::Kind::Unsigned:
        append(key, node.as_unsigned(), 8);
        break;
      case Node::Kind::Negative:
        append(key, static_cast<std::uint64_t>(node.as_negative()), 8);
        break;
      case Node::Kind::Float: {
        const double value = node.as_float();
        const double same = std::isnan(value) ? std::numeric_limits<double>::quiet_NaN()
                                              : (value == 0.0 ? 0.0 : value);
        append(key, std::bit_cast<std::uint64_t>(same), 8);
        break;
      }
      case Node::Kind::String:
        key += node.as_string();
        break;
      case Node::Kind::Sequence:
        for (const NodePtr& item : node.items()) {
          append(key, of(*item), 4);
        }
        break;
      case Node::Kind::Mapping:
        for (const Entry& entry : node.entries()) {
          append(key, of(*entry.key), 4);
          append(key, of(*entry.value), 4);
        }
        break;
      case Node::Kind::Tagged:
        append(key, of(*node.as_tagged().inner), 4);
        key += node.as_tagged().tag;
        break;
    }
    return key;
  }

  std::map<std::string, Id, std::less<>> ids_;
  std::unordered_map<const Node*, Id> known_;
};

// A key the merge step takes: the string "<<", untagged.
bool is_merge_key(const Node& key) {
  return key.is(Node::Kind::String) && key.as_string() == "<<";
}

// One open mapping or sequence of the builder.
struct Frame {
  bool mapping = false;
  // A sequence that is the value of a merge key: its mappings are merged.
  bool merge_sequence = false;
  std::uint32_t start = 0;  // index of its start event
  std::string_view tag;
  std::vector<NodePtr> items;
  std::vector<Entry> entries;
  // A mapping's key waiting for its value.
  NodePtr key;
  std::uint64_t replays = 0;
  // Keys seen so far: scalar texts with their positions, and the identities
  // of key nodes with theirs.
  KeyTexts key_texts;
  std::unordered_map<Identities::Id, Mark> key_ids;
};

class TreeBuilder {
 public:
  explicit TreeBuilder(const Document& document) : document_(document) {
    for (const Event& event : document.events()) {
      if (event.type == EventType::Alias && event.target != Event::NO_TARGET) {
        anchored_.emplace(event.target, nullptr);
      }
    }
  }

  std::expected<NodePtr, Error> build() {
    const std::span<const Event> events = document_.events();
    for (std::uint32_t index = 0; index < events.size(); ++index) {
      const Event& event = events[index];
      switch (event.type) {
        case EventType::MappingStart:
        case EventType::SequenceStart: {
          const bool merge_sequence = event.type == EventType::SequenceStart && !frames_.empty() &&
                                      awaits_merge_value(frames_.back());
          frames_.emplace_back();
          frames_.back().mapping = event.type == EventType::MappingStart;
          frames_.back().merge_sequence = merge_sequence;
          frames_.back().start = index;
          frames_.back().tag = event.tag;
          break;
        }
        case EventType::MappingEnd:
        case EventType::SequenceEnd: {
          Frame frame = std::move(frames_.back());
          frames_.pop_back();
          NodePtr node = frame.mapping ? Node::mapping(std::move(frame.entries), frame.replays)
                                       : Node::sequence(std::move(frame.items), frame.replays);
          const std::string_view own_tag = frame.mapping ? TAG_MAP : TAG_SEQ;
          if (!frame.tag.empty() && frame.tag != own_tag) {
            node = Node::tagged(std::string(frame.tag), std::move(node));
          }
          if (auto placed = place(frame.start, std::move(node), 0); !placed) {
            return std::unexpected(std::move(placed).error());
          }
          break;
        }
        case EventType::Scalar:
          if (auto placed = place(index, scalar_node(event), 0); !placed) {
            return std::unexpected(std::move(placed).error());
          }
          break;
        case EventType::Alias: {
          const auto target =
              event.target == Event::NO_TARGET ? anchored_.end() : anchored_.find(event.target);
          if (target == anchored_.end() || target->second == nullptr) {
            return std::unexpected(undefined_alias(event));
          }
          const NodePtr& node = target->second;
          replays_ += 1 + node->replays();
          if (replays_ > document_.replay_limit()) {
            return std::unexpected(too_many_replays(event, document_.replay_limit()));
          }
          if (frames_.size() + node->depth() > document_.limits().max_depth) {
            return std::unexpected(
                Error(fmt::format("YAML limit exceeded: nesting deeper than {} levels",
                                  document_.limits().max_depth),
                      event.mark));
          }
          if (auto placed = place(index, node, 1 + node->replays()); !placed) {
            return std::unexpected(std::move(placed).error());
          }
          break;
        }
      }
    }
    if (root_ == nullptr) {
      root_ = Node::null();
    }
    if (const auto second = document_.second_document()) {
      return std::unexpected(more_than_one_document(*second));
    }
    return std::move(root_);
  }

 private:
  // Puts the finished node that starts at event |start| where it belongs: the
  // root, an item, a key or a value. |replays| counts the alias replays it
  // brings when it is an alias.
  std::expected<void, Error> place(std::uint32_t start, NodePtr node, std::uint64_t replays) {
    const Event& event = document_.events()[start];
    if (event.type != EventType::Alias) {
      replays = node->replays();
      if (const auto anchored = anchored_.find(start); anchored != anchored_.end()) {
        anchored->second = node;
      }
    }
    if (frames_.empty()) {
      root_ = std::move(node);
      return {};
    }
    Frame& frame = frames_.back();
    frame.replays += replays;
    if (frame.merge_sequence || awaits_merge_value(frame)) {
      if (auto counted = count_merged(*node, event); !counted) {
        return counted;
      }
    }
    if (!frame.mapping) {
      frame.items.push_back(std::move(node));
      return {};
    }
    if (frame.key == nullptr) {
      if (auto checked = check_key(frame, event, *node); !checked) {
        return checked;
      }
      frame.key = std::move(node);
      return {};
    }
    frame.entries.push_back(Entry{std::move(frame.key), std::move(node)});
    frame.key = nullptr;
    return {};
  }

  static bool awaits_merge_value(const Frame& frame) {
    return frame.mapping && frame.key != nullptr && is_merge_key(*frame.key);
  }

  // The merge step adds or drops every entry of each mapping a merge key
  // names, as if its key and value stood in the merging mapping; those count
  // against the node limit with the nodes of the text, so that the merged
  // tree, and the work of merging and reading it, stays within the limits.
  // A shared mapping is merged once, as it is built once here.
  std::expected<void, Error> count_merged(const Node& merged, const Event& event) {
    if (!merged.is(Node::Kind::Mapping)) {
      return {};
    }
    nodes_ += 2 * merged.entries().size();
    if (nodes_ > document_.limits().max_nodes) {
      return std::unexpected(too_many_nodes(document_.limits().max_nodes, event.mark));
    }
    return {};
  }

  // A key repeats an earlier one when it is a scalar of a tag and text seen
  // in this mapping, whatever the style, or when it equals an earlier key
  // node.
  std::expected<void, Error> check_key(Frame& frame, const Event& event, const Node& key) {
    if (event.type == EventType::Scalar) {
      if (const auto first = frame.key_texts.remember(event)) {
        return std::unexpected(duplicate_entry(debug_quote(event.value), *first, event.mark));
      }
    }
    const auto [first, added] = frame.key_ids.emplace(identities_.of(key), event.mark);
    if (!added) {
      const std::string name =
          key.is(Node::Kind::String) ? debug_quote(key.as_string()) : describe(key);
      return std::unexpected(duplicate_entry(name, first->second, event.mark));
    }
    return {};
  }

  const Document& document_;
  std::vector<Frame> frames_;
  // Nodes that aliases name, by the index of their first event; null until
  // the node is complete.
  std::unordered_map<std::uint32_t, NodePtr> anchored_;
  NodePtr root_;
  Identities identities_;
  std::uint64_t replays_ = 0;
  // The nodes of the text and those that merge keys bring in.
  std::size_t nodes_ = document_.nodes();
};

// The merge step, applied once per node: shared nodes are merged once and the
// result shared again.
class Merger {
 public:
  std::expected<NodePtr, Error> merge(const NodePtr& node) {
    if (const auto done = merged_.find(node.get()); done != merged_.end()) {
      return done->second;
    }
    auto result = merge_fresh(node);
    if (result) {
      merged_.emplace(node.get(), *result);
    }
    return result;
  }

 private:
  std::expected<NodePtr, Error> merge_fresh(const NodePtr& node) {
    switch (node->kind()) {
      case Node::Kind::Sequence: {
        std::vector<NodePtr> items;
        items.reserve(node->items().size());
        for (const NodePtr& item : node->items()) {
          auto merged = merge(item);
          if (!merged) {
            return merged;
          }
          items.push_back(std::move(*merged));
        }
        return Node::sequence(std::move(items));
      }
      case Node::Kind::Tagged: {
        auto inner = merge(node->as_tagged().inner);
        if (!inner) {
          return inner;
        }
        return Node::tagged(node->as_tagged().tag, std::move(*inner));
      }
      case Node::Kind::Mapping:
        return merge_mapping(*node);
      default:
        return node;
    }
  }

  std::expected<NodePtr, Error> merge_mapping(const Node& mapping) {
    std::vector<Entry> entries;
    entries.reserve(mapping.entries().size());
    const Entry* merge_entry = nullptr;
    for (const Entry& entry : mapping.entries()) {
      if (merge_entry == nullptr && is_merge_key(*entry.key)) {
        merge_entry = &entry;
      } else {
        entries.push_back(entry);
      }
    }
    if (merge_entry != nullptr) {
      std::unordered_set<Identities::Id> keys;
      for (const Entry& entry : entries) {
        keys.insert(identities_.of(*entry.key));
      }
      const auto add_entries = [&](const Node& source) {
        for (const Entry& entry : source.entries()) {
          if (keys.insert(identities_.of(*entry.key)).second) {
            entries.push_back(entry);
          }
        }
      };
      const Node& value = *merge_entry->value;
      switch (value.kind()) {
        case Node::Kind::Mapping:
          add_entries(value);
          break;
        case Node::Kind::Sequence:
          for (const NodePtr& item : value.items()) {
            switch (item->kind()) {
              case Node::Kind::Mapping:
                add_entries(*item);
                break;
              case Node::Kind::Sequence:
                return std::unexpected(Error("expected a mapping for merging, but found sequence"));
              case Node::Kind::Tagged:
                return std::unexpected(Error("unexpected tagged value in merge"));
              default:
                return std::unexpected(Error("expected a mapping for merging, but found scalar"));
            }
          }
          break;
        case Node::Kind::Tagged:
          return std::unexpected(Error("unexpected tagged value in merge"));
        default:
          return std::unexpected(
              Error("expected a mapping or list of mappings for merging, but found scalar"));
      }
    }
    // The values below, merged-in ones included; this mapping is not handled
    // again, so a "<<" entry that came in with a merged mapping stays.
    for (Entry& entry : entries) {
      auto merged = merge(entry.value);
      if (!merged) {
        return merged;
      }
      entry.value = std::move(*merged);
    }
    return Node::mapping(std::move(entries));
  }

  std::unordered_map<const Node*, NodePtr> merged_;
  // Keys of the tree being merged, which outlives the merger.
  Identities identities_;
};

}  // namespace

Node::Node(Value value, std::uint64_t replays)
    : value_(std::move(value)), depth_(depth_of(value_)), replays_(replays) {}

NodePtr Node::null() {
  return std::make_shared<const Node>(std::monostate{}, 0);
}
NodePtr Node::boolean(bool value) {
  return std::make_shared<const Node>(value, 0);
}
NodePtr Node::unsigned_integer(std::uint64_t value) {
  return std::make_shared<const Node>(value, 0);
}
NodePtr Node::negative_integer(std::int64_t value) {
  return std::make_shared<const Node>(value, 0);
}
NodePtr Node::floating(double value) {
  return std::make_shared<const Node>(value, 0);
}
NodePtr Node::string(std::string value) {
  return std::make_shared<const Node>(std::move(value), 0);
}
NodePtr Node::sequence(std::vector<NodePtr> items, std::uint64_t replays) {
  return std::make_shared<const Node>(std::move(items), replays);
}
NodePtr Node::mapping(std::vector<Entry> entries, std::uint64_t replays) {
  return std::make_shared<const Node>(std::move(entries), replays);
}
NodePtr Node::tagged(std::string tag, NodePtr inner) {
  const std::uint64_t replays = inner->replays();
  return std::make_shared<const Node>(Tagged{std::move(tag), std::move(inner)}, replays);
}

const NodePtr& strip_tags(const NodePtr& node) {
  const NodePtr* current = &node;
  while ((*current)->is(Node::Kind::Tagged)) {
    current = &(*current)->as_tagged().inner;
  }
  return *current;
}

std::string describe(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null:
      return "unit value";
    case Node::Kind::Boolean:
      return fmt::format("boolean `{}`", node.as_bool());
    case Node::Kind::Unsigned:
      return fmt::format("integer `{}`", node.as_unsigned());
    case Node::Kind::Negative:
      return fmt::format("integer `{}`", node.as_negative());
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", float_text(node.as_float()));
    case Node::Kind::String:
      return "string " + debug_quote(node.as_string());
    case Node::Kind::Sequence:
      return "sequence";
    case Node::Kind::Mapping:
      return "map";
    case Node::Kind::Tagged:
      return describe(*node.as_tagged().inner);
  }
  return {};
}

NodePtr scalar_node(const Event& scalar) {
  const std::string_view text = scalar.value;
  const bool plain = scalar.style == ScalarStyle::Plain;
  if (!scalar.has_tag()) {
    return plain ? plain_node(text) : Node::string(std::string(text));
  }
  if (scalar.tag == TAG_STR) {
    return Node::string(std::string(text));
  }
  if (NodePtr typed = core_tagged_node(scalar.tag, text)) {
    return typed;
  }
  return Node::tagged(std::string(scalar.tag),
                      plain ? plain_node(text) : Node::string(std::string(text)));
}

std::expected<NodePtr, Error> build_tree(const Document& document) {
  return TreeBuilder(document).build();
}

std::expected<NodePtr, Error> apply_merge_keys(const NodePtr& root) {
  return Merger().merge(root);
}

}  // namespace quellmar::yaml
