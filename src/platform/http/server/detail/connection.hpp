// What the listener hands to the HTTP/1.1 and HTTP/2 connection coroutines.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/server/message.hpp"
#include "platform/http/server/request_budget.hpp"
#include "platform/http/server/server.hpp"

namespace quellmar::http::detail {

// Shared by the server and every connection it started, so that connections
// may outlive the Server object.
struct ConnectionContext {
  Handler handler;
  ServerLimits limits;
  BodyFilter reads_body;
  // Shared by every connection of the server.
  std::shared_ptr<RequestBudget> budget;

  // Whether the body of the request with |head| is read before the handler runs.
  [[nodiscard]] bool wants_body(const Request& head) const {
    return !reads_body || reads_body(head);
  }
};

// The 24 bytes that open an HTTP/2 connection (RFC 9113 section 3.4).
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one connection to its end. |received| holds the bytes already read
// from |socket| while telling the protocols apart. Everything of the connection
// runs on the socket's executor, without locks, so that executor must never run
// two of its handlers at once: a strand where several threads run the loop, or
// the loop itself where one thread runs it (as the server chooses).
asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string received,
                                  std::shared_ptr<const ConnectionContext> context);
asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string received,
                                  std::shared_ptr<const ConnectionContext> context);

}  // namespace quellmar::http::detail
