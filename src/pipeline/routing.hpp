// Routing rules: where a classified request goes, decided from two lists of
// intent names, a confidence threshold and one flag.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "pipeline/intent.hpp"
#include "pipeline/route.hpp"

namespace quellmar::pipeline {

struct RoutingRules {
  std::vector<std::string> local_only_intents{};
  std::vector<std::string> remote_only_intents{};
  float confidence_threshold = 0.8F;
  bool uncertain_fallback_to_remote = true;

  [[nodiscard]] static RoutingRules from_config(const config::RoutingConfig& routing);

  // The route of |classification|, by the first rule that applies: the local
  // list, the remote list (entries match an intent's name whole, ASCII case
  // folded), high confidence by intent, low confidence. Logs the decision at
  // DEBUG (target quellmar::intent). Never yields Route::cached.
  [[nodiscard]] Route route(const IntentResult& classification) const;
};

}  // namespace quellmar::pipeline
