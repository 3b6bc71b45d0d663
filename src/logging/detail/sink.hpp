// The sink: the filter and the outputs that every event passes through once
// installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "logging/detail/console.hpp"
#include "logging/detail/file.hpp"
#include "logging/detail/line.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"

namespace quellmar::logging::detail {

// The wall clock, read once per event.
using Clock = Timestamp (*)();
[[nodiscard]] Timestamp read_system_clock() noexcept;

// The number of the calling thread: 1 for the first thread that asks, 2 for
// the next, and so on, for the whole process.
[[nodiscard]] std::uint32_t current_thread_number() noexcept;

struct SinkOptions {
  bool colour = true;
  int console_fd = STDOUT_FILENO;
  std::unique_ptr<FileOutput> file;  // none: no file output
  Clock clock = read_system_clock;
};

class Sink {
 public:
  Sink(Filter filter, SinkOptions options);

  [[nodiscard]] const Filter& filter() const noexcept { return filter_; }

  // Writes the line of an event that has passed the filter to the console
  // and queues it for the file.
  void write(Level level, std::string_view target, std::string_view message);

  // Returns once every line queued for the file so far is written.
  void flush();

 private:
  Filter filter_;
  bool colour_;
  Clock clock_;
  ConsoleOutput console_;
  std::unique_ptr<FileOutput> file_;
};

// The sink that init_logging installs, with the console lines written to
// |console_fd| (not owned). Errors: as init_logging.
[[nodiscard]] std::expected<std::unique_ptr<Sink>, LogFileError> build_sink(
    std::string_view filter_text, const std::optional<std::filesystem::path>& file,
    int console_fd = STDOUT_FILENO);

// Makes |sink| the process-wide sink, as init_logging does.
void install(std::unique_ptr<Sink> sink);

}  // namespace quellmar::logging::detail
