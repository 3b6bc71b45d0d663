// A position in a YAML text.
#pragma once

#include <cstddef>

namespace quellmar::yaml {

// Line and column, both counted from 1; the column counts characters.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;

  friend bool operator==(const Mark&, const Mark&) = default;
};

}  // namespace quellmar::yaml
