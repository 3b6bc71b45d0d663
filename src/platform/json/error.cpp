// Texts of the JSON reader's error.
#include "platform/json/error.hpp"

#include <fmt/format.h>

#include "platform/text/debug_quote.hpp"

namespace quellmar::json {

// Keys are joined by dots, and an index goes in brackets right after what precedes it with no dot:
// {"tools", 0, "function"} gives "tools[0].function", and a path that opens with an index starts
// with "[0]".
std::string Error::path_text() const {
  std::string text;
  bool first = true;
  for (const PathSegment& segment : path_) {
    if (const auto* key = std::get_if<std::string>(&segment)) {
      if (!first) {
        text.push_back('.');
      }
      text += *key;
    } else {
      fmt::format_to(std::back_inserter(text), "[{}]", std::get<std::size_t>(segment));
    }
    first = false;
  }
  return text;
}

std::string Error::message() const {
  std::string text = path_text();
  if (!path_.empty()) {
    text += ": ";
  }
  fmt::format_to(std::back_inserter(text), "{} at line {} column {}", reason_, line_, column_);
  return text;
}

std::string Error::debug() const {
  std::string text = path_text();
  if (!path_.empty()) {
    text += ": ";
  }
  text += reason_;
  // The path and the reason are quoted together as one string, while line and column stay outside
  // the quotes.
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(text), line_, column_);
}

}  // namespace quellmar::json
