// One event through the outputs.
#include "logging/detail/sink.hpp"

#include <atomic>
#include <ctime>
#include <utility>

namespace quellmar::logging::detail {

Timestamp read_system_clock() noexcept {
  using namespace std::chrono;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
    return std::nullopt;
  }
  // Nanoseconds are truncated to whole microseconds.
  return sys_time<microseconds>(seconds(now.tv_sec) + microseconds(now.tv_nsec / 1000));
}

std::uint32_t current_thread_number() noexcept {
  static std::atomic<std::uint32_t> last_number{0};
  // Initialised once per thread on its first call; adding 1 makes the numbers start at 1. Relaxed
  // order suffices, since only the uniqueness of each number matters.
  thread_local const std::uint32_t number = last_number.fetch_add(1, std::memory_order_relaxed) + 1;
  return number;
}

Sink::Sink(Filter filter, SinkOptions options)
    : filter_(std::move(filter)),
      colour_(options.colour),
      clock_(options.clock),
      console_(options.console_fd),
      file_(std::move(options.file)) {}

void Sink::write(Level level, std::string_view target, std::string_view message) {
  // Reused by each thread, so that a console line costs no allocation.
  thread_local std::string line;
  // The clock is read once, so the console and file lines of an event share one timestamp.
  LineParts parts{clock_(), level, current_thread_number(), target, message};
  line.clear();
  append_line(line, parts, colour_);
  console_.write(line);
  if (file_) {
    // The file line is built from the same parts without the thread id, with the same colour
    // setting.
    parts.thread_number.reset();
    std::string file_line;
    // The file line is never longer than the console line, since it only lacks the thread id.
    file_line.reserve(line.size());
    append_line(file_line, parts, colour_);
    // Moved into the queue, and dropped if the queue is full.
    file_->push(std::move(file_line));
  }
}

void Sink::flush() {
  if (file_) {
    file_->flush();
  }
}

}  // namespace quellmar::logging::detail
