// The request pipeline.
#include "pipeline/pipeline.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "logging/excerpt.hpp"
#include "logging/log.hpp"
#include "pipeline/compression.hpp"
#include "pipeline/llm_client.hpp"

namespace quellmar::pipeline {
namespace {

constexpr std::string_view TARGET = "quellmar::pipeline";

}  // namespace

// The three sub-configs are copied from the member config_, not from the moved-from parameter.
// This works only because config_ is declared before them; reordering the members would read an
// unbuilt config_.
Pipeline::Pipeline(config::Config config, IntentClassifier classifier)
    : config_(std::move(config)),
      classifier_(std::move(classifier)),
      image_config_(config_.image_pipeline),
      tool_config_(config_.tool_execution),
      compression_config_(config_.text_compression) {}

std::expected<Pipeline, AppError> Pipeline::create(config::Config config) {
  // The client takes a copy of config.llm, so config is still whole when it is moved into the
  // pipeline below.
  auto client = LlmClient::create(config.llm);
  if (!client) {
    return std::unexpected(std::move(client).error());
  }
  // The routing rules are built from config.routing before config is moved away on the next line.
  IntentClassifier classifier(std::move(*client), RoutingRules::from_config(config.routing));
  return Pipeline(std::move(config), std::move(classifier));
}

boost::asio::awaitable<std::expected<PipelineResult, AppError>> Pipeline::process(
    std::vector<chat::ChatMessage> messages, std::vector<chat::ImageUrl> images,
    std::optional<std::vector<chat::Tool>> /*tools*/) const {
  const auto start = std::chrono::steady_clock::now();

  logging::info(TARGET, "Stage 1: Intent Classification");
  // The messages are lent as a span; they live in this coroutine's frame until it finishes.
  auto classified = co_await classifier_.classify(messages);
  if (!classified) {
    logging::warn(TARGET, "LLM classification failed: {}, falling back to fast classifier",
                  logging::excerpt(classified.error().display()));
    // fast_classify never fails, so classified always holds a value past this point.
    classified = IntentClassifier::fast_classify(messages);
  }

  PipelineResult result{.classification = std::move(*classified)};
  result.route = classifier_.route(result.classification);
  // local is derived only from the route, so the two fields never disagree.
  result.local = result.route == Route::local_only;

  switch (result.route) {
    case Route::local_only:
      // Suggestions are still filtered by intent and the tool flag. A local_only route whose
      // intent is neither SHELL nor SIMPLE_CODE above 0.8 gets none.
      result.local_commands = suggest_local_commands(tool_config_, result.classification, messages);
      // The messages are moved only after suggest_local_commands has read them.
      result.messages = std::move(messages);
      break;
    case Route::local_then_remote:
    case Route::remote_only:
      logging::info(TARGET, "Stage 2-4: Context Compression & Prompt Engineering");
      // The compressed copy replaces the input; the originals are dropped with the frame.
      result.messages = compress_messages(compression_config_, messages);
      break;
    case Route::cached:
      // Cached passes the messages on unchanged.
      result.messages = std::move(messages);
      break;
  }

  // With triage disabled or no images, result.images stays empty even when images were sent.
  if (config_.image_pipeline.enabled && !images.empty()) {
    logging::info(TARGET, "Stage 5-8: Image Processing ({} images)", images.size());
    result.images.reserve(images.size());
    for (const chat::ImageUrl& image : images) {
      result.images.push_back(triage_image(image_config_, image));
    }
  }

  // The duration cast truncates, so a run of 1.9 ms logs as 1ms.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  logging::info(TARGET, "Pipeline completed in {}ms, intent={}, route={}",
                static_cast<std::uint64_t>(elapsed.count()), result.classification.intent,
                result.route);
  // Every path reaches this line, so the awaitable never yields an error.
  co_return result;
}

}  // namespace quellmar::pipeline
