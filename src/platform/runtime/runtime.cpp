// Start and stop of the worker pool.
#include "platform/runtime/runtime.hpp"

#include <system_error>

namespace quellmar::runtime {

std::size_t default_thread_count() noexcept {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

std::expected<Runtime, std::error_code> Runtime::start(std::size_t threads) {
  if (threads == 0) {
    threads = 1;
  }
  Runtime runtime;
  try {
    runtime.context_ = std::make_unique<asio::io_context>(static_cast<int>(threads));
    runtime.work_.emplace(runtime.context_->get_executor());
    runtime.workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      runtime.workers_.emplace_back([context = runtime.context_.get()] { context->run(); });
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
}

void Runtime::stop() {
  if (!context_) {
    return;
  }
  work_.reset();
  context_->stop();
  workers_.clear();  // joins
}

}  // namespace quellmar::runtime
