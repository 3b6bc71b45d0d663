// Installing the process-wide log sink: the filter, the console output and,
// when a log file is configured, the file output.
//
//   if (auto installed = logging::init_logging(filter_text, config.logging.file); !installed) {
//     ... installed.error() ...
//   }
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quellmar::logging {

// The log file could not be opened or created, even after creating its
// directories.
struct LogFileError {
  std::filesystem::path path;  // as configured
  std::error_code error;       // the operating system's error

  // Failed to open log file "<path>": <error text>
  [[nodiscard]] std::string message() const;

  friend bool operator==(const LogFileError&, const LogFileError&) = default;
};

// Installs the sink for the whole process: events pass the filter of
// |filter_text| (see Filter::parse; a text that does not parse becomes
// FALLBACK_LOG_FILTER silently) and are written as lines to standard output
// and, with |file|, appended to that file by a background writer thread.
// Colours are written unless NO_COLOR is set to a non-empty value. Ignores
// SIGPIPE, so that a console whose reader has gone costs lines, not the
// process.
//
// Meant to be called once, at start-up. A later call replaces the sink (the
// earlier one is flushed and kept alive, since other threads may still be
// writing through it).
//
// Errors: LogFileError when |file| cannot be opened; nothing is installed then.
[[nodiscard]] std::expected<void, LogFileError> init_logging(
    std::string_view filter_text, const std::optional<std::filesystem::path>& file);

// Returns once every line handed to the file writer so far is in the file.
// Call it before reporting a start-up error and exiting; it also runs at exit.
void flush_logging();

}  // namespace quellmar::logging
