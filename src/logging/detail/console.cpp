// Writing lines to a file descriptor.
#include "logging/detail/console.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace quellmar::logging::detail {

void ConsoleOutput::write(std::string_view line) noexcept {
  int error = 0;
  {
    std::lock_guard lock(mutex_);
    // Only the write holds the lock; the notice is written after it is released, so a failing
    // output does not keep other threads waiting on the notice.
    error = write_all(fd_, line);
  }
  if (error != 0) {
    write_notice(notice_fd_, "Failed to write a log line to standard output", error);
  }
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted write wrote nothing and is retried.
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // A partial write leaves the rest for the next round of the loop.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void write_notice(int fd, std::string_view what, int error) noexcept {
  try {
    std::string notice(what);
    notice += ": ";
    // Building the text may allocate and throw; the catch keeps the function noexcept.
    notice += std::system_category().message(error);
    notice += '\n';
    (void)write_all(fd, notice);
  } catch (...) {
    // Out of memory while reporting a lost line: nothing more to do.
  }
}

}  // namespace quellmar::logging::detail
