/*
 * Tests Runtime end to end. start makes the worker threads, block_on runs a coroutine on them and
 * returns its value or rethrows its exception, executors gives one loop per worker, a
 * FailureHandler receives exceptions that escape posted handlers, and stop may be called more than
 * once. The with_timeout tests check that it returns the inner result in time, returns nullopt
 * after cancelling and awaiting a slow operation, and treats an unreachable limit as no limit.
 * answer, fail and sleep_for are small coroutines that give a fixed value, an exception or a timed
 * result.
 */
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/timeout.hpp"

namespace quellmar::runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer() {
  co_return 42;
}

// The co_return makes this a coroutine, so the exception is raised inside the task when it runs,
// not when fail() is called.
asio::awaitable<void> fail() {
  throw std::runtime_error("broken");
  co_return;
}

// Completes after |wait|; reports whether its timer was cancelled instead.
asio::awaitable<std::string> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code error;
  // redirect_error stores the wait's error instead of throwing it, which turns cancellation into
  // the "cancelled" result.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return error ? "cancelled" : "slept";
}

TEST(RuntimeTest, BlockOnGivesTheCoroutinesValue) {
  auto runtime = Runtime::start(2);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->block_on(answer()), 42);
}

TEST(RuntimeTest, BlockOnRethrowsTheCoroutinesException) {
  auto runtime = Runtime::start(1);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_THROW(runtime->block_on(fail()), std::runtime_error);
  EXPECT_EQ(runtime->block_on(answer()), 42) << "the runtime survives a failed task";
}

TEST(RuntimeTest, ZeroThreadsMeansOne) {
  auto runtime = Runtime::start(0);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->thread_count(), 1u);
  EXPECT_EQ(runtime->block_on(answer()), 42);
}

// Every worker is busy at once: each task, on a worker loop of its own, blocks
// its thread until all of them have arrived, which only N threads running side
// by side can reach.
TEST(RuntimeTest, WorkersRunSideBySide) {
  constexpr std::size_t WORKERS = 4;
  auto runtime = Runtime::start(WORKERS);
  ASSERT_TRUE(runtime.has_value());
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t arrived = 0;
  std::size_t met = 0;
  std::size_t finished = 0;
  // Each executor is a separate worker loop. If all four tasks shared one loop, the first would
  // block it and wait the full 10s, leaving met at 0.
  const std::vector<asio::any_io_executor> executors = runtime->executors();
  ASSERT_EQ(executors.size(), WORKERS);
  for (std::size_t i = 0; i < WORKERS; ++i) {
    asio::post(executors[i], [&] {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      // The timed wait fails after 10s instead of hanging, and the 30s outer wait bounds the whole
      // test.
      if (changed.wait_for(lock, 10s, [&] { return arrived == WORKERS; })) {
        ++met;
      }
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return finished == WORKERS; }));
  EXPECT_EQ(met, WORKERS);
}

// A handler that throws ends neither its worker nor the process: the failure
// is reported (when someone listens) and the next handler on the same loop runs.
TEST(RuntimeTest, AHandlerThatThrowsLeavesTheWorkerRunning) {
  // The second round uses an empty FailureHandler to show that a throwing handler is harmless even
  // when nobody listens.
  for (const bool listened : {true, false}) {
    SCOPED_TRACE(listened ? "with a failure handler" : "without one");
    std::mutex mutex;
    std::vector<std::string> reported;
    FailureHandler on_failure;
    if (listened) {
      on_failure = [&](const std::exception_ptr& failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          const std::scoped_lock lock(mutex);
          reported.emplace_back(e.what());
        }
      };
    }
    auto runtime = Runtime::start(1, on_failure);
    ASSERT_TRUE(runtime.has_value());
    for (int i = 0; i < 2; ++i) {
      // Both throwing handlers are queued ahead of answer() on the single worker, so getting 42
      // shows the loop ran past both failures.
      asio::post(runtime->executor(), [] { throw std::length_error("field value too large"); });
    }
    EXPECT_EQ(runtime->block_on(answer()), 42);
    // Reads reported under the same mutex the failure handler locks.
    const std::scoped_lock lock(mutex);
    EXPECT_EQ(reported, listened ? std::vector<std::string>(2, "field value too large")
                                 : std::vector<std::string>{});
  }
}

TEST(RuntimeTest, StopIsIdempotent) {
  auto runtime = Runtime::start(2);
  ASSERT_TRUE(runtime.has_value());
  runtime->stop();
  // The second call must return quietly, and the test passes if nothing crashes or hangs.
  runtime->stop();
}

TEST(WithTimeoutTest, GivesTheValueOfAnOperationThatEndsInTime) {
  auto runtime = Runtime::start(1);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->block_on(with_timeout(sleep_for(0ms), 1h)), "slept");
}

TEST(WithTimeoutTest, CancelsAnOperationThatOutlivesTheLimit) {
  auto runtime = Runtime::start(1);
  ASSERT_TRUE(runtime.has_value());
  std::string seen;
  // Records what sleep_for returned, so the test can see that the inner operation finished with
  // its timer cancelled.
  auto observed = [&]() -> asio::awaitable<std::string> {
    seen = co_await sleep_for(1h);
    co_return seen;
  };
  // nullopt means the 10ms limit ran out before the hour-long sleep did.
  EXPECT_EQ(runtime->block_on(with_timeout(observed(), 10ms)), std::nullopt);
  EXPECT_EQ(seen, "cancelled") << "the operation is cancelled and awaited before the result";
}

TEST(WithTimeoutTest, ALimitBeyondTheClockMeansNoLimit) {
  auto runtime = Runtime::start(1);
  ASSERT_TRUE(runtime.has_value());
  // A limit that cannot be added to the clock's current time is taken as no limit, so the 1ms
  // sleep completes.
  EXPECT_EQ(
      runtime->block_on(with_timeout(sleep_for(1ms), std::chrono::steady_clock::duration::max())),
      "slept");
}

}  // namespace
}  // namespace quellmar::runtime
