// The asynchronous runtime: one io_context per worker thread, so that work
// started on a context stays on its thread and never has to wake another.
// Everything that waits is a C++20 coroutine (asio::awaitable) on one of them.
//
//   auto runtime = runtime::Runtime::start();
//   if (!runtime) { ...runtime.error().message()...; }
//   int status = runtime->block_on(async_main());
#pragma once

#include <cassert>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quellmar::runtime {

namespace asio = boost::asio;

// One worker per CPU that the process may use (usable_cpus), at least one.
[[nodiscard]] std::size_t default_thread_count() noexcept;

// Told of an exception that a handler let out of a worker's loop, on that
// worker's thread (so possibly on several at once); the worker then goes on
// running its loop. It must not throw.
using FailureHandler = std::function<void(std::exception_ptr)>;

class Runtime {
 public:
  // Starts |threads| workers (at least one), each running its own loop until
  // stop(). An exception that escapes a handler is handed to |on_failure|, if
  // given, and ends neither the loop nor the process. Fails when a loop or a
  // thread cannot be created; then nothing is left running.
  [[nodiscard]] static std::expected<Runtime, std::error_code> start(
      std::size_t threads = default_thread_count(), FailureHandler on_failure = {});

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) = delete;
  // Stops the loops and joins the workers. Coroutines still suspended are
  // destroyed, those of every loop before any loop itself.
  ~Runtime();

  // The first worker's loop, where block_on runs its task.
  [[nodiscard]] asio::any_io_executor executor() const { return contexts_.front()->get_executor(); }
  [[nodiscard]] asio::io_context& context() const { return *contexts_.front(); }
  // One executor per worker, the first one's first.
  [[nodiscard]] std::vector<asio::any_io_executor> executors() const;
  [[nodiscard]] std::size_t thread_count() const noexcept { return workers_.size(); }

  // Runs |task| on the first worker and blocks the calling thread until it ends;
  // gives its value or rethrows its exception. Must not be called from the
  // first worker's thread (it would wait for itself).
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    assert(!context().get_executor().running_in_this_thread() && "block_on on a worker");
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    asio::co_spawn(context(), settle(std::move(task), promise), asio::detached);
    return result.get();
  }

  // Lets the workers leave once the handlers running now return, and joins
  // them. Idempotent; must not be called from a worker thread.
  void stop();

 private:
  Runtime() = default;

  // Runs |task| and hands its outcome to |promise| (co_spawn's own result
  // would need a default-constructible T).
  template <typename T>
  static asio::awaitable<void> settle(asio::awaitable<T> task, std::promise<T>& promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  // A coroutine left on one loop may own objects of another (a socket, a
  // client's engine): every loop drops its pending work before any is destroyed.
  struct Loop : asio::io_context {
    using io_context::io_context;
    using io_context::shutdown;
  };

  std::vector<std::unique_ptr<Loop>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::jthread> workers_;
};

}  // namespace quellmar::runtime
