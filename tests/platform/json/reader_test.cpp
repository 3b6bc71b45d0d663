/*
 * Checks the JSON reader against fixed texts. parse() turns a whole text into a Value, whose kind
 * is checked and which is written back through to_string, so each case gives both the parsed form
 * and its printed form. Failures are compared by their full message, whose line and column mark
 * where reading stopped. Reader's skip_value and check_value are compared with read_value and
 * parse() on the same texts. Error's own formatting of path, reason and position is checked last.
 */
#include "platform/json/reader.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/writer.hpp"

namespace quellmar::json {
namespace {

// Numbers take the narrowest form that holds them. 18446744073709551615 is the largest unsigned
// 64-bit value and stays Unsigned, but one more becomes Float. -9223372036854775808 is the
// smallest signed one, and one below it becomes Float. Minus zero becomes Float, so its sign
// survives as -0.0.
TEST(Parse, ValuesKeepTheirForms) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view written;  // the value written back
  };
  // Floats print with a point or an exponent, so 1e2 comes back as 100.0. Values below the
  // smallest double become a zero of the same sign rather than an error. Objects print with their
  // keys sorted, as the b-before-a case shows.
  const Case cases[] = {
      {"null", Kind::Null, "null"},
      {" true ", Kind::Boolean, "true"},
      {"\n\tfalse\r\n", Kind::Boolean, "false"},
      {"0", Kind::Unsigned, "0"},
      {"18446744073709551615", Kind::Unsigned, "18446744073709551615"},
      {"-1", Kind::Signed, "-1"},
      {"-9223372036854775808", Kind::Signed, "-9223372036854775808"},
      {"-9223372036854775809", Kind::Float, "-9.223372036854776e+18"},
      {"18446744073709551616", Kind::Float, "1.8446744073709552e+19"},
      {"-0", Kind::Float, "-0.0"},
      {"1.50", Kind::Float, "1.5"},
      {"1e2", Kind::Float, "100.0"},
      {"1E-2", Kind::Float, "0.01"},
      {"2.5e+3", Kind::Float, "2500.0"},
      {"1e-400", Kind::Float, "0.0"},
      {"-1e-400", Kind::Float, "-0.0"},
      {"1e-99999999999", Kind::Float, "0.0"},
      {"0e99999999999", Kind::Float, "0.0"},
      {"1.7976931348623157e308", Kind::Float, "1.7976931348623157e+308"},
      {"4.9e-324", Kind::Float, "5e-324"},
      {R"("a\u00e9\ud83d\ude00\/")", Kind::String, "\"a\xc3\xa9\xf0\x9f\x98\x80/\""},
      {"[]", Kind::Array, "[]"},
      {"[1, [2, {}], \"x\"]", Kind::Array, "[1,[2,{}],\"x\"]"},
      {R"({"b": 1, "a": {"d": 2, "c": 3}})", Kind::Object, R"({"a":{"c":3,"d":2},"b":1})"},
      // A repeated key keeps its last value.
      {R"({"intent": "META", "intent": "SHELL"})", Kind::Object, R"({"intent":"SHELL"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse(c.text);
    // The streamed message is only built when the assertion fails, so error() is reached only on a
    // failed parse.
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(value->kind(), c.kind);
    EXPECT_EQ(to_string(*value), c.written);
  }
}

TEST(Parse, FailuresNameTheReasonLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // "nul" fails as an early end after three bytes, but "nulL" fails as a wrong identifier at its
  // fourth byte. In the first object case, the second object opens at column 21, after the 19-byte
  // object and a space.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"The intent is shell.", "expected value at line 1 column 1"},
      {"{\"intent\": \"SHELL\"} {\"x\": 1}", "trailing characters at line 1 column 21"},
      {"[1] ]", "trailing characters at line 1 column 5"},
      {"{\"intent\": ", "EOF while parsing a value at line 1 column 11"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-1e99999999999", "number out of range at line 1 column 13"},
      {"--1", "invalid number at line 1 column 2"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 2"},
      {"{\n  \"a\": [\n    1,\n  }", "expected value at line 4 column 3"},
      // What follows a lone leading surrogate fails as it would on its own.
      {R"("\ud83d\u00g0")", "invalid escape at line 1 column 12"},
      {R"("\ud83d\ude0")", "invalid escape at line 1 column 13"},
      {R"("\ud83d\u12)", "EOF while parsing a string at line 1 column 11"},
      {R"("\ud83d\q")", "invalid escape at line 1 column 9"},
      {R"("\ud83d\)", "EOF while parsing a string at line 1 column 8"},
      {R"("\ud83d)", "EOF while parsing a string at line 1 column 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message(), c.message);
    // Parse failures are Syntax errors with an empty path.
    EXPECT_EQ(value.error().kind(), ErrorKind::Syntax);
    EXPECT_TRUE(value.error().path().empty());
  }
}

// Each byte sequence is quoted and parsed alone. An invalid one is reported at column text.size(),
// the closing quote, not at the bad byte, so "\x80" fails at column 3.
TEST(Parse, StringsMustBeWellFormedUtf8) {
  const std::string ascii_run(40, 'a');  // past the 16-byte blocks
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"two-byte", "\xc3\xa9", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"long mixed", ascii_run + "\xe2\x82\xac" + ascii_run + "\xc3\xa9", true},
      {"lone continuation", "\x80", false},
      {"overlong", "\xc0\x80", false},
      {"overlong three-byte", "\xe0\x80\x80", false},
      {"encoded surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut short", "\xe2\x82", false},
      {"bad byte after a long ASCII run", ascii_run + "\xff", false},
      {"bad byte inside an escaped string", "\\n" + ascii_run + "\xfe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "\"" + c.bytes + "\"";
    const auto value = parse(text);
    EXPECT_EQ(value.has_value(), c.valid);
    // Checking value too keeps error() from being called on a case that wrongly parsed; the EXPECT
    // above has already reported that case.
    if (!c.valid && !value) {
      EXPECT_EQ(value.error().message(),
                "invalid unicode code point at line 1 column " + std::to_string(text.size()));
    }
  }
}

