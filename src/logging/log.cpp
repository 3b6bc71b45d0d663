// The process-wide state: the installed sink and the test capture.
#include "logging/log.hpp"

#include <atomic>
#include <cassert>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "logging/detail/sink.hpp"
#include "logging/setup.hpp"

namespace quellmar::logging {
namespace {

// Installed once and never freed: any thread may be writing through it at
// any time until the process ends.
std::atomic<detail::Sink*> installed_sink{nullptr};

// Sinks replaced by a later init_logging, kept alive (and reachable) for the
// same reason.
void retire(detail::Sink* sink) {
  // Heap-allocated and never deleted, so destruction at exit cannot free a sink that another
  // thread is still writing through.
  static auto* retired = new std::vector<std::unique_ptr<detail::Sink>>;
  // Guards concurrent init_logging calls that retire sinks at the same time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  retired->emplace_back(sink);
}

// active, read under the mutex, decides whether an event is recorded; capture_active mirrors it
// only to keep the fast path free of locking.
struct CaptureState {
  std::mutex mutex;
  bool active = false;
  std::vector<Event> events;
};

// Never destroyed, like the sink: threads may log while the process exits.
CaptureState& capture_state() {
  static auto* state = new CaptureState;
  return *state;
}

// Read on every event, so kept apart from the rest of the capture.
std::atomic<bool> capture_active{false};

}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
  // A live Capture enables every event, even before any sink is installed.
  if (capture_active.load(std::memory_order_relaxed)) {
    return true;
  }
  // Acquire pairs with the acq_rel exchange in install, so a sink seen here is seen fully built.
  const detail::Sink* sink = installed_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter().enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (capture_active.load(std::memory_order_relaxed)) {
    CaptureState& capture = capture_state();
    std::lock_guard lock(capture.mutex);
    // The atomic is only a hint; checking again under the mutex keeps an event that races with
    // ~Capture from being recorded after the capture has ended.
    if (capture.active) {
      capture.events.push_back({level, std::string(target), std::string(message)});
    }
  }
  // The sink's filter is checked again because enabled() may have passed the event only for the
  // Capture; without this, captured events of every level would reach the outputs.
  if (detail::Sink* sink = installed_sink.load(std::memory_order_acquire);
      sink != nullptr && sink->filter().enabled(level, target)) {
    sink->write(level, target, message);
  }
}

std::function<void(std::string_view)> library_debug_sink(std::string_view target) {
  // The answer is fixed when this is called: a later Capture or init_logging does not turn an
  // empty receiver into a working one.
  if (!enabled(Level::Debug, target)) {
    return {};
  }
  // The target is copied, since the receiver may outlive the caller's view.
  return
      [target = std::string(target)](std::string_view line) { write(Level::Debug, target, line); };
}

Capture::Capture() {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  // The assert is gone in builds without assertions; a nested Capture then clears the outer one's
  // events and ends recording when it is destroyed.
  assert(!capture.active && "Captures do not nest");
  capture.events.clear();
  capture.active = true;
  capture_active.store(true, std::memory_order_relaxed);
}

Capture::~Capture() {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  capture.active = false;
  capture_active.store(false, std::memory_order_relaxed);
}

std::vector<Event> Capture::events() const {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  return capture.events;
}

std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  std::vector<std::string> messages;
  for (const Event& event : capture.events) {
    if (event.level == level && event.target == target) {
      messages.push_back(event.message);
    }
  }
  return messages;
}

std::string LogFileError::message() const {
  return "Failed to open log file \"" + path.string() + "\": " + error.message();
}

namespace detail {

std::expected<std::unique_ptr<Sink>, LogFileError> build_sink(
    std::string_view filter_text, const std::optional<std::filesystem::path>& file,
    int console_fd) {
  SinkOptions options;
  // std::getenv yields null when NO_COLOR is unset.
  options.colour = colours_wanted(std::getenv("NO_COLOR"));
  options.console_fd = console_fd;
  if (file) {
    auto opened = open_log_file(*file);
    if (!opened) {
      // A file that fails to open returns before any sink is built, so the running sink stays as
      // it is.
      return std::unexpected(std::move(opened.error()));
    }
    options.file = std::make_unique<FileOutput>(*std::move(opened));
  }
  return std::make_unique<Sink>(Filter::parse_or_fallback(filter_text), std::move(options));
}

void install(std::unique_ptr<Sink> sink) {
  // The swap is atomic; the previous sink is flushed and kept alive, never deleted.
  if (Sink* previous = installed_sink.exchange(sink.release(), std::memory_order_acq_rel)) {
    previous->flush();
    retire(previous);
  } else {
    // Only the first install registers the exit flush, so flush_logging is registered once however
    // often init_logging runs.
    std::atexit(flush_logging);
  }
}

}  // namespace detail

std::expected<void, LogFileError> init_logging(std::string_view filter_text,
                                               const std::optional<std::filesystem::path>& file) {
  auto sink = detail::build_sink(filter_text, file);
  if (!sink) {
    return std::unexpected(std::move(sink.error()));
  }
  // Reached only after the sink is built, so a LogFileError leaves SIGPIPE handling unchanged.
  std::signal(SIGPIPE, SIG_IGN);
  detail::install(*std::move(sink));
  return {};
}

void flush_logging() {
  // Before init_logging there is no sink and this does nothing.
  if (detail::Sink* sink = installed_sink.load(std::memory_order_acquire)) {
    sink->flush();
  }
}

}  // namespace quellmar::logging
