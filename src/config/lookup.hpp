// Where the configuration file is looked for, and how paths are shown.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quellmar::config {

// The second place the lookup tries, relative to the working directory.
inline constexpr const char* DEFAULT_CONFIG_PATH = "config/default.yaml";

// The quoted form of a path: its text in the debug form of text, between
// double quotes with backslashes doubled ("config/default.yaml" in quotes).
[[nodiscard]] std::string quoted_path(const std::filesystem::path& path);

// Reads an environment variable: its value, or null when unset.
using GetEnv = std::function<const char*(const char*)>;

// The per-user configuration directory: $XDG_CONFIG_HOME when set and
// absolute, else $HOME/.config when HOME is absolute, then
// quellmar/quellmar/config (organisation, application, config). None when
// neither variable gives a place.
[[nodiscard]] std::optional<std::filesystem::path> user_config_dir(const GetEnv& getenv);
[[nodiscard]] std::optional<std::filesystem::path> user_config_dir();

}  // namespace quellmar::config
