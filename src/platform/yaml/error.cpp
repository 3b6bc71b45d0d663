// Display and debug forms of the YAML reader's error.
#include "platform/yaml/error.hpp"

#include <fmt/format.h>

#include "platform/text/debug_quote.hpp"

namespace quellmar::yaml {

std::string Error::message() const {
  if (!mark_) {
    return reason_;
  }
  // Line and column are the 1-based values that events.cpp stores in the mark.
  return fmt::format("{} at line {} column {}", reason_, mark_->line, mark_->column);
}

std::string Error::debug() const {
  if (!mark_) {
    return fmt::format("Error({})", debug_quote(reason_));
  }
  // The reason goes through debug_quote, so any quote or line break in it is escaped and the debug
  // form stays on one line.
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(reason_), mark_->line,
                     mark_->column);
}

}  // namespace quellmar::yaml
