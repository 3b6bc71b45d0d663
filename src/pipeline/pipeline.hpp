// The request pipeline: turns the messages of one non-streaming chat request
// into a PipelineResult: the intent of the last user message, the route, the
// messages to forward, suggested shell commands and triaged images.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "config/config.hpp"
#include "errors/app_error.hpp"
#include "pipeline/image_triage.hpp"
#include "pipeline/intent.hpp"
#include "pipeline/intent_classifier.hpp"
#include "pipeline/local_commands.hpp"
#include "pipeline/route.hpp"

namespace quellmar::pipeline {

struct PipelineResult {
  IntentResult classification{};
  // Compressed for the remote routes, the input unchanged otherwise.
  std::vector<chat::ChatMessage> messages{};
  // One per image reference when image triage ran, in input order.
  std::vector<ProcessedImage> images{};
  // Suggestions for local_only, none otherwise.
  std::vector<LocalCommand> local_commands{};
  bool local = false;  // route == Route::local_only
  Route route = Route::remote_only;

  friend bool operator==(const PipelineResult&, const PipelineResult&) = default;
};

class Pipeline {
 public:
  // Builds the pipeline and its local model client from |config|, which it
  // keeps. Errors: the client's, an AppError::Config holding a
  // ConfigError::Validation with the HTTP client's text.
  [[nodiscard]] static std::expected<Pipeline, AppError> create(config::Config config);

  // One run: classification (the local model, or the keyword classifier when
  // asking it fails), routing, then command suggestions (local_only) or
  // compression (the remote routes), then image triage when enabled. Logs its
  // stages at INFO (target quellmar::pipeline). Classification failures never
  // end the run; no stage can fail today, so the error is reserved.
  //
  // The pipeline only reads itself, so runs may overlap freely; it must stay
  // alive until the returned awaitable completes. |tools| is accepted and not
  // consulted.
  [[nodiscard]] boost::asio::awaitable<std::expected<PipelineResult, AppError>> process(
      std::vector<chat::ChatMessage> messages, std::vector<chat::ImageUrl> images,
      std::optional<std::vector<chat::Tool>> tools) const;

  [[nodiscard]] const config::Config& config() const noexcept { return config_; }
  [[nodiscard]] const IntentClassifier& classifier() const noexcept { return classifier_; }

 private:
  Pipeline(config::Config config, IntentClassifier classifier);

  config::Config config_;
  IntentClassifier classifier_;
  config::ImagePipelineConfig image_config_;
  config::ToolExecutionConfig tool_config_;
  config::TextCompressionConfig compression_config_;
};

}  // namespace quellmar::pipeline
