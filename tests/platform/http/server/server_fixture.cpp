#include "platform/http/server/server_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/server/loopback.hpp"

namespace quellmar::http::testing {

namespace {
constexpr int SERVER_THREADS = 3;
}  // namespace

RunningServer::RunningServer(Handler handler, ServerLimits limits, BodyFilter reads_body)
    : server_(std::make_unique<Server>(io_.get_executor(), std::move(handler), limits,
                                       std::vector<asio::any_io_executor>{},
                                       std::move(reads_body))) {
  const auto ec = server_->bind({asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_FALSE(ec) << ec.message();
  port_ = server_->local_endpoint().port();
  asio::co_spawn(io_, server_->serve(), asio::detached);
  for (int i = 0; i < SERVER_THREADS; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

RunningServer::~RunningServer() {
  io_.stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

void Gate::open() {
  const std::scoped_lock lock(mutex_);
  open_ = true;
  for (const auto& weak : waiters_) {
    if (auto waiter = weak.lock()) {
      asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
    }
  }
  waiters_.clear();
}

asio::awaitable<void> Gate::wait() {
  auto waiter = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
  {
    const std::scoped_lock lock(mutex_);
    if (open_) {
      co_return;
    }
    waiters_.push_back(waiter);
  }
  co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
}

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_to_loopback(port)) {}

RawConnection::~RawConnection() {
  ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RawConnection::read_until_closed() {
  std::string received = std::exchange(pending_, {});
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      closed_by_server_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return received;
    }
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

std::string RawConnection::read_response() {
  std::array<char, 4096> buffer{};
  auto receive = [&] {
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      return false;
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end = std::string::npos;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!receive()) {
      return std::exchange(pending_, {});
    }
  }
  head_end += 4;
  std::size_t length = 0;
  const std::string_view field = "Content-Length: ";
  if (const auto at = pending_.find(field); at != std::string::npos && at < head_end) {
    length = std::stoul(pending_.substr(at + field.size()));
  }
  while (pending_.size() < head_end + length) {
    if (!receive()) {
      return std::exchange(pending_, {});
    }
  }
  auto response = pending_.substr(0, head_end + length);
  pending_.erase(0, head_end + length);
  return response;
}

Response text_response(std::uint16_t status, std::string body) {
  return Response{
      .status = status, .headers = {{"content-type", "text/plain"}}, .body = std::move(body)};
}

}  // namespace quellmar::http::testing
