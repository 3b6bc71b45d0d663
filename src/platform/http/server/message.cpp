/*
 * Headers keeps fields in insertion order; add appends without merging duplicate names, and find
 * returns the first field whose name matches ignoring ASCII case.
 */
#include "platform/http/server/message.hpp"

#include <algorithm>
#include <utility>

#include "platform/http/detail/ascii.hpp"

namespace quellmar::http {

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  const auto it = std::ranges::find_if(fields_, [name](const Header& field) {
    return detail::equals_ignoring_ascii_case(field.name, name);
  });
  if (it == fields_.end()) {
    return std::nullopt;
  }
  // The view refers to the stored string, so a later add may invalidate it.
  return it->value;
}

}  // namespace quellmar::http
