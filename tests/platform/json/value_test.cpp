#include "platform/json/value.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace quellmar::json {
namespace {

// Numbers sit in one tape word or two by their bits: each side of every
// border reads back as itself, built or read.
TEST(Value, NumbersKeepTheirValueOnEachSideOfTheWordBorder) {
  constexpr std::uint64_t one = 1;
  const std::uint64_t unsigned_cases[] = {0, (one << 60) - 1, one << 60,
                                          std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t u : unsigned_cases) {
    SCOPED_TRACE(u);
    EXPECT_EQ(Value(u).as_u64(), u);
    const auto read = parse("[" + std::to_string(u) + "]");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(to_string(*read), "[" + std::to_string(u) + "]");
  }
  const std::int64_t signed_cases[] = {-1, -(std::int64_t{1} << 59), -(std::int64_t{1} << 59) - 1,
                                       std::numeric_limits<std::int64_t>::min()};
  for (const std::int64_t i : signed_cases) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Value(i).as_i64(), i);
    EXPECT_EQ(Value(i).as_u64(), std::nullopt);
    const auto read = parse(std::to_string(i));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->as_i64(), i);
  }
  // 0.1 and 5e-324 have low bits set, 1.5 and -0.0 do not.
  const double float_cases[] = {0.1, 1.5, -0.0, 5e-324, std::numeric_limits<double>::max()};
  for (const double f : float_cases) {
    SCOPED_TRACE(f);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*Value(f).as_f64()), std::bit_cast<std::uint64_t>(f));
    std::string text;
    write_f64(text, f);
    const auto read = parse("{\"f\":" + text + "}");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*read->find("f")->as_f64()),
              std::bit_cast<std::uint64_t>(f));
  }
}

// String lengths are stored in front of their bytes in 7-bit groups.
TEST(Value, StringsOfEveryLengthGroupReadBack) {
  for (const std::size_t length : {0, 1, 127, 128, 16383, 16384, 70000}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'x');
    EXPECT_EQ(Value(text).as_string(), text);
    const auto read = parse("{\"" + text + "\":[\"" + text + "\"]}");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(to_string(*read), "{\"" + text + "\":[\"" + text + "\"]}");
  }
}

// Strings of a large value are stored in many blocks, long ones in blocks of
// their own: each still reads back by its key, in the value, in a copy that
// outlives it, and nested in a value built in code.
TEST(Value, StringsReadBackFromEveryBlock) {
  const std::size_t lengths[] = {0, 3, 200, 5000, 16383, 16384, 40000, 70000, 1};
  std::string text = "{";
  std::vector<std::pair<std::string, std::string>> members;
  for (int round = 0; round < 6; ++round) {
    for (const std::size_t length : lengths) {
      std::string key = "k" + std::to_string(members.size());
      std::string string(length, static_cast<char>('a' + members.size() % 26));
      text += (members.empty() ? "\"" : ",\"") + key + "\":\"" + string + "\"";
      members.emplace_back(std::move(key), std::move(string));
    }
  }
  text += "}";
  std::optional<Value> read = parse(text).value();
  const Value copy = *read;
  const Value nested(Array{Value("x"), *read});
  for (const auto& [key, string] : members) {
    SCOPED_TRACE(key);
    EXPECT_EQ(read->find(key)->as_string(), string);
  }
  read.reset();
  for (const auto& [key, string] : members) {
    SCOPED_TRACE(key);
    EXPECT_EQ(copy.find(key)->as_string(), string);
  }
  EXPECT_EQ(to_string(nested), "[\"x\"," + to_string(copy) + "]");
}

// A value read from text and put inside one built in code keeps its strings,
// though they now stand after the builder's own.
TEST(Value, ReadValuesNestInBuiltOnes) {
  const auto read = parse(R"({"b":"two","a":["one",18446744073709551615,0.1]})");
  ASSERT_TRUE(read.has_value());
  const Value built(Object{
      {"first", Value("x")}, {"read", *read}, {"list", Array{Value("y"), *read, Value(-1)}}});
  EXPECT_EQ(to_string(built),
            R"({"first":"x","list":["y",{"a":["one",18446744073709551615,0.1],"b":"two"},-1],)"
            R"("read":{"a":["one",18446744073709551615,0.1],"b":"two"}})");
  EXPECT_EQ(built.find("read")->find("b")->as_string(), "two");
}

// Members stay in the order they came; lookups and the writer agree on the
// key order and on the last of a repeated key, at every level.
TEST(Value, RepeatedKeysKeepTheirLastValueWhereverTheyStand) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"a":{"z":1,"y":2,"z":3},"a":[{"k":1,"k":{}}]})", R"({"a":[{"k":{}}]})"},
      {R"({"":0,"\u0000":1,"":2})", R"({"":2,"\u0000":1})"},
      // Ascending by bytes: "Z" < "a" < "é".
      {R"({"é":1,"a":2,"Z":3})", R"({"Z":3,"a":2,"é":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(to_string(*value), c.written);
  }
  // More members than the writer sorts on its stack, each key twice.
  const auto key = [](int i) { return "\"" + std::to_string(100 + i) + "\""; };
  std::string many = "{";
  for (int i = 39; i >= 0; --i) {
    many += key(i) + ":0," + key(i) + ":" + std::to_string(i) + (i == 0 ? "}" : ",");
  }
  std::string many_written = "{";
  for (int i = 0; i < 40; ++i) {
    many_written += (i == 0 ? "" : ",") + key(i) + ":" + std::to_string(i);
  }
  many_written += "}";
  const auto large = parse(many);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(to_string(*large), many_written);

  const auto value = parse(R"({"k":"first","other":null,"k":"last"})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->find("k")->as_string(), "last");
  EXPECT_TRUE(value->find("other")->is_null());
  EXPECT_EQ(value->find("missing"), std::nullopt);
  EXPECT_EQ(Value(1).find("k"), std::nullopt);
}

TEST(Value, EqualWhenTheyWriteTheSameText) {
  const auto read = parse(R"({"b":[1,-2,0.5],"a":"x","b":[1,-2,0.5]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, Value(Object{{"a", Value("x")}, {"b", Array{Value(1), Value(-2), Value(0.5)}}}));
  EXPECT_NE(*read, Value(Object{{"a", Value("x")}}));
  EXPECT_NE(Value(1), Value(1.0));
}

// A copy owns its tape: it outlives the value it was copied from, and an
// object moved from is null.
TEST(Value, CopiesOwnTheirTape) {
  std::optional<Value> original = parse(R"({"k":["v",1]})").value();
  const Value copied = *original;
  Value assigned(2);
  assigned = *original;
  const Value moved = std::move(*original);
  const Value* const results[] = {&copied, &assigned, &moved};
  EXPECT_TRUE(original->is_null());  // NOLINT(bugprone-use-after-move)
  original.reset();
  for (const Value* value : results) {
    EXPECT_EQ(to_string(*value), R"({"k":["v",1]})");
  }
  Value scalar(-7);
  const Value scalar_copy = scalar;
  scalar = copied;
  EXPECT_EQ(scalar_copy.as_i64(), -7);
  EXPECT_EQ(to_string(scalar), R"({"k":["v",1]})");
}

// A failed reading leaves null behind, not the part it had read.
TEST(Value, AFailedReadingLeavesNull) {
  Value value("kept until read over");
  Reader reader(R"({"a":[1,2,)");
  EXPECT_FALSE(reader.read_value(value));
  EXPECT_TRUE(value.is_null());
}

}  // namespace
}  // namespace quellmar::json
