#include "platform/http/server/server.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/asio/one_thread.hpp"
#include "platform/http/server/detail/connection.hpp"

namespace quellmar::http {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using detail::ConnectionContext;

constexpr auto use_tuple = asio::as_tuple(asio::deferred);

// Reads until the bytes either begin with the HTTP/2 preface or cannot, then
// serves the connection in the protocol they showed.
asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const ConnectionContext> context) {
  boost::system::error_code ignored;
  // Streamed replies are written chunk by chunk as they come; do not hold them back.
  socket.set_option(tcp::no_delay(true), ignored);

  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(context->limits.idle_timeout);
  std::string received;
  std::array<char, 4096> buffer{};
  while (received.size() < detail::HTTP2_PREFACE.size() &&
         detail::HTTP2_PREFACE.starts_with(received)) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) {
      co_return;
    }
    received.append(buffer.data(), n);
  }
  stream.expires_never();

  if (received.starts_with(detail::HTTP2_PREFACE)) {
    co_await detail::serve_http2(stream.release_socket(), std::move(received), std::move(context));
  } else {
    co_await detail::serve_http1(stream.release_socket(), std::move(received), std::move(context));
  }
}

// The listener itself is broken (closed, not a listening socket): accepting
// again cannot succeed.
bool is_listener_error(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported;
}

// One connection went wrong before it was accepted; the next one may be fine.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted;
}

// Where a connection's coroutines run: on the worker's loop itself when one
// thread runs it, since then nothing of the connection can run at the same
// time and a strand would only add a queue to every step; else on a strand.
asio::any_io_executor connection_executor(const asio::any_io_executor& worker) {
  if (asio_support::one_thread_loop(worker) != nullptr) {
    return worker;
  }
  return asio::make_strand(worker);
}

}  // namespace

Server::Server(asio::any_io_executor executor, Handler handler, ServerLimits limits,
               std::vector<asio::any_io_executor> workers, BodyFilter reads_body)
    : executor_(std::move(executor)),
      workers_(workers.empty() ? std::vector{executor_} : std::move(workers)),
      acceptor_(executor_),
      context_(std::make_shared<const ConnectionContext>(ConnectionContext{
          .handler = std::move(handler),
          .limits = limits,
          .reads_body = std::move(reads_body),
          .budget = std::make_shared<RequestBudget>(limits.request_body_budget)})) {}

Server::~Server() = default;

std::error_code Server::bind(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  if (acceptor_.open(endpoint.protocol(), ec); ec) {
    return ec;
  }
  // Lets a restarted server bind while connections of the previous one linger in
  // TIME_WAIT; a port that is still being listened on stays refused.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<std::error_code> Server::serve() {
  asio::steady_timer pause(executor_);
  std::size_t next_worker = 0;
  for (;;) {
    const asio::any_io_executor& worker = workers_[next_worker];
    auto [ec, socket] = co_await acceptor_.async_accept(connection_executor(worker), use_tuple);
    if (!ec) {
      next_worker = (next_worker + 1) % workers_.size();
      auto connection_executor = socket.get_executor();
      asio::co_spawn(std::move(connection_executor), serve_connection(std::move(socket), context_),
                     [](const std::exception_ptr& e) {
                       if (e) {
                         // A connection's failure ends that connection only.
                       }
                     });
      continue;
    }
    if (is_listener_error(ec) || !acceptor_.is_open()) {
      co_return ec;
    }
    if (!is_connection_error(ec)) {
      // Out of descriptors or buffers: give connections time to end before
      // trying again, instead of spinning on the same error.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
    }
  }
}

}  // namespace quellmar::http
