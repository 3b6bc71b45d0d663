// An in-memory byte stream that an HTTP/1.1 connection can be served over
// instead of a socket, so that the connection code runs on bytes alone (the
// fuzz target drives it this way).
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
#include <boost/system/error_code.hpp>

#include "platform/http/server/detail/connection.hpp"

namespace quellmar::http::detail {

// Reads take from |input|, at most |max_read| bytes at a time, and then report
// the end of the stream; writes are appended to output() until shutdown_send().
// Every operation completes at once (through the executor), and the timeouts a
// socket would have are no-ops: the input is all there is.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type executor, std::string input,
               std::size_t max_read = std::numeric_limits<std::size_t>::max())
      : executor_(std::move(executor)),
        input_(std::move(input)),
        max_read_(std::max<std::size_t>(max_read, 1)) {}

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          const std::size_t room = asio::buffer_size(into);
          if (room > 0 && read_ == input_.size()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(into, asio::buffer(input_.data() + read_,
                                                     std::min(input_.size() - read_, max_read_)));
            read_ += n;
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (shut_down_) {
            ec = asio::error::broken_pipe;
          } else {
            n = asio::buffer_size(from);
            const auto size = output_.size();
            output_.resize(size + n);
            asio::buffer_copy(asio::buffer(output_.data() + size, n), from);
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  void expires_after(std::chrono::steady_clock::duration /*unused*/) {}
  void expires_never() {}
  void shutdown_send() { shut_down_ = true; }

  // Everything written so far.
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  template <typename Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto executor = asio::get_associated_executor(handler, executor_);
    asio::post(executor,
               [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  executor_type executor_;
  std::string input_;
  std::size_t read_ = 0;
  std::size_t max_read_;
  std::string output_;
  bool shut_down_ = false;
};

// Serves one HTTP/1.1 connection over |stream| to its end; |stream| must
// outlive the coroutine.
asio::awaitable<void> serve_http1(MemoryStream& stream,
                                  std::shared_ptr<const ConnectionContext> context);

}  // namespace quellmar::http::detail
