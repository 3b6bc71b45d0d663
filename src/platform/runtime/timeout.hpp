// A time limit around one awaitable operation.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::runtime {

namespace detail {

// The value of |operation| in an optional, which is default-constructible
// whatever T is, as a parallel group requires of its operations' values.
template <typename T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

}  // namespace detail

// Runs |operation| against a deadline |limit| from now: gives its value, or
// nothing when the deadline passes first. The operation is then cancelled and
// awaited before this returns, so it must honour per-operation cancellation.
// A limit too large for the clock means no deadline.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> operation,
                                                      std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now) {
    co_return co_await std::move(operation);
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, now + limit);
  // The deadline's wait ends with an error code, not an exception, when the
  // operation wins and cancels it: a throw there would cost every request.
  auto race =
      asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::optional_of(std::move(operation)), asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  auto [order, failure, value, deadline_error] = co_await std::move(race);
  // The deadline fails only when cancelled: by the operation's success, or
  // from outside, when the operation's own outcome is the answer.
  if (!failure && (order[0] == 0 || deadline_error)) {
    co_return std::move(value);  // an optional already
  }
  if (failure && deadline_error) {
    std::rethrow_exception(failure);
  }
  co_return std::nullopt;
}

}  // namespace quellmar::runtime
