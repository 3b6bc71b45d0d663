// A JSON value as it was read: every member of an object in the order read,
// repeated keys included, and every number in its form. Values whose JSON
// form carries no marker of their alternative are read into it first and
// then tried against each alternative.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quellmar::json {

struct BufferedValue {
  // A member of an object. A struct of its own rather than a std::pair: a pair
  // of an incomplete type may not be named inside the variant below.
  struct Member;
  using Array = std::vector<BufferedValue>;
  using Object = std::vector<Member>;
  // Alternatives in the order of json::Kind.
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Storage value;
};

struct BufferedValue::Member {
  std::string key;
  BufferedValue value;
};

}  // namespace quellmar::json
