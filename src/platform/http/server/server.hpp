// The HTTP server: a TCP listener whose every connection is served by a
// coroutine of its own, speaking HTTP/1.1 (with keep-alive and pipelining) or
// HTTP/2 by prior knowledge (h2c, told apart by the connection preface), and
// handing each request to one handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/server/message.hpp"

namespace quellmar::http {

// Request body bytes that all connections together may read and hold at once.
// A body at the body limit may cost several times its size while its request
// is served (a generic JSON value of small numbers takes about four times its
// text), so 64 MiB keeps the worst of them under a few hundred MiB, while 32
// bodies at the limit, or thousands of ordinary ones, are served side by side.
inline constexpr std::size_t REQUEST_BODY_BUDGET = 64 * 1024 * 1024;

// The server's own limits and timeouts.
struct ServerLimits {
  // Request body bytes read before the request is handed on with BodyError::TooLong.
  std::size_t body_limit = 2'097'152;
  // Bytes of one request head: the request line and header fields on HTTP/1.1,
  // the decoded header list on HTTP/2 (counted as in SETTINGS_MAX_HEADER_LIST_SIZE).
  std::size_t header_limit = 65'536;
  // How long a connection may wait for (and read) its next request head; on
  // HTTP/2, how long a connection without open streams may stay silent.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // How long reading one request body may take. On HTTP/2 also how long a
  // stream whose reply went out before its request ended may go on sending
  // (its bytes are discarded) before it is reset.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // How long one write to the client may take; on HTTP/2 also how long a
  // stream may have reply bytes that it cannot send (its flow control window
  // stays closed) before it is reset.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Streams one HTTP/2 connection may have open at once.
  std::uint32_t max_concurrent_streams = 256;
  // Request body bytes one HTTP/2 connection holds at once, shared by its
  // streams: bodies being received, bodies its handlers still hold, and the
  // flow control window granted for them. Should be at least twice the body
  // limit, so that a body of any allowed size can be received.
  std::size_t connection_body_budget = 8 * 1024 * 1024;
  // Request body bytes all connections hold at once: bodies being read and
  // bodies their handlers still hold (on HTTP/2, beyond each stream's initial
  // window). A body that finds it spent waits, within the body timeout, for
  // earlier ones to be done: its bytes are not read (HTTP/1.1), or no window
  // is granted for them (HTTP/2). At least the body limit, so that any body
  // gets through once it is alone.
  std::size_t request_body_budget = REQUEST_BODY_BUDGET;
};

namespace detail {
struct ConnectionContext;
}

class Server {
 public:
  // The listener runs on |executor|. Connections are served on strands of
  // |workers|, taken in turn, or of |executor| when there are none; these
  // should be io_contexts' own executors rather than strands (strands of one
  // strand run one at a time). A connection stays on its worker, so that the
  // work it starts need not wake another thread. |handler| is shared by all
  // connections and called concurrently. |reads_body| tells which requests have
  // their body read before the handler runs; without one, every request does.
  Server(asio::any_io_executor executor, Handler handler, ServerLimits limits = {},
         std::vector<asio::any_io_executor> workers = {}, BodyFilter reads_body = {});
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens, binds and listens. Errors: the operating system's (address in use,
  // address not available, permission denied).
  [[nodiscard]] std::error_code bind(const asio::ip::tcp::endpoint& endpoint);

  // The bound address, with the port the system chose when bound to port 0.
  [[nodiscard]] asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts connections until the listener fails or is closed, and returns that
  // error. Connection-level accept errors are retried. The server must outlive
  // this coroutine; connections it started hold what they need themselves.
  [[nodiscard]] asio::awaitable<std::error_code> serve();

 private:
  asio::any_io_executor executor_;
  std::vector<asio::any_io_executor> workers_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const detail::ConnectionContext> context_;
};

}  // namespace quellmar::http
