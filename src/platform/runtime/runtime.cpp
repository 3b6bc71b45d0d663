// Start and stop of the worker pool.
#include "platform/runtime/runtime.hpp"

#include <system_error>

#include "platform/runtime/cpus.hpp"

namespace quellmar::runtime {

std::size_t default_thread_count() noexcept {
  return usable_cpus();
}

namespace {

// Runs |context| until it is stopped or runs out of work. A handler that throws
// leaves the loop able to run again where it stopped, so a failure of one
// connection's handler does not end the worker (nor, by std::terminate, the
// process).
void run_loop(asio::io_context& context, const FailureHandler& on_failure) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      if (on_failure) {
        try {
          on_failure(std::current_exception());
        } catch (...) {
          // Reporting failed as well; the loop still goes on.
        }
      }
    }
  }
}

}  // namespace

std::expected<Runtime, std::error_code> Runtime::start(std::size_t threads,
                                                       FailureHandler on_failure) {
  if (threads == 0) {
    threads = 1;
  }
  Runtime runtime;
  try {
    runtime.contexts_.reserve(threads);
    runtime.work_.reserve(threads);
    runtime.workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      // Each loop is run by one thread only; the hint lets Asio favour it.
      auto& context = runtime.contexts_.emplace_back(std::make_unique<Loop>(1));
      runtime.work_.emplace_back(context->get_executor());
    }
    for (const auto& context : runtime.contexts_) {
      runtime.workers_.emplace_back(
          [context = context.get(), on_failure] { run_loop(*context, on_failure); });
    }
  } catch (const std::system_error& e) {
    runtime.stop();
    return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    runtime.stop();
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  return runtime;
}

Runtime::~Runtime() {
  stop();
  for (const auto& context : contexts_) {
    context->shutdown();
  }
}

std::vector<asio::any_io_executor> Runtime::executors() const {
  std::vector<asio::any_io_executor> executors;
  executors.reserve(contexts_.size());
  for (const auto& context : contexts_) {
    executors.emplace_back(context->get_executor());
  }
  return executors;
}

void Runtime::stop() {
  work_.clear();
  for (const auto& context : contexts_) {
    context->stop();
  }
  workers_.clear();  // joins
}

}  // namespace quellmar::runtime
