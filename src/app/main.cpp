// Process entry of quellmar: builds the runtime, runs the start-up sequence on
// it and turns its outcome into the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

// Opens /dev/null on each of the standard descriptors that the process was
// started without. Otherwise the next descriptor opened (a socket) takes the
// number, and whatever is written to standard output or error (log lines,
// the exit report) goes into it.
void open_missing_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lower descriptors are open by now, so open gives |fd| itself.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_descriptors();
  auto runtime = quellmar::runtime::Runtime::start(quellmar::runtime::default_thread_count(),
                                                   quellmar::app::log_worker_failure);
  if (!runtime) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().message().c_str());
    return 101;
  }
  const auto outcome =
      runtime->block_on(quellmar::app::async_main(argc, argv, runtime->executors()));
  const int status = quellmar::app::report(outcome);
  // Serving tasks may still be suspended on the workers; leave without
  // unwinding them.
  std::fflush(stdout);
  std::_Exit(status);
}
