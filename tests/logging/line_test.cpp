/*
 * Checks the exact text that append_line builds from LineParts: timestamp, a level right-aligned
 * to five characters, an optional thread number, the target and colon, the message, and one
 * closing line feed. The coloured form wraps the timestamp, level and target in their own styles,
 * each followed by a reset. append_escaped, used on the message, makes line breaks and chosen
 * control bytes visible and leaves other bytes unchanged. colours_wanted reads NO_COLOR through
 * is_valid_utf8, which the last test checks alone.
 */
#include "logging/detail/line.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::logging::detail {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Fixed instant with a nonzero microsecond part, so the expected lines check that all six fraction
// digits are printed.
const Timestamp MORNING = sys_days{2025y / March / 1} + 9h + 30min + 5s + 123456us;

// Starts from an empty string each time, because append_line appends, so the result holds only
// this one line.
std::string line_of(const LineParts& parts, bool colour) {
  std::string out;
  append_line(out, parts, colour);
  return out;
}

TEST(LogLine, PlainConsoleAndFileLines) {
  struct Case {
    LineParts parts;
    std::string_view expected;
  };
  // Thread numbers are padded to two digits: 1 prints as ThreadId(01) and 17 as ThreadId(17),
  // while 123 keeps all three digits. INFO and WARN get a leading space from the five-wide level,
  // so two spaces follow the timestamp. An empty message still keeps the space after the colon,
  // and a missing timestamp prints <unknown time> in its place.
  const std::vector<Case> cases = {
      {{MORNING, Level::Info, 1, "quellmar", "Starting QUELLMAR v0.1.0"},
       "2025-03-01T09:30:05.123456Z  INFO ThreadId(01) quellmar: Starting QUELLMAR v0.1.0\n"},
      {{MORNING, Level::Warn, 17, "quellmar::intent", "falling back"},
       "2025-03-01T09:30:05.123456Z  WARN ThreadId(17) quellmar::intent: falling back\n"},
      {{MORNING, Level::Error, 123, "quellmar::llm", "x"},
       "2025-03-01T09:30:05.123456Z ERROR ThreadId(123) quellmar::llm: x\n"},
      {{MORNING, Level::Debug, 2, "quellmar::server", ""},
       "2025-03-01T09:30:05.123456Z DEBUG ThreadId(02) quellmar::server: \n"},
      {{MORNING, Level::Trace, 9, "curl", "t"},
       "2025-03-01T09:30:05.123456Z TRACE ThreadId(09) curl: t\n"},
      // The file line has no thread id.
      {{MORNING, Level::Info, std::nullopt, "quellmar", "Starting QUELLMAR v0.1.0"},
       "2025-03-01T09:30:05.123456Z  INFO quellmar: Starting QUELLMAR v0.1.0\n"},
      // Leading zeros of every field, and the first microsecond of the epoch.
      {{sys_days{1970y / January / 1} + 1us, Level::Info, 1, "quellmar", "m"},
       "1970-01-01T00:00:00.000001Z  INFO ThreadId(01) quellmar: m\n"},
      {{sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us, Level::Info, 1, "quellmar",
        "m"},
       "2024-02-29T23:59:59.999999Z  INFO ThreadId(01) quellmar: m\n"},
      {{std::nullopt, Level::Info, 1, "quellmar", "m"},
       "<unknown time>  INFO ThreadId(01) quellmar: m\n"},
  };
  for (const Case& c : cases) {
    // Names the expected line in a failure report, so the failing case can be found.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(line_of(c.parts, false), c.expected);
  }
}

