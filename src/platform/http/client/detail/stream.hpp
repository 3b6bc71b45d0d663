// Inside the HTTP client: what a connection's TLS runs over. Not part of the
// module's interface.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace quellmar::http::detail {

// The stream below a TLS session: the connection's socket, or the TLS
// session with an https proxy that carries a tunnel to the origin (TLS in
// TLS). One type for both, so that the rest of the transport reads and
// writes a connection the same way whatever road it took.
class TlsLower {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using Stream = boost::asio::ssl::stream<TlsLower>;

  TlsLower(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {}  // NOLINT(*-explicit-*)
  TlsLower(boost::asio::ip::tcp::socket& socket, Stream& proxy)
      : socket_(&socket), proxy_(&proxy) {}

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
  [[nodiscard]] const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    return proxy_ != nullptr ? proxy_->read_some(buffers, error)
                             : socket_->read_some(buffers, error);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    return proxy_ != nullptr ? proxy_->write_some(buffers, error)
                             : socket_->write_some(buffers, error);
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (proxy_ != nullptr) {
            // Erased: else each layer's operation would name the next one's
            // handler type, without end.
            proxy_->async_read_some(b, Erased(std::move(handler)));
          } else {
            socket_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (proxy_ != nullptr) {
            proxy_->async_write_some(b, Erased(std::move(handler)));
          } else {
            socket_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  using Erased = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  boost::asio::ip::tcp::socket* socket_;
  Stream* proxy_ = nullptr;
};

using TlsStream = TlsLower::Stream;

}  // namespace quellmar::http::detail
