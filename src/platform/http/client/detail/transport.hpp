// Inside the HTTP client: its transport, HTTP/1.1 to http and https
// upstreams, reached directly or through a proxy (see Route). It carries the
// client's policy too: redirects, the time limit, the error texts and the
// body's flow. A transfer runs wholly on the io_context of the coroutine that
// sends it, as straight-line coroutines over one socket: no strand, one
// deadline timer per transfer, and reads and writes that the socket can do at
// once done without a trip through the loop. With a debug sink the
// connections report their own events (connect, tunnel, TLS handshake and
// resumption, reuse, close). Not part of the module's interface.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "platform/http/client/client.hpp"
#include "platform/http/client/detail/head.hpp"
#include "platform/http/client/detail/proxy.hpp"
#include "platform/http/client/detail/request.hpp"

namespace quellmar::http::detail {

namespace asio = boost::asio;

class ConnectionPool;
struct Transfer;

// A client's pools of idle connections, one per io_context that sends, so
// that a connection is only ever used on the loop that opened it. Any thread.
class ConnectionPools {
 public:
  // The pool of |caller|'s loop; its connections report to |debug|, when
  // set, as the first request there built it.
  [[nodiscard]] std::shared_ptr<ConnectionPool> for_executor(const asio::any_io_executor& caller,
                                                             const DebugSink& debug);

 private:
  std::mutex mutex_;
  std::map<const asio::execution_context*, std::shared_ptr<ConnectionPool>> pools_;
};

// A response whose head has arrived.
struct Reply {
  Head head;
  std::shared_ptr<Transfer> transfer;
};

using SendOutcome = std::expected<Reply, ClientError>;

// What a send needs of its client.
struct SendContext {
  std::shared_ptr<ConnectionPool> pool;
  const ClientOptions* options;
  const ProxySettings* proxies;
};

// Sends |request| (which check_request has passed, giving |target|) and
// completes with the final head, following
// redirects. Errors as Client::send documents them.
[[nodiscard]] asio::awaitable<SendOutcome> send_request(SendContext context, ClientRequest request,
                                                        UrlParts target);
[[nodiscard]] asio::awaitable<ChunkResult> next_chunk(std::shared_ptr<Transfer> transfer);
// The rest of the body when it is at most |max| bytes; beyond them the
// transfer fails with TooLarge and its connection is closed.
[[nodiscard]] asio::awaitable<BodyResult> read_to_end(std::shared_ptr<Transfer> transfer,
                                                      std::size_t max);

// What next_chunk would give without waiting: with |ready| a piece of
// body, the end or the failure has arrived; with |ended| the body has ended.
[[nodiscard]] bool body_ready(const Transfer& transfer) noexcept;
[[nodiscard]] bool body_ended(const Transfer& transfer) noexcept;

}  // namespace quellmar::http::detail
