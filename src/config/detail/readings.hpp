// The two readings of a configuration text, apart, for Config::from_yaml and
// for tests.
#pragma once

#include <expected>

#include "config/config.hpp"
#include "platform/yaml/error.hpp"
#include "platform/yaml/events.hpp"

namespace quellmar::config::detail {

// The direct reading: straight from the first document's events into the
// records, merge keys not applied ("<<" is a key no record defines). Errors
// carry the position where the reader stood.
[[nodiscard]] std::expected<Config, yaml::Error> read_direct(const yaml::Document& document);

// The fallback reading: the value tree, its merge keys, then Config::from_value.
[[nodiscard]] std::expected<Config, yaml::Error> read_fallback(const yaml::Document& document);

}  // namespace quellmar::config::detail
