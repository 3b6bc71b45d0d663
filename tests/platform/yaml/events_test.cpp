#include "platform/yaml/events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellmar::yaml {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

TEST(Events, KeepTheFirstDocumentWithMarksStylesAndTags) {
  const auto document = parse("a: 'x'\nb: !!int 5\nc: [*none, &k v, *k]\n");
  ASSERT_TRUE(document.has_value()) << document.error().message();
  const auto events = document->events();
  ASSERT_EQ(events.size(), 12U);

  EXPECT_EQ(events[0].type, EventType::MappingStart);
  EXPECT_EQ(events[0].end, 11U);
  EXPECT_EQ(events[1].value, "a");
  EXPECT_EQ(events[1].mark, (Mark{1, 1}));
  EXPECT_EQ(events[2].style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(events[2].mark, (Mark{1, 4}));
  EXPECT_EQ(events[4].tag, TAG_INT);
  EXPECT_EQ(events[4].mark, (Mark{2, 4}));
  EXPECT_EQ(events[6].type, EventType::SequenceStart);
  EXPECT_EQ(events[6].end, 10U);
  // An alias before its anchor has no target; one after it names the node.
  EXPECT_EQ(events[7].type, EventType::Alias);
  EXPECT_EQ(events[7].value, "none");
  EXPECT_EQ(events[7].target, Event::NO_TARGET);
  EXPECT_EQ(events[9].target, 8U);
  EXPECT_EQ(events[9].mark, (Mark{3, 18}));
  EXPECT_FALSE(document->second_document().has_value());
  // 100 replays per node event: 12 events.
  EXPECT_EQ(document->replay_limit(), 1200U);
}

TEST(Events, AnchorNamesItsNodeOnlyOnceComplete) {
  const auto document = parse("&a [*a]");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->events()[1].target, Event::NO_TARGET);
}

TEST(Events, EmptyTextsHoldNoDocument) {
  for (const std::string_view text : {"", "   \n", "# only a comment\n# and another\n"}) {
    SCOPED_TRACE(text);
    const auto document = parse(text);
    ASSERT_TRUE(document.has_value());
    EXPECT_FALSE(document->has_document());
  }
  // The document marker alone is a document holding one empty plain scalar.
  const auto marker = parse("---\n");
  ASSERT_TRUE(marker.has_value());
  ASSERT_EQ(marker->events().size(), 1U);
  EXPECT_EQ(marker->events()[0].value, "");
  EXPECT_EQ(marker->events()[0].style, ScalarStyle::Plain);
}

