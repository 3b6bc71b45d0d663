// A wake-up call for one waiting coroutine, for code whose executor never runs
// two of its handlers at once (a strand, or a loop one thread runs).
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::http::detail {

namespace asio = boost::asio;

// notify() before wait() is not lost: the next wait() returns at once. A timer
// that never expires stands in for the waiting coroutine, and cancelling it
// wakes that coroutine up.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() {
    ready_ = true;
    timer_.cancel();
  }

  // True when woken by notify(), false when the waiting coroutine was cancelled.
  asio::awaitable<bool> wait() {
    if (!ready_) {
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::exchange(ready_, false);
  }

 private:
  asio::steady_timer timer_;
  bool ready_ = false;
};

}  // namespace quellmar::http::detail
