// A connection's byte stream held in memory, so that the HTTP/1.1 and HTTP/2
// connection code can be driven without sockets (the fuzz targets do): reads
// give the bytes it was made with, in pieces of a set size, and then the end
// of the stream; writes are kept up to a bound. Every operation completes at
// once (through the executor), and the timeouts a socket would have are
// no-ops: the input is all there is.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/server/detail/connection.hpp"

namespace quellmar::http::detail {

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  struct State {
    std::string input;
    std::size_t offset = 0;
    // Reads that give nothing after the input, before the end of the stream:
    // they let the replies to the last requests go out.
    int pauses_before_end = 16;
    std::string output;
    std::size_t output_limit = 1 << 20;
    bool send_shut_down = false;
    bool closed = false;
  };

  // |read_size| bytes at most per read (at least one).
  MemoryStream(executor_type executor, std::string input,
               std::size_t read_size = std::numeric_limits<std::size_t>::max())
      : executor_(std::move(executor)),
        state_(std::make_shared<State>()),
        read_size_(std::max<std::size_t>(read_size, 1)) {
    state_->input = std::move(input);
  }

  [[nodiscard]] executor_type get_executor() const { return executor_; }
  // Shared with the copies that the connection keeps; valid after it has ended.
  [[nodiscard]] std::shared_ptr<State> state() const { return state_; }
  // Everything written so far, up to the output limit.
  [[nodiscard]] const std::string& output() const { return state_->output; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& target) {
          State& state = *state_;
          boost::system::error_code ec;
          std::size_t n = 0;
          if (state.closed) {
            ec = asio::error::operation_aborted;
          } else if (state.offset < state.input.size()) {
            n = std::min(read_size_, state.input.size() - state.offset);
            n = asio::buffer_copy(target, asio::buffer(state.input.data() + state.offset, n));
            state.offset += n;
          } else if (state.pauses_before_end > 0) {
            --state.pauses_before_end;
          } else {
            ec = asio::error::eof;
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& source) {
          State& state = *state_;
          const std::size_t n = asio::buffer_size(source);
          if (state.closed || state.send_shut_down) {
            complete(std::move(handler), asio::error::broken_pipe, 0);
            return;
          }
          const std::size_t kept = std::min(n, state.output_limit - state.output.size());
          std::string bytes(n, '\0');
          asio::buffer_copy(asio::buffer(bytes), source);
          state.output.append(bytes, 0, kept);
          complete(std::move(handler), boost::system::error_code{}, n);
        },
        token, buffers);
  }

  void expires_after(std::chrono::steady_clock::duration /*unused*/) {}
  void expires_never() {}
  void shutdown_send() { state_->send_shut_down = true; }
  void shutdown(asio::socket_base::shutdown_type /*what*/, boost::system::error_code& ec) {
    ec = {};
  }
  void close(boost::system::error_code& ec) {
    state_->closed = true;
    ec = {};
  }

 private:
  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto executor = asio::get_associated_executor(handler, executor_);
    asio::post(executor,
               [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  executor_type executor_;
  std::shared_ptr<State> state_;
  std::size_t read_size_;
};

// Serves one HTTP/1.1 connection over |stream| to its end; |stream| must
// outlive the coroutine.
asio::awaitable<void> serve_http1(MemoryStream& stream,
                                  std::shared_ptr<const ConnectionContext> context);

// Serves one HTTP/2 connection over |stream|, as serve_http2 does over a
// socket. |stream|'s executor must be a strand.
asio::awaitable<void> serve_http2(MemoryStream stream, std::string received,
                                  std::shared_ptr<const ConnectionContext> context);

}  // namespace quellmar::http::detail
