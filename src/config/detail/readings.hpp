// The two readings of a configuration text, apart, for Config::from_yaml and
// for tests.
#pragma once

#include <expected>

#include "config/config.hpp"
#include "platform/yaml/error.hpp"
#include "platform/yaml/events.hpp"
#include "platform/yaml/value.hpp"

namespace quellmar::config::detail {

// The direct reading: straight from the first document's events into the
// records, merge keys not applied ("<<" is a key no record defines). Errors
// carry the position where the reader stood.
[[nodiscard]] std::expected<Config, yaml::Error> read_direct(const yaml::Document& document);

// The fallback reading: the value tree, its merge keys, then from_value.
[[nodiscard]] std::expected<Config, yaml::Error> read_fallback(const yaml::Document& document);

// Reads a value tree into a Config: tags stripped, a null read as an empty
// mapping, every scalar taken by the kind the tree gave it. Errors carry no
// position.
[[nodiscard]] std::expected<Config, yaml::Error> from_value(const yaml::NodePtr& root);

}  // namespace quellmar::config::detail
