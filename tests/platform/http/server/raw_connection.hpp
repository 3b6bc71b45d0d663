// A plain TCP client of a server on 127.0.0.1, for the server tests and the
// integration tests alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quellmar::http::testing {

// A plain TCP client for what curl will not send: pipelined requests, broken
// framing, heads that stop halfway.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Ends the client's side of the connection (a FIN) and goes on reading.
  void shut_down_sending();
  // Closes the connection, as a client that leaves does.
  void close();
  // Everything the server sends until it closes the connection.
  std::string read_until_closed();
  // One response with a Content-Length (or none, for an empty body), read
  // without waiting for the connection to close; empty when the connection
  // ends before a whole head has come.
  std::string read_response();
  // Whether the last read ended because the server closed the connection
  // (rather than the hang guard running out).
  [[nodiscard]] bool closed_by_server() const { return closed_by_server_; }

 private:
  int fd_ = -1;
  bool closed_by_server_ = false;
  // Read past the end of the last response.
  std::string pending_;
};

}  // namespace quellmar::http::testing
