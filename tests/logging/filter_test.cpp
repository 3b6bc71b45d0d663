#include "logging/filter.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::logging {
namespace {

struct Event {
  std::string_view target;
  Level level;
  bool passes;
};

struct Case {
  std::string_view text;
  std::vector<Event> events;
};

void expect_filter(const Filter& filter, const std::vector<Event>& events) {
  for (const Event& event : events) {
    SCOPED_TRACE(testing::Message()
                 << event.target << " at level " << static_cast<int>(event.level));
    EXPECT_EQ(filter.enabled(event.level, event.target), event.passes);
  }
}

TEST(Filter, DecidesByTheMostSpecificDirective) {
  const std::vector<Case> cases = {
      // The default: INFO and more severe for every target.
      {"info",
       {{"quellmar", Level::Error, true},
        {"quellmar::server", Level::Warn, true},
        {"quellmar::intent", Level::Info, true},
        {"quellmar::intent", Level::Debug, false},
        {"curl", Level::Info, true},
        {"curl", Level::Trace, false}}},
      {"debug",
       {{"quellmar::intent", Level::Debug, true},
        {"curl", Level::Debug, true},
        {"quellmar::llm", Level::Trace, false}}},
      // A target directive covers every target that starts with it; other
      // targets are covered by nothing.
      {"quellmar=debug",
       {{"quellmar", Level::Debug, true},
        {"quellmar::pipeline", Level::Debug, true},
        {"quellmar::pipeline", Level::Trace, false},
        {"quellmar_plugin", Level::Info, true},
        {"curl", Level::Error, false},
        {"", Level::Error, false}}},
      // Target names compare exactly; level names in any letter case.
      {"QUELLMAR::server=Trace,warn",
       {{"QUELLMAR::server", Level::Trace, true},
        {"QUELLMAR::server::h2", Level::Trace, true},
        {"quellmar::server", Level::Info, false},
        {"quellmar::server", Level::Warn, true},
        {"curl", Level::Warn, true}}},
      // The longest matching target decides, wherever it stands in the list.
      {"quellmar::intent=trace,quellmar=error,info",
       {{"quellmar::intent", Level::Trace, true},
        {"quellmar::llm", Level::Warn, false},
        {"quellmar::llm", Level::Error, true},
        {"curl", Level::Info, true}}},
      // A more specific directive can also be quieter than the general one.
      {"trace,quellmar::server=off",
       {{"quellmar::server", Level::Error, false}, {"quellmar::config", Level::Trace, true}}},
      // A bare target lets every level of it through.
      {"quellmar::config",
       {{"quellmar::config", Level::Trace, true}, {"quellmar::server", Level::Error, false}}},
      // A later directive for the same target replaces the earlier one.
      {"quellmar=trace,quellmar=warn,error,debug",
       {{"quellmar", Level::Info, false},
        {"quellmar", Level::Warn, true},
        {"curl", Level::Debug, true}}},
      // Empty pieces are skipped.
      {",,warn,,", {{"quellmar", Level::Warn, true}, {"quellmar", Level::Info, false}}},
      {"OFF", {{"quellmar", Level::Error, false}}},
      // The empty text is valid and lets nothing through, not even errors.
      {"", {{"quellmar", Level::Error, false}, {"curl", Level::Error, false}}},
      {",", {{"quellmar", Level::Error, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter \"" << c.text << "\"");
    const auto filter = Filter::parse(c.text);
    ASSERT_TRUE(filter.has_value());
    expect_filter(*filter, c.events);
  }
}

TEST(Filter, ReplacesATextThatDoesNotParseByInfo) {
  const std::vector<std::string_view> invalid = {
      "info,quellmar=loud",  // no such level
      "quellmar=",           // a level is missing after "="
      "=debug",              // a target is missing before "="
      "quellmar=debug=x",
      "info, quellmar=debug",  // blanks belong to no target or level
      "quellmar =debug",
      "quellmar\x1b=debug",
      "quellmar=infox",
  };
  const std::vector<Event> as_info = {
      {"quellmar", Level::Info, true},
      {"quellmar", Level::Debug, false},
      {"curl", Level::Warn, true},
  };
  for (std::string_view text : invalid) {
    SCOPED_TRACE(testing::Message() << "filter \"" << text << "\"");
    EXPECT_FALSE(Filter::parse(text).has_value());
    expect_filter(Filter::parse_or_fallback(text), as_info);
  }
}

TEST(Filter, KeepsAValidTextWhenFallingBack) {
  expect_filter(Filter::parse_or_fallback(""), {{"quellmar", Level::Error, false}});
  expect_filter(Filter::parse_or_fallback("quellmar=trace"),
                {{"quellmar::llm", Level::Trace, true}, {"curl", Level::Error, false}});
}

}  // namespace
}  // namespace quellmar::logging
