/*
 * Tests the value tree built from parsed YAML: build_tree types plain scalars, applies core tags,
 * shares aliased nodes, rejects keys equal as nodes, and enforces replay, depth and node limits;
 * apply_merge_keys then folds << entries into their mappings. The helpers tree_of and
 * merged_tree_of chain parse, build_tree and apply_merge_keys, passing the first error through, so
 * each test checks the whole pipeline. lookup reads values back by string key.
 */
#include "platform/yaml/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "platform/yaml/alias_bomb.hpp"

namespace quellmar::yaml {
namespace {

// Parses with the given limits, then builds the tree; a parse error is returned unchanged and
// build_tree is not reached.
std::expected<NodePtr, Error> tree_of(std::string_view text, const Limits& limits = {}) {
  auto document = parse(text, limits);
  if (!document) {
    return std::unexpected(document.error());
  }
  return build_tree(*document);
}

// Uses the default limits and returns a build error as it is; apply_merge_keys runs only on a
// built tree.
std::expected<NodePtr, Error> merged_tree_of(std::string_view text) {
  auto tree = tree_of(text);
  if (!tree) {
    return tree;
  }
  return apply_merge_keys(*tree);
}

// The value under |key| of a mapping, or null.
NodePtr lookup(const NodePtr& mapping, std::string_view key) {
  // A linear scan returning the first entry whose key is a plain String node, so tagged or
  // non-string keys never match.
  for (const Entry& entry : mapping->entries()) {
    if (entry.key->is(Node::Kind::String) && entry.key->as_string() == key) {
      return entry.value;
    }
  }
  return nullptr;
}

// Untagged quoted and block scalars stay strings; plain ones become null, boolean (true or false
// in any case), integer or float, and a core tag forces its type even on quoted text. Worked
// edges: -9223372036854775808 is INT64_MIN and stays an integer, while one below it and 2^64, one
// above UINT64_MAX, fall back to floating point; 007 and 1e400, refused by the number parsers,
// stay strings.
TEST(ValueTree, ScalarsAreTypedWhenTheTreeIsBuilt) {
  struct Case {
    std::string text;
    std::string description;
  };
  const Case cases[] = {
      {"", "unit value"},
      {"~", "unit value"},
      {"null", "unit value"},
      {"Null", "unit value"},
      {"NULL", "unit value"},
      {"nULL", "string \"nULL\""},
      {"true", "boolean `true`"},
      {"TRUE", "boolean `true`"},
      {"fAlSe", "boolean `false`"},
      // The other boolean words of YAML 1.1 are strings here.
      {"yes", "string \"yes\""},
      {"on", "string \"on\""},
      {"y", "string \"y\""},
      {"8080", "integer `8080`"},
      {"+120", "integer `120`"},
      {"0x78", "integer `120`"},
      {"-1", "integer `-1`"},
      {"-0x10", "integer `-16`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-9223372036854775809", "floating point `-9223372036854775808.0`"},
      {"18446744073709551616", "floating point `18446744073709551616.0`"},
      {"007", "string \"007\""},
      {"-007", "string \"-007\""},
      {"30.5", "floating point `30.5`"},
      {"1e3", "floating point `1000.0`"},
      {".inf", "floating point `inf`"},
      {"-.inf", "floating point `-inf`"},
      {".nan", "floating point `NaN`"},
      {"1e400", "string \"1e400\""},
      {"'30'", "string \"30\""},
      {"\"true\"", "string \"true\""},
      {"'~'", "string \"~\""},
      {"|\n  text\n", "string \"text\\n\""},
      {"!!str 5", "string \"5\""},
      {"!!int '5'", "integer `5`"},
      {"!!float 1", "floating point `1.0`"},
      {"!!bool 'true'", "boolean `true`"},
      {"!!null ''", "unit value"},
      {"[a]", "sequence"},
      {"{a: 1}", "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tree = tree_of(c.text);
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    EXPECT_EQ(describe(**tree), c.description);
  }
}

// Tags outside the core set keep the typed node inside a Tagged wrapper that strip_tags peels off,
// while !!map is absorbed into a plain Mapping.
TEST(ValueTree, OtherTagsWrapTheNodeAndStripAway) {
  const auto tree = tree_of("!local 5");
  ASSERT_TRUE(tree.has_value());
  ASSERT_TRUE((*tree)->is(Node::Kind::Tagged));
  EXPECT_EQ((*tree)->as_tagged().tag, "!local");
  EXPECT_EQ(describe(*strip_tags(*tree)), "integer `5`");

  const auto mapping = tree_of("!!map {a: 1}");
  ASSERT_TRUE(mapping.has_value());
  EXPECT_TRUE((*mapping)->is(Node::Kind::Mapping));

  // A core tag whose text does not fit its kind stays a tagged string.
  const auto misfit = tree_of("!!int abc");
  ASSERT_TRUE(misfit.has_value());
  ASSERT_TRUE((*misfit)->is(Node::Kind::Tagged));
  EXPECT_EQ(describe(*strip_tags(*misfit)), "string \"abc\"");
}

// Whether the text holds no document or only a bare marker, the tree is a single Null node.
TEST(ValueTree, AnEmptyTextIsANullDocument) {
  for (const std::string_view text : {"", "# nothing\n", "---\n"}) {
    SCOPED_TRACE(text);
    const auto tree = tree_of(text);
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE((*tree)->is(Node::Kind::Null));
  }
}

// Keys are compared as built nodes, not as text: null spellings match, NaN keys match each other,
// 0.0 matches -0.0, and collections match by kind, tag and items in order, so reordered mapping
// keys differ. The error's mark is the repeated key and its reason cites the first one.
TEST(ValueTree, RepeatedKeysFailWhereverTheyStand) {
  struct Case {
    std::string text;
    std::string reason;
    Mark mark;
  };
  const Case cases[] = {
      {"a: 1\na: 2\n", "duplicate entry with key \"a\" (first at line 1 column 1)", Mark{2, 1}},
      {"a: 1\n'a': 2\n", "duplicate entry with key \"a\" (first at line 1 column 1)", Mark{2, 1}},
      {"x:\n  deep:\n    k: 1\n    \"k\": 2\n",
       "duplicate entry with key \"k\" (first at line 3 column 5)", Mark{4, 5}},
      // Texts differ, nodes are equal.
      {"~: 1\nnull: 2\n", "duplicate entry with key unit value (first at line 1 column 1)",
       Mark{2, 1}},
      {"a: &k key\n*k : 1\nkey: 2\n", "duplicate entry with key \"key\" (first at line 2 column 1)",
       Mark{3, 1}},
      {"? [1, 2]\n: a\n? [1, 2]\n: b\n",
       "duplicate entry with key sequence (first at line 1 column 3)", Mark{3, 3}},
      {".nan: 1\n.NaN: 2\n",
       "duplicate entry with key floating point `NaN` (first at line 1 column 1)", Mark{2, 1}},
      {"0.0: 1\n-0.0: 2\n",
       "duplicate entry with key floating point `-0.0` (first at line 1 column 1)", Mark{2, 1}},
      {"? {a: [1, ~]}\n: x\n? {a: [1, null]}\n: y\n",
       "duplicate entry with key map (first at line 1 column 3)", Mark{3, 3}},
      {"? !t [1]\n: x\n? !t [1]\n: y\n",
       "duplicate entry with key sequence (first at line 1 column 3)", Mark{3, 3}},
      // An alias of a node equal to an earlier key, though not the same one.
      {"? [1, [2]]\n: x\nk: &s [1, [2]]\n? *s\n: y\n",
       "duplicate entry with key sequence (first at line 1 column 3)", Mark{4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tree = tree_of(c.text);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().reason(), c.reason);
    EXPECT_EQ(tree.error().mark(), c.mark);
  }
  // Different kinds are different keys.
  EXPECT_TRUE(tree_of("1: a\ntrue: b\n'x': c\n").has_value());
  // So are different values, tags and orders.
  for (const std::string text :
       {"? [1, 2]\n: a\n? [2, 1]\n: b\n", "? {a: 1}\n: a\n? {a: 2}\n: b\n",
        "? {a: 1, b: 2}\n: a\n? {b: 2, a: 1}\n: b\n", "? !t [1]\n: a\n? !u [1]\n: b\n",
        "? [1]\n: a\n? [1.0]\n: b\n", "? [a]\n: a\n? [[a]]\n: b\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(tree_of(text).has_value());
  }
}

// An alias yields the very node its anchor built, so both keys hold one pointer, and the tree
// counts one replay.
TEST(ValueTree, AliasesShareTheNodeTheyName) {
  const auto tree = tree_of("base: &b {k: v}\ncopy: *b\n");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(lookup(*tree, "base").get(), lookup(*tree, "copy").get());
  EXPECT_EQ((*tree)->replays(), 1U);
}

// An alias inside its own anchored node fails like an unknown one, since an anchor names its node
// only once that node is complete; a second document is refused here although parse itself accepts
// it.
TEST(ValueTree, AliasErrors) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"a: *nowhere\n", "unknown anchor: the alias *nowhere names no node defined before it"},
      {"a: &self [*self]\n", "unknown anchor: the alias *self names no node defined before it"},
      {"a: 1\n---\nb: 2\n",
       "the configuration must be a single YAML document, but a second one starts here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tree = tree_of(c.text);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().reason(), c.reason);
    EXPECT_TRUE(tree.error().mark().has_value());
  }
}

// The number in the reason depends on the text's replay limit, so only its start and end are
// checked.
TEST(ValueTree, AliasBombIsStoppedByTheReplayLimit) {
  // 9^9 copies of "a" in all.
  const std::string text = testing::alias_bomb(8, 9);
  const auto tree = tree_of(text);
  ASSERT_FALSE(tree.has_value());
  EXPECT_TRUE(tree.error().reason().starts_with("YAML limit exceeded: more than "))
      << tree.error().reason();
  EXPECT_TRUE(tree.error().reason().ends_with(" alias replays")) << tree.error().reason();
}

// Depth counts collections, with aliased ones counted where they are replayed: b: [*a] reaches
// mapping, sequence, then the two replayed sequences, 4 levels, while b: [[*a]] reaches 5.
TEST(ValueTree, NestingThroughAliasesIsBoundedByTheDepthLimit) {
  Limits limits;
  limits.max_depth = 4;
  EXPECT_TRUE(tree_of("a: &a [[x]]\nb: [*a]\n", limits).has_value());
  const auto deep = tree_of("a: &a [[x]]\nb: [[*a]]\n", limits);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().reason(), "YAML limit exceeded: nesting deeper than 4 levels");
}

// The mapping's own model wins over the merged one, temperature comes from the defaults, and the
// << entry itself is gone, leaving 2 entries.
TEST(MergeKeys, MergedEntriesFillOnlyMissingKeys) {
  const auto tree = merged_tree_of(
      "defaults: &d {model: m1, temperature: 0.5}\n"
      "llm:\n  <<: *d\n  model: own\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  const NodePtr llm = lookup(*tree, "llm");
  ASSERT_NE(llm, nullptr);
  EXPECT_EQ(llm->entries().size(), 2U);
  EXPECT_EQ(describe(*lookup(llm, "model")), "string \"own\"");
  EXPECT_EQ(describe(*lookup(llm, "temperature")), "floating point `0.5`");
  EXPECT_EQ(lookup(llm, "<<"), nullptr);
}

// A merged entry is dropped when the mapping holds an equal key, whether the
// same node or an equal one written apart.
TEST(MergeKeys, EqualKeysAreFoundWhateverTheyHold) {
  struct Case {
    std::string text;
    std::size_t entries;  // in m, once merged
  };
  // Worked rows: [2, 1] is not [1, 2], so both stay (2); .NAN matches .nan and -0.0 matches 0.0,
  // so only the own entries stay (2); '1' is a string and 1 an integer (2); in the last row C
  // offers only keys that A and B already gave (2).
  const Case cases[] = {
      {"a: &A {? [1, 2]: x}\nm: {? [1, 2]: own, <<: *A}\n", 1},
      {"a: &A {? [1, 2]: x}\nm: {? [2, 1]: own, <<: *A}\n", 2},
      {"k: &k {a: [b]}\na: &A {? *k : x}\nm: {? {a: [b]}: own, <<: *A}\n", 1},
      {"a: &A {.nan: x, 0.0: y}\nm: {.NAN: own, -0.0: own, <<: *A}\n", 2},
      {"a: &A {1: x}\nm: {'1': own, <<: *A}\n", 2},
      {"a: &A {x: 1}\nb: &B {? [1]: 2}\nc: &C {? [1]: 3, x: 4}\nm: {<<: [*A, *B, *C]}\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tree = merged_tree_of(c.text);
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    EXPECT_EQ(lookup(*tree, "m")->entries().size(), c.entries);
  }
}

// Mappings in a merge sequence are taken in order and an earlier key is kept, so timeout-secs is 1
// and the entries are timeout-secs and x from a, and y from b.
TEST(MergeKeys, FirstMappingOfASequenceWins) {
  const auto tree = merged_tree_of(
      "a: &a {timeout-secs: 1, x: 1}\nb: &b {timeout-secs: 2, y: 2}\n"
      "m: {<<: [*a, *b]}\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  const NodePtr m = lookup(*tree, "m");
  EXPECT_EQ(describe(*lookup(m, "timeout-secs")), "integer `1`");
  EXPECT_EQ(describe(*lookup(m, "y")), "integer `2`");
  EXPECT_EQ(m->entries().size(), 3U);
}

// Merging copies the source's entries as they were built, not as merged, so m gains no deep.
TEST(MergeKeys, MergesDoNotChain) {
  const auto tree =
      merged_tree_of("inner: &i {deep: 1}\nouter: &o {<<: *i, shallow: 2}\nm: {<<: *o}\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  const NodePtr m = lookup(*tree, "m");
  EXPECT_EQ(lookup(m, "deep"), nullptr);
  EXPECT_EQ(describe(*lookup(m, "shallow")), "integer `2`");
  // The inner "<<" arrives as an ordinary entry.
  ASSERT_NE(lookup(m, "<<"), nullptr);
  // The anchored mapping itself is merged where it stands.
  EXPECT_EQ(describe(*lookup(lookup(*tree, "outer"), "deep")), "integer `1`");
}

// Although merges do not chain through a source, a << inside one of its values is still applied,
// so m's sub gains k.
TEST(MergeKeys, MergesInsideMergedValuesApply) {
  const auto tree = merged_tree_of("base: &b {sub: {<<: {k: 1}}}\nm: {<<: *b}\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(describe(*lookup(lookup(lookup(*tree, "m"), "sub"), "k")), "integer `1`");
}

// Only an untagged << key merges; with a tag the entry stays as it is and no k appears in m.
TEST(MergeKeys, TaggedKeyIsNotAMergeKey) {
  const auto tree = merged_tree_of("m: {!x <<: {k: 1}}\n");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(lookup(lookup(*tree, "m"), "k"), nullptr);
}

// Every entry a merge key offers counts as its key and its value against the
// node limit, taken or dropped, once per merging mapping however often that
// mapping is shared; the limit's error stands at the merged value that
// breached it.
TEST(MergeKeys, OfferedEntriesCountAgainstTheNodeLimit) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t merged;  // nodes the merges add to those of the text
    Mark breach;         // where the last one is counted
  };
  // Worked rows: A's two entries give 4 nodes; the same A twice in a sequence gives 8; m merging O
  // adds O's two written entries (4) to O merging A (2), making 6; O shared three times still adds
  // 2; entries whose values alias a 4-item list add 2 nodes each, none for the list's items.
  const Case cases[] = {
      {"alias of a mapping", "a: &A {x: 1, y: 2}\nb: {<<: *A}\n", 4, {2, 9}},
      {"entries the mapping overrides", "a: &A {x: 1, y: 2}\nb: {x: 0, <<: *A}\n", 4, {2, 15}},
      {"mapping written in place", "b: {<<: {x: 1}}\n", 2, {1, 9}},
      {"sequence of mappings", "a: &A {x: 1}\nb: &B {x: 2, y: 3}\nc: {<<: [*A, *B]}\n", 6, {3, 14}},
      {"the same mapping twice in a sequence",
       "a: &A {x: 1, y: 2}\nc: {<<: [*A, *A]}\n",
       8,
       {2, 14}},
      {"merge of a mapping that merges",
       "a: &A {x: 1}\no: &O {<<: *A, z: 2}\nm: {<<: *O}\n",
       6,
       {3, 9}},
      {"shared merging mapping counted once",
       "a: &A {x: 1}\no: &O {<<: *A}\nc: [*O, *O, *O]\n",
       2,
       {2, 12}},
      {"merged values that are aliases",
       "l: &L [1, 2, 3, 4]\na: &A {x: *L, y: *L}\nb: {<<: *A}\n",
       4,
       {3, 9}},
      {"merge below a merged value", "a: &A {s: {<<: {k: 1}}}\nb: {<<: *A}\n", 4, {2, 9}},
      {"merge inside a sequence item", "b: {k: [{<<: [{x: 1}]}]}\n", 2, {1, 15}},
      {"tagged key is no merge key", "b: {!t <<: {x: 1}}\n", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = parse(c.text);
    ASSERT_TRUE(document.has_value()) << document.error().message();
    Limits limits;
    // The limit is the parse's own node count plus the merged nodes, so the text passes only if
    // the merges add at most c.merged.
    limits.max_nodes = document->nodes() + c.merged;
    const auto at_limit = tree_of(c.text, limits);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    EXPECT_TRUE(apply_merge_keys(*at_limit).has_value());
    // A tagged << offers nothing, so there is no lower limit to fail.
    if (c.merged == 0) {
      continue;
    }
    // Failing from tree_of alone, without apply_merge_keys, shows the offered entries are counted
    // while the tree is built; the error must name the lowered limit and the breach mark.
    limits.max_nodes -= 1;
    const auto above = tree_of(c.text, limits);
    ASSERT_FALSE(above.has_value());
    EXPECT_EQ(
        above.error(),
        Error(fmt::format("YAML limit exceeded: more than {} nodes", limits.max_nodes), c.breach));
  }
}

// A << value must be a mapping or a sequence of mappings; a scalar, null, a nested sequence or a
// tagged mapping fails, and the error must equal an Error built from the reason alone.
TEST(MergeKeys, ValuesThatCannotBeMerged) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"m: {<<: 5}\n", "expected a mapping or list of mappings for merging, but found scalar"},
      {"m: {<<: ~}\n", "expected a mapping or list of mappings for merging, but found scalar"},
      {"m: {<<: [{a: 1}, 5]}\n", "expected a mapping for merging, but found scalar"},
      {"m: {<<: [[{a: 1}]]}\n", "expected a mapping for merging, but found sequence"},
      {"m: {<<: !t {a: 1}}\n", "unexpected tagged value in merge"},
      {"m: {<<: [!t {a: 1}]}\n", "unexpected tagged value in merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tree = merged_tree_of(c.text);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), Error(c.reason));
  }
}

}  // namespace
}  // namespace quellmar::yaml
