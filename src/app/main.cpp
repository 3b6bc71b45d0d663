// Process entry of quellmar: builds the runtime, runs the start-up sequence on
// it and turns its outcome into the exit status.
#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"
#include "platform/runtime/runtime.hpp"

int main(int argc, char** argv) {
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
