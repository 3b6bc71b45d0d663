// A YAML text of nested aliases: level 0 is a sequence of |width| scalars,
// and each further level a sequence of |width| aliases of the level before,
// so the last level stands for width^(levels + 1) scalars.
#pragma once

#include <string>

namespace quellmar::yaml::testing {

inline std::string alias_bomb(int levels, int width) {
  std::string text = "l0: &l0 [";
  for (int i = 0; i < width; ++i) {
    text += i == 0 ? "a" : ", a";
  }
  text += "]\n";
  for (int level = 1; level <= levels; ++level) {
    const std::string name = "l" + std::to_string(level);
    const std::string previous = "*l" + std::to_string(level - 1);
    text += name + ": &" + name + " [";
    for (int i = 0; i < width; ++i) {
      text += (i == 0 ? "" : ", ") + previous;
    }
    text += "]\n";
  }
  return text;
}

}  // namespace quellmar::yaml::testing
