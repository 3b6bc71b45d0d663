/*
 * Runs a blocking loopback socket for tests. send writes until all bytes are gone or the socket
 * fails, and read_until_closed drains to the end of the stream. read_response cuts one response
 * off the stream and keeps any bytes past its end in pending_ for the next read, so pipelined
 * replies are not lost.
 */
#include "platform/http/server/raw_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/http/server/loopback.hpp"

namespace quellmar::http::testing {

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_to_loopback(port)) {}

RawConnection::~RawConnection() {
  close();
}

void RawConnection::shut_down_sending() {
  ::shutdown(fd_, SHUT_WR);
}

void RawConnection::close() {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failed or zero-byte send stops quietly. MSG_NOSIGNAL makes a closed peer give an error
    // return instead of SIGPIPE.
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
      // When the receive guard runs out, errno is EAGAIN or EWOULDBLOCK. Only end of stream or
      // another error counts as closed by the server.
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
      // If the stream ends before a whole head arrives, the call returns whatever was buffered and
      // empties pending_.
      return std::exchange(pending_, {});
    }
  }
  head_end += 4;
  std::size_t length = 0;
  const std::string_view field = "Content-Length: ";
  // The field name is matched case-sensitively and only inside the head. For example, a head
  // ending at offset 120 with length 5 waits until 125 bytes are buffered.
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

}  // namespace quellmar::http::testing
