// Image triage: from its reference text alone, an image is judged decorative
// (a logo, an icon, a static asset) and dropped, or relevant and kept. No image
// is opened or fetched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/types.hpp"
#include "config/config.hpp"

namespace quellmar::pipeline {

// What happens to one image.
enum class ImageAction : std::uint8_t {
  Compressed,  // used, in compressed form
  Dropped,     // decorative, left out
};

// The outcome of triaging one image reference.
struct ProcessedImage {
  std::string source{};  // the reference text, unchanged
  std::string note{};
  std::optional<std::string> reserved_text_1{};    // nothing fills it yet
  std::optional<std::string> reserved_text_2{};    // nothing fills it yet
  std::optional<std::string> compressed_source{};  // the reference, for a Compressed image
  ImageAction action = ImageAction::Compressed;

  friend bool operator==(const ProcessedImage&, const ProcessedImage&) = default;
};

// Words that mark an image as decoration wherever they occur in its
// lower-cased reference, also inside longer words.
inline constexpr std::array<std::string_view, 11> DECORATIVE_IMAGE_KEYWORDS = {
    "logo",   "icon", "favicon",    "avatar",    "badge",      "button",
    "banner", "hero", "background", "wallpaper", "decoration",
};

// Triage of |image| by its url: Dropped when it is decorative and the
// configuration drops decorative images, Compressed otherwise.
[[nodiscard]] ProcessedImage triage_image(const config::ImagePipelineConfig& config,
                                          const chat::ImageUrl& image);

// Whether |lower_reference| (already lower-cased) names a decorative image: an
// ignored directory between two slashes or two backslashes (entries used as
// configured, case and all), a decorative keyword, or a ".ico"/".svg" ending.
[[nodiscard]] bool is_decorative_image(const config::ImagePipelineConfig& config,
                                       std::string_view lower_reference);

}  // namespace quellmar::pipeline
