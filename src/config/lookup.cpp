// Config::load and Config::from_file: the search for the configuration file,
// reading it as UTF-8 text, parsing and validating it.
#include "config/lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "platform/text/debug_quote.hpp"
#include "platform/text/detail/utf8.hpp"
#include "logging/log.hpp"

namespace quellmar::config {
namespace {

constexpr std::string_view LOG_TARGET = "quellmar::config";

// The YAML reader takes at most 64 MiB of scalar text; a file far beyond that
// (a device such as /dev/zero, a runaway generated file) is refused before it
// is held in memory.
constexpr std::size_t MAX_FILE_BYTES = 128 * 1024 * 1024;

// A place is present when the operating system gives its metadata, links
// followed; a directory is present too. Any failure counts as absent.
bool is_present(const std::filesystem::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The whole file as UTF-8 text. A directory fails as the read of one does.
std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  std::string text;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::last_os_error());
    }
    if (count == 0) {
      break;
    }
    if (text.size() + static_cast<std::size_t>(count) > MAX_FILE_BYTES) {
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidData, "configuration file is larger than 128 MiB"));
    }
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  if (!detail::is_valid_utf8(text)) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

std::optional<std::filesystem::path> absolute_dir(const char* value) {
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  std::filesystem::path path(value);
  if (!path.is_absolute()) {
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::string quoted_path(const std::filesystem::path& path) {
  return debug_quote(path.native());
}

std::optional<std::filesystem::path> user_config_dir(const GetEnv& getenv) {
  std::optional<std::filesystem::path> base = absolute_dir(getenv("XDG_CONFIG_HOME"));
  if (!base) {
    base = absolute_dir(getenv("HOME"));
    if (!base) {
      return std::nullopt;
    }
    *base /= ".config";
  }
  return *base / "quellmar" / "quellmar" / "config";
}

std::optional<std::filesystem::path> user_config_dir() {
  return user_config_dir([](const char* name) { return std::getenv(name); });
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  if (is_present(path)) {
    return from_file(path);
  }
  const std::filesystem::path default_path(DEFAULT_CONFIG_PATH);
  if (is_present(default_path)) {
    logging::info(LOG_TARGET, "Using default configuration from: {}", quoted_path(default_path));
    return from_file(default_path);
  }
  if (const auto dir = user_config_dir()) {
    const std::filesystem::path user_path = *dir / "config.yaml";
    if (is_present(user_path)) {
      logging::info(LOG_TARGET, "Using user configuration from: {}", quoted_path(user_path));
      return from_file(user_path);
    }
  }
  return std::unexpected(ConfigError::not_found(fmt::format(
      "Configuration file not found: {}. Create one from config/default.yaml", quoted_path(path))));
}

std::expected<Config, ConfigError> Config::from_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) {
    return std::unexpected(ConfigError::file_read(std::move(text).error()));
  }
  auto config = from_yaml(*text);
  if (!config) {
    return std::unexpected(ConfigError::parse(std::move(config).error()));
  }
  if (auto valid = validate(*config); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  return std::move(*config);
}

}  // namespace quellmar::config
