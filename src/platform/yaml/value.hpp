// The value tree of a YAML document, and the merge step over it.
//
// Nodes are immutable and shared: an alias stands in the tree for the node its
// anchor names, and is the same object, so a document that replays one node
// many times costs no more memory than its text. Every scalar has its kind
// fixed when the tree is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/yaml/error.hpp"
#include "platform/yaml/events.hpp"

namespace quellmar::yaml {

class Node;
using NodePtr = std::shared_ptr<const Node>;

struct Entry {
  NodePtr key;
  NodePtr value;
};

class Node {
 public:
  // In the order of the alternatives of Value.
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Unsigned,  // an unsigned integer up to 64 bits
    Negative,  // a negative 64-bit integer
    Float,     // a 64-bit float
    String,
    Sequence,
    Mapping,
    Tagged,  // a tag and the node it applies to
  };

  struct Tagged {
    std::string tag;
    NodePtr inner;
  };
  using Value = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                             std::vector<NodePtr>, std::vector<Entry>, Tagged>;

  [[nodiscard]] static NodePtr null();
  [[nodiscard]] static NodePtr boolean(bool value);
  [[nodiscard]] static NodePtr unsigned_integer(std::uint64_t value);
  // |value| < 0.
  [[nodiscard]] static NodePtr negative_integer(std::int64_t value);
  [[nodiscard]] static NodePtr floating(double value);
  [[nodiscard]] static NodePtr string(std::string value);
  // |replays|: the alias replays among the items or entries, for the builder.
  [[nodiscard]] static NodePtr sequence(std::vector<NodePtr> items, std::uint64_t replays = 0);
  [[nodiscard]] static NodePtr mapping(std::vector<Entry> entries, std::uint64_t replays = 0);
  [[nodiscard]] static NodePtr tagged(std::string tag, NodePtr inner);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] bool is(Kind kind) const noexcept { return this->kind() == kind; }

  [[nodiscard]] bool as_bool() const { return std::get<bool>(value_); }
  [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(value_); }
  [[nodiscard]] std::int64_t as_negative() const { return std::get<std::int64_t>(value_); }
  [[nodiscard]] double as_float() const { return std::get<double>(value_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(value_); }
  [[nodiscard]] std::span<const NodePtr> items() const {
    return std::get<std::vector<NodePtr>>(value_);
  }
  [[nodiscard]] std::span<const Entry> entries() const {
    return std::get<std::vector<Entry>>(value_);
  }
  [[nodiscard]] const Tagged& as_tagged() const { return std::get<Tagged>(value_); }

  // Mappings and sequences nested in this node, itself included.
  [[nodiscard]] std::size_t depth() const noexcept { return depth_; }
  // Alias replays within this node, those of nested replays included.
  [[nodiscard]] std::uint64_t replays() const noexcept { return replays_; }

  Node(Value value, std::uint64_t replays);

 private:
  Value value_;
  std::size_t depth_ = 0;
  std::uint64_t replays_ = 0;
};

// The node a tag applies to, through any number of tags.
[[nodiscard]] const NodePtr& strip_tags(const NodePtr& node);

// How a reading error names a found node: "unit value", "boolean `true`",
// "integer `-1`", "floating point `30.5`", "string \"30\"", "sequence", "map".
[[nodiscard]] std::string describe(const Node& node);

// The node of one scalar event, typed as the tree types it: a plain untagged
// scalar is a null, a boolean, a number or a string by its text; a quoted or
// block scalar is a string; a core-schema tag gives its kind where the text
// fits it; any other tag makes a tagged value.
[[nodiscard]] NodePtr scalar_node(const Event& scalar);

// Builds the tree of |document|'s first document (a null for an empty
// document). Errors: a second document, an alias whose anchor is undefined,
// a repeated key in any mapping (by its text, or by an equal key node), too
// many alias replays, nesting through aliases deeper than the depth limit,
// more nodes than the node limit once each entry that a merge key offers
// (taken or dropped by apply_merge_keys) counts as two: its key and value.
[[nodiscard]] std::expected<NodePtr, Error> build_tree(const Document& document);

// Applies the merge keys ("<<") of the whole tree: a mapping's "<<" entry is
// removed and the entries of its mapping, or of each mapping of its sequence,
// are added where the mapping has no equal key; merged-in "<<" entries stay
// ordinary entries. Errors have no position.
[[nodiscard]] std::expected<NodePtr, Error> apply_merge_keys(const NodePtr& root);

}  // namespace quellmar::yaml