TEST(Events, SecondDocumentIsNotedWhereItStarts) {
  const auto document = parse("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->second_document(), (Mark{2, 1}));
  // Only the first document's events are kept.
  EXPECT_EQ(document->events().size(), 4U);
}

TEST(Events, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    Mark mark;
  };
  const Case cases[] = {
      {"a: [1, 2\n", Mark{2, 1}},
      {"a: 1\n b: 2\n", Mark{2, 3}},
      {"a: \"unterminated\n", Mark{2, 1}},
      {"a: 1\n---\nb: [\n", Mark{4, 1}},
      {"a: \x01\n", Mark{1, 4}},
      // A leading byte order mark takes no column, for libyaml's errors and
      // for those given only as a byte offset alike.
      {"\xEF\xBB\xBF"
       "a: b: c\n",
       Mark{1, 5}},
      {"\xEF\xBB\xBF"
       "a: \x01\n",
       Mark{1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto document = parse(c.text);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().mark(), c.mark) << document.error().message();
  }
}

// Each limit with a count equal to it passing and one more failing.
TEST(Events, EveryLimitPassesAtItsValueAndFailsOneAbove) {
  struct Case {
    std::string name;
    Limits limits;
    std::string at_limit;
    std::string above_limit;
    std::string reason;
  };
  const auto with = [](auto change) {
    Limits limits;
    change(limits);
    return limits;
  };
  const Case cases[] = {
      // Stream, document and sequence starts and ends, and the scalars.
      {"events", with([](Limits& l) { l.max_events = 9; }), "[a, b, c]", "[a, b, c, d]",
       "YAML limit exceeded: more than 9 parse events"},
      {"aliases", with([](Limits& l) { l.max_aliases = 3; }), "[&a x, *a, *a, *a]",
       "[&a x, *a, *a, *a, *a]", "YAML limit exceeded: more than 3 aliases"},
      {"anchors", with([](Limits& l) { l.max_anchors = 2; }), "[&a x, &b y, &a z]",
       "[&a x, &b y, &c z]", "YAML limit exceeded: more than 2 distinct anchors"},
      {"depth", with([](Limits& l) { l.max_depth = 3; }), "[[[x]]]", "[[[[x]]]]",
       "YAML limit exceeded: nesting deeper than 3 levels"},
      {"documents", with([](Limits& l) { l.max_documents = 2; }), "a\n---\nb\n",
       "a\n---\nb\n---\nc\n", "YAML limit exceeded: more than 2 documents"},
      // The sequence and its items.
      {"nodes", with([](Limits& l) { l.max_nodes = 4; }), "[a, b, c]", "[a, b, c, d]",
       "YAML limit exceeded: more than 4 nodes"},
      {"scalar bytes", with([](Limits& l) { l.max_scalar_bytes = 10; }), "abcde: fghij",
       "abcde: fghijk", "YAML limit exceeded: more than 10 bytes of scalar values"},
      // The tags of the sequence and of its items.
      {"tag bytes", with([](Limits& l) { l.max_tag_bytes = 10; }), "!abc [!abc x, !a y]",
       "!abc [!abc x, !ab y]", "YAML limit exceeded: more than 10 bytes of tags"},
      {"aliases per anchor", with([](Limits& l) {
         l.alias_ratio_threshold = 4;
         l.max_aliases_per_anchor = 2;
       }),
       "[&a x, *a, *a, *a]", "[&a x, *a, *a, *a, *a]",
       "YAML limit exceeded: 4 aliases for 1 anchors, more than 2 per anchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto passing = parse(c.at_limit, c.limits);
    EXPECT_TRUE(passing.has_value()) << passing.error().message();
    const auto failing = parse(c.above_limit, c.limits);
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error().reason(), c.reason);
    EXPECT_TRUE(failing.error().mark().has_value());
  }
}

TEST(Events, MillionEventsPassAndOneMoreFails) {
  // With the default node limit no text reaches a million events, so the
  // node limit is lifted to reach the event limit itself.
  Limits limits;
  limits.max_nodes = 2'000'000;
  // Stream, document and sequence starts and ends: 6 events.
  const std::string passing = "[" + repeat("a,", 999'993) + "a]";
  const auto document = parse(passing, limits);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->events().size(), 999'996U);

  const auto failing = parse("[" + repeat("a,", 999'994) + "a]", limits);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().reason(), "YAML limit exceeded: more than 1000000 parse events");
}

TEST(Events, DefaultLimitsAtTheirEdges) {
  struct Case {
    std::string name;
    std::string at_limit;
    std::string above_limit;
  };
  const Case cases[] = {
      {"aliases of one anchor", "[&a x" + repeat(", *a", 99) + "]",
       "[&a x" + repeat(", *a", 100) + "]"},
      {"nesting", repeat("[", 2000) + repeat("]", 2000), repeat("[", 2001) + repeat("]", 2001)},
      {"documents", repeat("--- a\n", 1024), repeat("--- a\n", 1025)},
      // The sequence is a node too.
      {"nodes", "[" + repeat("a,", 249'998) + "a]", "[" + repeat("a,", 249'999) + "a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parse(c.at_limit).has_value());
    const auto failing = parse(c.above_limit);
    ASSERT_FALSE(failing.has_value());
    EXPECT_TRUE(failing.error().reason().starts_with("YAML limit exceeded: "))
        << failing.error().reason();
  }
}

// A tag directive lets a few bytes of text stand for a long tag on every node;
// kept for each node, such tags would take far more memory than the text.
TEST(Events, TagsExpandedFromATagDirectiveCountInFull) {
  std::string text = "%TAG !big! tag:" + std::string(1024 * 1024, 'x') + "\n---\n";
  text += repeat("- !big!t v\n", 65);
  const auto document = parse(text);
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().reason(), "YAML limit exceeded: more than 67108864 bytes of tags");
}

TEST(Events, AliasesPerAnchorCountFromTheHundredthAlias) {
  // 100 aliases over 10 anchors is 10 per anchor: allowed.
  std::string text = "[";
  for (int anchor = 0; anchor < 10; ++anchor) {
    text += "&a" + std::to_string(anchor) + " x, ";
    text += repeat("*a" + std::to_string(anchor) + ", ", 10);
  }
  EXPECT_TRUE(parse(text + "end]").has_value());
  EXPECT_FALSE(parse(text + "*a0, end]").has_value());
}

}  // namespace
}  // namespace quellmar::yaml
