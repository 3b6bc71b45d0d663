// The process-wide logging facility: every event has a level, a target and a
// message. The filter is consulted before the message is formatted, so an
// event that is filtered out costs one check.
//
//   logging::info("quellmar::server", "Starting QUELLMAR proxy server on {}", address);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quellmar::logging {

// Ordered from the most to the least severe: a filter at level L lets through
// every event whose level is L or more severe.
enum class Level : std::uint8_t {
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

// Whether an event of |level| for |target| passes the installed filter (or a
// live Capture). Before init_logging nothing passes.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// Writes one event that has passed enabled(); |message| is the formatted text.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) {
    return;
  }
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

// The target of the HTTP client's own debug events (connect, tunnel, TLS
// handshake, reuse, close). Its name stays "curl", the one users' log filters
// have always named it by.
inline constexpr std::string_view CURL_TARGET = "curl";

// A receiver of a library's own debug lines, logged at DEBUG under |target|;
// empty when the filter does not let DEBUG events of |target| through, so
// that the library need not produce them at all. The filter is fixed once
// logging is installed: ask after init_logging.
[[nodiscard]] std::function<void(std::string_view)> library_debug_sink(std::string_view target);

// One recorded event, as a Capture sees it.
struct Event {
  Level level;
  std::string target;
  std::string message;

  friend bool operator==(const Event&, const Event&) = default;
};

// For tests: while a Capture lives, every event of every level and target is
// enabled and recorded here (in addition to the installed outputs). Captures
// do not nest; the events of all threads are recorded in the order written.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  [[nodiscard]] std::vector<Event> events() const;
  // The messages of the recorded events for |target| at |level|, in order.
  [[nodiscard]] std::vector<std::string> messages(Level level, std::string_view target) const;
};

}  // namespace quellmar::logging
