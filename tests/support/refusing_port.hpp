// A loopback port held bound but never listened on: connections to it are
// refused for as long as the handle lives, and no other socket can be given
// the port meanwhile. (A port bound and released at once is no such place:
// another test's server may be given it before it is used.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quellmar::mock {

class RefusingPort {
 public:
  RefusingPort() : socket_(context_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
  }

  [[nodiscard]] std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // "http://127.0.0.1:{port}{path}"
  [[nodiscard]] std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace quellmar::mock
