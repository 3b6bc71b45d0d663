// Helpers shared by the configuration tests.
#pragma once

#include <functional>

#include "config/config.hpp"

namespace quellmar::config::testing {

// The configuration of an empty document, changed by |change|.
inline Config config_with(const std::function<void(Config&)>& change) {
  Config config = Config::section_defaults();
  change(config);
  return config;
}

}  // namespace quellmar::config::testing
