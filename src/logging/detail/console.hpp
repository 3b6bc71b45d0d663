// The console output: lines written to standard output by the emitting
// thread.
#pragma once

#include <mutex>
#include <string_view>

#include <unistd.h>

namespace quellmar::logging::detail {

class ConsoleOutput {
 public:
  // Writes to |fd|; notices of failed writes go to |notice_fd|. Neither is
  // owned.
  explicit ConsoleOutput(int fd = STDOUT_FILENO, int notice_fd = STDERR_FILENO) noexcept
      : fd_(fd), notice_fd_(notice_fd) {}

  // Writes |line| in one piece: lines of different threads never interleave.
  // When the write fails the line is lost and a one-line notice naming the
  // error goes to the notice descriptor.
  void write(std::string_view line) noexcept;

 private:
  int fd_;
  int notice_fd_;
  // Held across the whole line, since a write may be partial (a pipe takes
  // larger writes in pieces).
  std::mutex mutex_;
};

// Writes all of |bytes| to |fd|, retrying after interruptions and partial
// writes. Returns 0 or the errno of the failed write.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

// Writes a one-line notice "|what|: <error text>" to |fd|, best effort.
void write_notice(int fd, std::string_view what, int error) noexcept;

}  // namespace quellmar::logging::detail
