// Whether an executor's loop is one that a single thread runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>

namespace quellmar::asio_support {

// The io_context under |executor| when it was made for one thread
// (concurrency hint 1), else null. Work on such a loop never runs at the same
// time as other work of it, so it needs no strand. The hint is read from
// Asio's scheduler, which Boost 1.81 keeps in its detail namespace: Asio has
// no public way to ask an io_context for it. This file is the only one that
// reaches into Asio's detail namespace, and one_thread_test.cpp fails when a
// Boost upgrade changes what is read here.
[[nodiscard]] inline boost::asio::io_context* one_thread_loop(
    const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop == nullptr ||
      asio::use_service<asio::detail::scheduler>(loop->context()).concurrency_hint() != 1) {
    return nullptr;
  }
  return &loop->context();
}

}  // namespace quellmar::asio_support
