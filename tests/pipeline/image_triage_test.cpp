/*
 * Checks triage_image, which either drops an image reference as decorative or keeps it in
 * compressed form, each with a fixed note. A reference counts as decorative when its lower-cased
 * form holds an ignored directory between two separators, contains a decorative keyword, or ends
 * in a decorative extension. The config can replace the directory list or turn dropping off. A
 * kept image reuses its source unchanged as compressed_source.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/image_triage.hpp"

namespace quellmar::pipeline {
namespace {

constexpr std::string_view DROPPED_NOTE = "Decorative image (logo/icon/favicon)";
constexpr std::string_view COMPRESSED_NOTE =
    "Image passed relevance check, using compressed format";

// Expected result for a decorative image: the dropped note and no compressed_source.
ProcessedImage dropped(std::string source) {
  return ProcessedImage{.source = std::move(source),
                        .note = std::string(DROPPED_NOTE),
                        .action = ImageAction::Dropped};
}

// Expected result for a kept image: compressed_source equals the source it was given.
ProcessedImage compressed(const std::string& source) {
  return ProcessedImage{.source = source,
                        .note = std::string(COMPRESSED_NOTE),
                        .compressed_source = source,
                        .action = ImageAction::Compressed};
}

// Every request passes a fixed detail of "high"; only the URL appears in the expected results.
ProcessedImage triage(const config::ImagePipelineConfig& config, const std::string& url) {
  return triage_image(config, chat::ImageUrl{.url = url, .detail = "high"});
}

TEST(ImageTriage, DefaultSettings) {
  const config::ImagePipelineConfig config;
  struct Case {
    std::string url;
    ProcessedImage expected;
  };
  // The directory must have a separator on each side. A slash on one side and a backslash on the
  // other does not count. A directory at the very start has no separator before it, and
  // "my-assets" only contains the name, so both are kept. An extension counts only at the very
  // end, so "ico" and "chart.svg.png" are kept. An empty reference is also kept.
  const Case cases[] = {
      // Ignored directories need a separator on both sides.
      {"/assets/screen.png", dropped("/assets/screen.png")},
      {"./static/shot.png", dropped("./static/shot.png")},
      {"C:\\Work\\Static\\shot.png", dropped("C:\\Work\\Static\\shot.png")},
      {"https://example.com/IMG/shot.png", dropped("https://example.com/IMG/shot.png")},
      {"assets/screen.png", compressed("assets/screen.png")},
      {"/assets\\screen.png", compressed("/assets\\screen.png")},
      {"/my-assets/screen.png", compressed("/my-assets/screen.png")},
      // Keywords are plain substrings of the lower-cased reference.
      {"silicon.png", dropped("silicon.png")},
      {"heron.jpg", dropped("heron.jpg")},
      {"catalogo.webp", dropped("catalogo.webp")},
      {"UserAvatar.PNG", dropped("UserAvatar.PNG")},
      {"Decoration", dropped("Decoration")},
      // Endings, after lowering.
      {"chart.SVG", dropped("chart.SVG")},
      {"x.ico", dropped("x.ico")},
      {"ico", compressed("ico")},
      {"chart.svg.png", compressed("chart.svg.png")},
      {"screenshot-2024.png", compressed("screenshot-2024.png")},
      {"", compressed("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(triage(config, c.url), c.expected);
  }
}

// Entries are compared as written against the lowered reference. An entry with capitals can
// therefore never match, while a lower-case entry matches any case. An empty entry matches two
// adjacent separators of the same kind, and an empty list never matches.
TEST(ImageTriage, IgnoredDirectoriesAreUsedAsConfigured) {
  struct Case {
    std::string name;
    std::vector<std::string> directories;
    std::string url;
    bool decorative;
  };
  const Case cases[] = {
      {"capitals never match", {"Assets"}, "/Assets/shot.png", false},
      {"lower-case entry matches any case", {"build"}, "/BUILD/shot.png", true},
      {"empty entry matches two slashes", {""}, "https://example.com//shot.png", true},
      {"empty entry matches two backslashes", {""}, "\\\\server\\share\\shot.png", true},
      {"empty entry, single slashes", {""}, "/a/b/shot.png", false},
      {"no entries", {}, "/assets/shot.png", false},
      {"later entry matches", {"x", "y", "shots"}, "/home/shots/a.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ImagePipelineConfig config;
    config.ignored_directories = c.directories;
    const ProcessedImage image = triage(config, c.url);
    EXPECT_EQ(image, c.decorative ? dropped(c.url) : compressed(c.url));
  }
}

// With drop_decorative off, references that match a directory, a keyword or an extension are all
// kept in compressed form.
TEST(ImageTriage, KeepsDecorativeImagesWhenNotDropping) {
  config::ImagePipelineConfig config;
  config.drop_decorative = false;
  for (const std::string url : {"/assets/a.png", "Logo.png", "a.ico", "photo.png"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(triage(config, url), compressed(url));
  }
}

TEST(ImageTriage, LowersFullUnicodeBeforeMatching) {
  const config::ImagePipelineConfig config;
  // The Kelvin sign U+212A lowers to "k", which completes "background".
  const std::string kelvin = "/x/BAC\xE2\x84\xAAGROUND.png";
  EXPECT_EQ(triage(config, kelvin), dropped(kelvin));
  // U+0130 lowers to "i" and U+0307, which breaks "icon".
  const std::string dotted =
      "/x/\xC4\xB0"
      "CON.png";
  EXPECT_EQ(triage(config, dotted), compressed(dotted));
}

}  // namespace
}  // namespace quellmar::pipeline
