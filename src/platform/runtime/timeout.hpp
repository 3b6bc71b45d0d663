// A time limit around one awaitable operation.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::runtime {

// Runs |operation| against a deadline |limit| from now: gives its value, or
// nothing when the deadline passes first. The operation is then cancelled and
// awaited before this returns, so it must honour per-operation cancellation.
// A limit too large for the clock means no deadline.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> operation,
                                                      std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now) {
    co_return co_await std::move(operation);
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, now + limit);
  std::variant<T, std::monostate> outcome =
      co_await (std::move(operation) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) {
    co_return std::move(std::get<0>(outcome));
  }
  co_return std::nullopt;
}

}  // namespace quellmar::runtime
