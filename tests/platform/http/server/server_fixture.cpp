#include "platform/http/server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::http::testing {

namespace {
constexpr int SERVER_THREADS = 3;
}  // namespace

RunningServer::RunningServer(Handler handler, ServerLimits limits, BodyFilter reads_body)
    : server_(std::make_unique<Server>(io_.get_executor(), std::move(handler), limits,
                                       std::vector<asio::any_io_executor>{},
                                       std::move(reads_body))) {
  // Port 0 lets the system pick a free port, and port_ reads back the one it chose.
  const auto ec = server_->bind({asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_FALSE(ec) << ec.message();
  port_ = server_->local_endpoint().port();
  // The accept loop is queued before any thread runs the context, so it starts as soon as the
  // first thread calls run.
  asio::co_spawn(io_, server_->serve(), asio::detached);
  for (int i = 0; i < SERVER_THREADS; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

RunningServer::~RunningServer() {
  // stop makes each run return without waiting for open connections to finish.
  io_.stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

void Gate::open() {
  const std::scoped_lock lock(mutex_);
  open_ = true;
  // The timers are cancelled by posting to each timer's own executor, because open runs on a test
  // thread. A weak pointer that no longer locks belongs to a coroutine that has already gone, and
  // it is skipped.
  for (const auto& weak : waiters_) {
    if (auto waiter = weak.lock()) {
      asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
    }
  }
  waiters_.clear();
}

asio::awaitable<void> Gate::wait() {
  // The timer expires only at time_point::max, so in practice only a cancel from open wakes it.
  auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
  {
    const std::scoped_lock lock(mutex_);
    // open_ is checked and the waiter is added under the same lock that open holds. So a wait
    // either sees the gate open or is already in the list when open cancels the list.
    if (open_) {
      co_return;
    }
    waiters_.push_back(waiter);
  }
  // as_tuple hands the operation_aborted of a cancel back as a value instead of throwing it inside
  // the coroutine.
  co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
}

Response text_response(std::uint16_t status, std::string body) {
  return Response{
      .status = status, .headers = {{"content-type", "text/plain"}}, .body = std::move(body)};
}

}  // namespace quellmar::http::testing