// A surrogate escape that is not half of a pair reads as U+FFFD, in strings
// and keys alike, and what follows it is read on its own.
TEST(Parse, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::string grin = "\xf0\x9f\x98\x80";
  struct Case {
    std::string name;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"leading at the end", R"("abc\ud83d")", "\"abc" + fffd + "\""},
      {"leading before a byte", R"("\ud83dx")", "\"" + fffd + "x\""},
      {"trailing alone", R"("\udc00")", "\"" + fffd + "\""},
      {"pair reversed", R"("\ude00\ud83d")", "\"" + fffd + fffd + "\""},
      {"leading before a pair", R"("\ud83d\ud83d\ude00")", "\"" + fffd + grin + "\""},
      {"leading before an escaped letter", R"("\uD83D\u0041")", "\"" + fffd + "A\""},
      {"leading before another escape", R"("\ud83d\n\\")", "\"" + fffd + "\\n\\\\\""},
      {"pair in upper case", R"("\uD83D\uDE00")", "\"" + grin + "\""},
      {"in a key", R"({"\ud83d": 1})", "{\"" + fffd + "\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(to_string(*value), c.written);
  }
}

// Depth 127 is the deepest accepted: the 128th bracket is refused, and column 128 points at it.
TEST(Parse, NestingLimit) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse(nested(127)).has_value());
  const auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded at line 1 column 128");
  // Objects count the same as arrays.
  std::string objects;
  for (int i = 0; i < 127; ++i) {
    objects += "{\"k\":";
  }
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects).has_value());
}

// skip_value stops right after the value and leaves the trailing x unread. A run of open braces
// fails at the second brace, where a key is due. reason() is the message without its position.
TEST(Reader, SkipsAnyDepthWithoutRecursion) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']') + "x";
  Reader reader(deep);
  ASSERT_TRUE(reader.skip_value());
  EXPECT_EQ(reader.offset(), deep.size() - 1);

  const std::string cut = std::string(1'000'000, '{');
  Reader cut_reader(cut);
  EXPECT_FALSE(cut_reader.skip_value());
  EXPECT_EQ(cut_reader.take_error().reason(), "key must be a string");
}