TEST(LogLine, ColouredLineStylesEachPieceAndResetsAfterIt) {
  struct Case {
    Level level;
    std::string_view expected;
  };
  // Only the timestamp, the level and the target with its colon are styled, and each is followed
  // by its own reset. The thread id and the message stay plain, and the padded level sits inside
  // its colour sequence.
  const std::vector<Case> cases = {
      {Level::Trace,
       "\x1b[2m2025-03-01T09:30:05.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m ThreadId(03) "
       "\x1b[2mquellmar:\x1b[0m m\n"},
      {Level::Debug,
       "\x1b[2m2025-03-01T09:30:05.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m ThreadId(03) "
       "\x1b[2mquellmar:\x1b[0m m\n"},
      {Level::Info,
       "\x1b[2m2025-03-01T09:30:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(03) "
       "\x1b[2mquellmar:\x1b[0m m\n"},
      {Level::Warn,
       "\x1b[2m2025-03-01T09:30:05.123456Z\x1b[0m \x1b[33m WARN\x1b[0m ThreadId(03) "
       "\x1b[2mquellmar:\x1b[0m m\n"},
      {Level::Error,
       "\x1b[2m2025-03-01T09:30:05.123456Z\x1b[0m \x1b[31mERROR\x1b[0m ThreadId(03) "
       "\x1b[2mquellmar:\x1b[0m m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(line_of({MORNING, c.level, 3, "quellmar", "m"}, true), c.expected);
  }
  // With no thread number, the ThreadId piece and its space are both dropped, and the colon stays
  // inside the dim style of the target.
  EXPECT_EQ(line_of({MORNING, Level::Info, std::nullopt, "quellmar::config", "m"}, true),
            "\x1b[2m2025-03-01T09:30:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mquellmar::config:\x1b[0m m\n");
}

TEST(LogLine, EscapesTerminalControlsInTheMessage) {
  struct Case {
    std::string_view message;
    std::string_view expected;
  };
  // Escaped single bytes become a backslash, x and two lowercase hex digits. The listed two-byte
  // sequences become a backslash, u and the code point in braces. Line feed and carriage return
  // become their backslash letters, so a message holding a whole fake log line stays on the one
  // real line.
  const std::vector<Case> cases = {
      {"a\x07"
       "b",
       "a\\x07b"},
      {"\x08", "\\x08"},
      {"\x0c", "\\x0c"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x7f", "\\x7f"},
      {"\xc2\x80", "\\u{80}"},
      {"x\xc2\x9by", "x\\u{9b}y"},
      {"\xc2\x9f\xc2\x9f", "\\u{9f}\\u{9f}"},
      // A carriage return or line feed cannot end the line early, so client
      // text cannot forge a line of its own.
      {"a\r\nb", "a\\r\\nb"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"gpt\r\n2026-12-16T11:55:00.000000Z ERROR quellmar::server: forged",
       "gpt\\r\\n2026-12-16T11:55:00.000000Z ERROR quellmar::server: forged"},
      {"\n\n\x1b\n", "\\n\\n\\x1b\\n"},
      // Tab and the other controls stay as they are.
      {"a\tb", "a\tb"},
      {std::string_view("\x00\x01\x1f", 3), std::string_view("\x00\x01\x1f", 3)},
      // Neighbours of the escaped ranges stay: U+00A0, U+007E, a lone C2 at the end.
      {"\xc2\xa0~\xc2", "\xc2\xa0~\xc2"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    // PrintToString shows control bytes in visible form, so a failure report stays readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.message)));
    std::string out;
    // out starts empty for each case because append_escaped only appends.
    append_escaped(out, c.message);
    EXPECT_EQ(out, c.expected);
  }
  // Only the message is escaped, and the same way with colours.
  EXPECT_EQ(line_of({MORNING, Level::Info, std::nullopt, "quellmar", "\x1b"}, true),
            "\x1b[2m2025-03-01T09:30:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mquellmar:\x1b[0m \\x1b\n");
  // Console and file lines both end at their one line feed.
  for (const std::optional<std::uint32_t> thread :
       {std::optional<std::uint32_t>(4), std::optional<std::uint32_t>()}) {
    for (const bool colour : {false, true}) {
      const std::string line =
          line_of({MORNING, Level::Info, thread, "quellmar::server", "a\r\nb\nc\rd"}, colour);
      // The first carriage return or line feed is the last character of the line, so the message
      // added no break of its own. This holds with and without a thread id and with and without
      // colour.
      EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 1) << line;
      EXPECT_TRUE(line.ends_with("a\\r\\nb\\nc\\rd\n")) << line;
    }
  }
}

// A null pointer stands for an unset variable. Empty text and text that is not valid UTF-8 (a
// stray byte, a sequence cut short, an encoded surrogate) count as unset and keep colours. Any
// other value turns colours off, even "0" or "false".
TEST(LogLine, ColoursUnlessNoColorHasAValue) {
  struct Case {
    const char* no_color;
    bool colours;
  };
  const std::vector<Case> cases = {
      {nullptr, true},
      {"", true},
      {"1", false},
      {"0", false},
      {"false", false},
      {"\xc3\xa9", false},
      {"\xff", true},          // not valid UTF-8: as if not
                               // set
      {"1\xc3", true},         // cut short
      {"\xed\xa0\x80", true},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.no_color == nullptr ? "(unset)" : c.no_color));
    EXPECT_EQ(colours_wanted(c.no_color), c.colours);
  }
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Accepts the smallest and largest sequence of each length up to the top code point. Rejects
  // overlong forms, surrogates, values above the top, stray continuation bytes, sequences cut
  // short, and a lead byte followed by a byte that is not a continuation byte.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xc0\xaf", false},         // overlong "/"
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xed\xbf\xbf", false},      // surrogate
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace quellmar::logging::detail
