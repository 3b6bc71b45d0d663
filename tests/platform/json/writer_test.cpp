/*
 * Checks the text the JSON writer produces for floats, doubles, strings and whole values. The f32
 * and f64 helpers collect each number's output in a fresh string, so every case compares exactly
 * the written text. Each test walks a table of inputs and expected outputs, and SCOPED_TRACE names
 * the expected text so that a failure shows which row broke. The value tests build objects and
 * arrays in code and compare the writer's output for them, keys included.
 */
#include "platform/json/writer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quellmar::json {
namespace {

// Starts from an empty string, so the result holds only what write_f32 appended; f64 below does
// the same for doubles.
std::string f32(float value) {
  std::string out;
  write_f32(out, value);
  return out;
}

std::string f64(double value) {
  std::string out;
  write_f64(out, value);
  return out;
}

TEST(WriteF32, PlainAndExponentForms) {
  struct Case {
    float value;
    std::string_view expected;
  };
  // Rows sit on each side of the border between plain and exponent form: 0.000001 (exponent -6)
  // stays plain while 1e-7 switches, and 1e12 stays plain while 1e13 switches. Positive exponents
  // carry '+', whole plain numbers keep ".0", and infinities and NaN are written as null. The
  // value 0.123456789 narrowed to float prints as 0.12345679, the float's shortest digits.
  const Case cases[] = {
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {1.0F, "1.0"},
      {-1.0F, "-1.0"},
      {0.7F, "0.7"},
      {12.5F, "12.5"},
      {static_cast<float>(0.123456789), "0.12345679"},
      {0.000001F, "0.000001"},  // g = -6, the last plain exponent
      {1e-7F, "1e-7"},
      {1.5e-7F, "1.5e-7"},
      {1e12F, "1000000000000.0"},  // g = 12, the last plain exponent
      {1e13F, "1e+13"},
      {-2.5e13F, "-2.5e+13"},
      {3.4028235e38F, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(f32(c.value), c.expected);
  }
}

TEST(WriteF64, PlainAndExponentForms) {
  struct Case {
    double value;
    std::string_view expected;
  };
  // For doubles the plain range runs from exponent -5 to 15. A widened 0.7F prints as
  // 0.699999988079071 because the digits are the shortest that give back the double's own bits,
  // not the bits of the float it came from.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.7, "0.7"},  // the double's own shortest digits
      {static_cast<double>(0.7F), "0.699999988079071"},
      {0.00001, "0.00001"},  // g = -5, the last plain exponent
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},  // g = 15, the last plain exponent
      {1e16, "1e+16"},
      {1.2345678901234568e22, "1.2345678901234568e+22"},
      {1e300, "1e+300"},
      {-1e-300, "-1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(f64(c.value), c.expected);
  }
}

TEST(WriteString, EscapesQuoteBackslashAndControlBytesOnly) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Starting with "<" shows that write_string appends to out instead of replacing it.
    std::string out = "<";
    write_string(out, c.text);
    EXPECT_EQ(out, "<" + std::string(c.expected));
  }
}

// Long text is scanned in words of eight bytes: every byte that needs an
// escape is found wherever it sits in a word, and the bytes next to the
// escaped ones in value ('!', '#', '[', ']', 0x20, 0x7f, 0x80, 0xff) pass.
TEST(WriteString, FindsEachEscapeAtEveryOffsetOfALongText) {
  struct Byte {
    char byte;
    std::string_view written;
  };
  // '!' and '#' sit on either side of '"' (0x22), '[' and ']' on either side of '\\', space sits
  // just above 0x1f, and 0x7f, 0x80 and 0xff cover the high bytes.
  const Byte bytes[] = {
      {'"', R"(\")"},
      {'\\', R"(\\)"},
      {'\n', R"(\n)"},
      {'\x00', R"(\u0000)"},
      {'\x1f', R"(\u001f)"},
      {'!', "!"},
      {'#', "#"},
      {'[', "["},
      {']', "]"},
      {' ', " "},
      {'\x7f', "\x7f"},
      {'\x80', "\x80"},
      {'\xff', "\xff"},
  };
  for (const Byte& b : bytes) {
    // Offsets 0 to 19 put the byte at every position of two eight-byte words and of the four-byte
    // tail after them.
    for (std::size_t offset = 0; offset < 20; ++offset) {
      SCOPED_TRACE(testing::Message()
                   << "byte " << int(static_cast<unsigned char>(b.byte)) << " at " << offset);
      std::string text(20, 'x');
      text[offset] = b.byte;
      std::string out;
      write_string(out, text);
      // For example, '"' at offset 3 expects three x's, then \", then 16 x's.
      EXPECT_EQ(out, "\"" + std::string(offset, 'x') + std::string(b.written) +
                         std::string(19 - offset, 'x') + "\"");
    }
  }
}

// Keys go in out of order and come out ascending by bytes, so "Zeta" (0x5a) comes before the
// lowercase keys and "é" (lead byte 0xc3) comes last. The nested "properties" object is sorted
// too. Double 100.0 keeps ".0", unsigned 100 does not, and infinity inside an array is written as
// null.
TEST(WriteValue, SortsKeysAtEveryLevelAndKeepsNumberForms) {
  Object inner;
  inner.emplace("z", Value(nullptr));
  inner.emplace("a", Value(Array{Value(true), Value(false)}));
  Object outer;
  outer.emplace("type", Value("object"));
  outer.emplace("properties", Value(std::move(inner)));
  outer.emplace("required", Value(Array{}));
  outer.emplace("Zeta", Value(Object{}));
  outer.emplace("\xc3\xa9", Value(std::uint64_t{100}));
  outer.emplace("n", Value(Array{Value(std::int64_t{-3}), Value(1.5), Value(100.0),
                                 Value(std::numeric_limits<double>::infinity())}));
  EXPECT_EQ(to_string(Value(std::move(outer))),
            R"({"Zeta":{},"n":[-3,1.5,100.0,null],"properties":{"a":[true,false],"z":null},)"
            R"("required":[],"type":"object",")"
            "\xc3\xa9"
            R"(":100})");
}

// Both integer extremes are written in full. A positive int builds Kind::Unsigned and a negative
// one builds Kind::Signed.
TEST(WriteValue, IntegersAtTheirLimits) {
  EXPECT_EQ(to_string(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_string(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_string(Value(0)), "0");
  EXPECT_EQ(Value(5).kind(), Kind::Unsigned);
  EXPECT_EQ(Value(-5).kind(), Kind::Signed);
}

}  // namespace
}  // namespace quellmar::json