// A skipped value is checked for its form only: its numbers' range, its
// strings' UTF-8 and surrogates are not looked at, and where the grammar is
// broken it fails as it always has, which in a few cases is not where or how
// reading the value fails.
TEST(Reader, SkippedValuesAreCheckedForTheirFormOnly) {
  // Where skipped is empty, skip_value accepts the text even though parse() rejects it. For
  // example, "[1,]" is a missing value to skip_value but a trailing comma to parse().
  struct Case {
    std::string text;
    std::string skipped;  // the message of skip_value's failure, or empty
    std::string read;     // that of parse()
  };
  const Case cases[] = {
      {R"([1e999, "\ud800", "é"])", "", "number out of range at line 1 column 6"},
      {"[\"\xff\"]", "", "invalid unicode code point at line 1 column 4"},
      // The control byte is not counted as consumed.
      {"[\"a\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[1,]", "expected value at line 1 column 4", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "key must be a string at line 1 column 8",
       "trailing comma at line 1 column 8"},
      {"-", "invalid number at line 1 column 1", "EOF while parsing a value at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2", "EOF while parsing a value at line 1 column 2"},
      {"1e-", "invalid number at line 1 column 3", "EOF while parsing a value at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5", "invalid number at line 1 column 5"},
      {"-x", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3", "invalid number at line 1 column 3"},
      {R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9",
       "expected `,` or `]` at line 1 column 9"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6",
       "EOF while parsing a string at line 1 column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader(c.text);
    if (c.skipped.empty()) {
      EXPECT_TRUE(reader.skip_value());
    } else {
      ASSERT_FALSE(reader.skip_value());
      EXPECT_EQ(reader.take_error().message(), c.skipped);
    }
    const auto read = parse(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.read);
  }
}

// check_value keeps nothing, but fails exactly where and how read_value
// fails, path included, and gives the bytes of the value it read through.
TEST(Reader, CheckingAValueAgreesWithReadingIt) {
  // The texts include a success with leading space and trailing text, grammar errors at two
  // depths, out-of-range numbers, surrogate and UTF-8 errors, cut-off objects, and depth 128
  // against depth 127.
  const std::string cases[] = {
      R"( {"a": [1, -2, 3.5e1, "x\u00e9", null, true, {}]} tail)",
      R"({"a" 1})",
      R"({"a": {"b" 1}})",
      R"({"a": [0, {"b": 1e999}]})",
      R"([1, "\uDC00"])",
      R"([1, "\uD800\u00g0"])",
      "[\"\xff\"]",
      R"({"a": [1,]})",
      R"({"a")",
      R"({"a":)",
      "[" + std::string(127, '[') + std::string(128, ']'),
      std::string(127, '[') + std::string(127, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Reader kept(text);
    Value value;
    const bool read = kept.read_value(value);
    Reader checked(text);
    std::string_view bytes;
    ASSERT_EQ(checked.check_value(bytes), read);
    if (read) {
      EXPECT_EQ(checked.offset(), kept.offset());
      // The value's bytes start at its first non-space byte and end at the reader's offset.
      // Parsing them again gives the kept value.
      const std::size_t start = text.find_first_not_of(' ');
      EXPECT_EQ(bytes, text.substr(start, kept.offset() - start));
      EXPECT_EQ(parse(bytes).value(), value);
    } else {
      // A set path shows in message(), so comparing messages compares paths too.
      const Error expected = kept.take_error();
      const Error error = checked.take_error();
      EXPECT_EQ(error.message(), expected.message());
      EXPECT_EQ(error.kind(), expected.kind());
    }
  }
}

// A failed read does not stop restart from giving the same reader a new text. skip_value with a
// view returns the skipped bytes without the leading spaces and without the ", 3" that follows.
TEST(Reader, RestartedReaderReadsLikeANewOne) {
  Reader reader(R"({"a" 1})");
  Value value;
  ASSERT_FALSE(reader.read_value(value));
  reader.restart(R"( {"b": [2]} )");
  ASSERT_TRUE(reader.read_value(value));
  EXPECT_EQ(to_string(value), R"({"b":[2]})");
  std::string_view bytes;
  reader.restart(R"(  [1, {"c": 2}], 3)");
  ASSERT_TRUE(reader.skip_value(bytes));
  EXPECT_EQ(bytes, R"([1, {"c": 2}])");
}

// message() puts the path, once set, before the reason and appends the position. path_text joins
// names with dots and puts indices in brackets, with no dot before a leading index.
TEST(Error, TextForms) {
  Error error(ErrorKind::Data, "missing field `role`", 3, 7);
  EXPECT_EQ(error.message(), "missing field `role` at line 3 column 7");
  error.set_path({PathSegment("messages"), PathSegment(std::size_t{2}), PathSegment("role")});
  EXPECT_EQ(error.path_text(), "messages[2].role");
  EXPECT_EQ(error.message(), "messages[2].role: missing field `role` at line 3 column 7");
  EXPECT_EQ(error.debug(),
            R"(Error("messages[2].role: missing field `role`", line: 3, column: 7))");
  error.set_path({PathSegment(std::size_t{1}), PathSegment(std::size_t{0}), PathSegment("a")});
  EXPECT_EQ(error.path_text(), "[1][0].a");
}

}  // namespace
}  // namespace quellmar::json
