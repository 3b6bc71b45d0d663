// Checks shared by the fuzz targets. A failed check aborts, so libFuzzer keeps
// the input that broke it as a crash artefact.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quellmar::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) {
    fail(what);
  }
}

// A reader's error position must point into the text it read: lines count
// from 1 and cannot outnumber the text's line feeds, and a column counts bytes
// already consumed on its line.
inline void check_position(std::string_view text, std::size_t line, std::size_t column) {
  auto line_feeds = static_cast<std::size_t>(std::ranges::count(text, '\n'));
  check(line >= 1 && line <= line_feeds + 1, "error line outside the text");
  check(column <= text.size(), "error column beyond the text");
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quellmar::fuzz
