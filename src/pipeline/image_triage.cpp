// Image triage.
#include "pipeline/image_triage.hpp"

#include <algorithm>

#include "platform/unicode/case.hpp"

namespace quellmar::pipeline {
namespace {

constexpr std::string_view DROPPED_NOTE = "Decorative image (logo/icon/favicon)";
constexpr std::string_view COMPRESSED_NOTE =
    "Image passed relevance check, using compressed format";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// A directory counts only with a separator on both sides, so "assets/x.png"
// (a relative path starting with the directory) is not caught here.
bool in_directory(std::string_view reference, std::string_view directory) {
  const auto enclosed = [&](char separator) {
    std::string pattern;
    pattern.reserve(directory.size() + 2);
    pattern.push_back(separator);
    pattern.append(directory);
    pattern.push_back(separator);
    return contains(reference, pattern);
  };
  // The directory is used as configured, so an entry holding upper-case letters never matches the
  // lower-cased reference.
  return enclosed('/') || enclosed('\\');
}

}  // namespace

bool is_decorative_image(const config::ImagePipelineConfig& config,
                         std::string_view lower_reference) {
  const bool in_ignored_directory = std::ranges::any_of(
      config.ignored_directories,
      [&](const std::string& directory) { return in_directory(lower_reference, directory); });
  // Keywords match as substrings, so "iconography.png" counts as decorative; the extension test
  // looks only at the very end, so "a.svg?v=1" is not caught by it.
  return in_ignored_directory ||
         std::ranges::any_of(
             DECORATIVE_IMAGE_KEYWORDS,
             [&](std::string_view word) { return contains(lower_reference, word); }) ||
         lower_reference.ends_with(".ico") || lower_reference.ends_with(".svg");
}

ProcessedImage triage_image(const config::ImagePipelineConfig& config,
                            const chat::ImageUrl& image) {
  // The lower-cased copy serves only for matching; source keeps the url as given.
  const std::string lower = unicode::to_lower(image.url);
  // With drop_decorative off, the reference is never inspected and every image is Compressed.
  if (config.drop_decorative && is_decorative_image(config, lower)) {
    return ProcessedImage{
        .source = image.url,
        .note = std::string(DROPPED_NOTE),
        .action = ImageAction::Dropped,
    };
  }
  // compressed_source is the unchanged url, and the reserved fields stay empty.
  return ProcessedImage{
      .source = image.url,
      .note = std::string(COMPRESSED_NOTE),
      .compressed_source = image.url,
      .action = ImageAction::Compressed,
  };
}

}  // namespace quellmar::pipeline
