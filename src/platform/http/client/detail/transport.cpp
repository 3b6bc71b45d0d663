// The transport: HTTP/1.1 over a pooled TCP or TLS connection, one
// coroutine per step, on the loop of the caller.
#include "platform/http/client/detail/transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/client/detail/proxy_handshake.hpp"
#include "platform/http/client/detail/response_parser.hpp"
#include "platform/http/client/detail/stream.hpp"
#include "platform/http/client/detail/tls.hpp"
#include "platform/http/client/detail/url.hpp"
#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::deferred);

// Bytes asked of the socket by one read: libcurl's receive buffer size.
constexpr std::size_t READ_SIZE = 16 * 1024;
// Reads in a row that complete without the loop, at most.
constexpr int MAX_IMMEDIATE_READS = 64;
// The idle connections one loop keeps, over all hosts.
constexpr std::size_t MAX_IDLE = 256;
// libcurl's defaults: an idle connection older than this is not reused, and a
// connection attempt without a request time limit gives up after this.
constexpr auto MAX_IDLE_AGE = std::chrono::seconds(118);
constexpr auto CONNECT_LIMIT = std::chrono::milliseconds(300'000);
// The most of a redirect's body that is read (and dropped) to keep its
// connection for the next request; a larger one closes it instead.
constexpr std::size_t MAX_DRAINED = 64 * 1024;

// Headers not sent on to another host after a redirect (libcurl's rule while
// CURLOPT_UNRESTRICTED_AUTH is off).
constexpr std::array<std::string_view, 2> CREDENTIAL_HEADERS = {"authorization", "cookie"};

bool named(const ClientHeader& header, std::span<const std::string_view> names) {
  return std::ranges::any_of(
      names, [&](std::string_view name) { return equals_ignoring_ascii_case(header.name, name); });
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// A request time limit as libcurl takes it: none when it is beyond what
// libcurl counts, the soonest expiry when it has passed already.
std::optional<std::chrono::milliseconds> time_limit(
    std::optional<std::chrono::milliseconds> limit) {
  if (!limit || limit->count() > LONG_MAX) {
    return std::nullopt;
  }
  return std::max(*limit, std::chrono::milliseconds(1));
}

}  // namespace

// One TCP connection, the TLS over it (to an https origin, or to an https
// proxy, or to the origin inside the proxy's), and the bytes read from it
// that are not yet taken.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (!peer.empty()) {
      note("Closing connection to {}", peer);
    }
    // Retired without a close_notify either way: marked as shut down, the
    // sessions stay resumable for the connections that follow.
    for (std::optional<TlsStream>* stream : {&tls, &proxy_tls}) {
      if (*stream) {
        SSL_set_quiet_shutdown((*stream)->native_handle(), 1);
        (void)SSL_shutdown((*stream)->native_handle());
      }
    }
  }

  // Hands a line to the client's debug sink, when it has one.
  template <typename... Args>
  void note(fmt::format_string<Args...> format, Args&&... args) const {
    if (debug) {
      (*debug)(fmt::format(format, std::forward<Args>(args)...));
    }
  }

  [[nodiscard]] std::string_view buffered() const noexcept {
    return {data.get() + begin, end - begin};
  }
  void consume(std::size_t n) noexcept {
    begin += n;
    if (begin == end) {
      begin = end = 0;
    }
  }
  // Room for the next read: the unread bytes move to the front, and the
  // buffer grows only while they fill it (a head being read).
  [[nodiscard]] std::span<char> room() {
    if (!data) {
      capacity = READ_SIZE;
      data = std::make_unique_for_overwrite<char[]>(capacity);
    }
    if (begin > 0 && capacity - end < READ_SIZE) {
      std::memmove(data.get(), data.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == capacity) {
      const std::size_t grown = capacity * 2;
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(larger.get(), data.get(), end);
      data = std::move(larger);
      capacity = grown;
    }
    return {data.get() + end, capacity - end};
  }
  // Whether a pooled connection still looks usable: the server has neither
  // closed it nor sent anything unasked, not even bytes that TLS holds.
  [[nodiscard]] bool looks_alive() {
    for (std::optional<TlsStream>* stream : {&tls, &proxy_tls}) {
      if (*stream) {
        SSL* ssl = (*stream)->native_handle();
        if (SSL_pending(ssl) > 0 || BIO_pending(SSL_get_rbio(ssl)) > 0) {
          return false;
        }
      }
    }
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  tcp::socket socket;
  // The TLS to an https proxy that carries the origin's TLS; before the
  // tunnel is open, and for an http origin, the proxy's TLS is |tls|.
  std::optional<TlsStream> proxy_tls;
  // What reads and writes go through when set: the TLS of the far end.
  std::optional<TlsStream> tls;
  std::string tls_origin;     // "host:port" of |tls|'s peer, its sessions' key
  bool session_kept = false;  // its session has been kept for resumption
  std::shared_ptr<const DebugSink> debug;
  std::string peer;  // "host port N" of the far end of the socket, for the debug lines
  std::string host;  // the pool's key, with the port and |secure|
  std::uint16_t port = 0;
  bool secure = false;
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  Clock::time_point idle_since{};
};

// The idle connections of one loop, the most recently used last, and the TLS
// session of each origin it has spoken to.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::shared_ptr<const DebugSink> debug) : debug_(std::move(debug)) {}

  // The client's debug sink, or null.
  [[nodiscard]] const std::shared_ptr<const DebugSink>& debug() const noexcept { return debug_; }

  [[nodiscard]] std::unique_ptr<Connection> take(std::string_view host, std::uint16_t port,
                                                 bool secure) {
    const Clock::time_point oldest = Clock::now() - MAX_IDLE_AGE;
    for (;;) {
      std::unique_ptr<Connection> found;
      {
        const std::scoped_lock lock(mutex_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if ((*it)->port == port && (*it)->secure == secure && (*it)->host == host) {
            found = std::move(*it);
            idle_.erase(std::next(it).base());
            break;
          }
        }
      }
      if (!found) {
        return nullptr;
      }
      if (found->idle_since >= oldest && found->looks_alive()) {
        return found;
      }
    }
  }

  void give(std::unique_ptr<Connection> connection) {
    connection->idle_since = Clock::now();
    const std::scoped_lock lock(mutex_);
    if (idle_.size() < MAX_IDLE) {
      idle_.push_back(std::move(connection));
    }
  }

  // The session to resume for |origin| ("host:port"), if one is kept; it
  // stays kept (OpenSSL takes its own reference).
  [[nodiscard]] SSL_SESSION* session(const std::string& origin) {
    const std::scoped_lock lock(mutex_);
    const auto it = sessions_.find(origin);
    return it != sessions_.end() ? it->second.get() : nullptr;
  }
  void keep_session(const std::string& origin, TlsSession session) {
    const std::scoped_lock lock(mutex_);
    if (sessions_.size() >= MAX_IDLE && !sessions_.contains(origin)) {
      sessions_.erase(sessions_.begin());
    }
    sessions_.insert_or_assign(origin, std::move(session));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::map<std::string, TlsSession> sessions_;
  std::shared_ptr<const DebugSink> debug_;
};

// One request, from send until its body has been read or
// dropped. Touched only on the loop of the coroutine that sent it.
struct Transfer {
  Transfer(asio::any_io_executor executor, std::shared_ptr<ConnectionPool> pool,
           std::string shown_url)
      : executor(std::move(executor)), pool(std::move(pool)), shown_url(std::move(shown_url)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The deadline has passed: whatever waits now fails, and so does whatever
  // would wait next.
  void expire() {
    timed_out = true;
    if (resolving != nullptr) {
      resolving->cancel();
    }
    if (connection) {
      error_code ignored;
      (void)connection->socket.cancel(ignored);
    }
  }

  asio::any_io_executor executor;
  std::shared_ptr<ConnectionPool> pool;
  std::string shown_url;  // credentials removed: for error texts
  std::unique_ptr<Connection> connection;
  ResponseParser parser;
  std::optional<asio::steady_timer> deadline;
  std::chrono::milliseconds armed_for{0};  // for the timeout's text
  tcp::resolver* resolving = nullptr;
  int immediate_reads = 0;  // reads in a row that did not wait
  bool timed_out = false;
  bool body_phase = false;  // the head has been delivered
  std::optional<ClientError> failure;
};

namespace {

// Arms the one deadline of |transfer|, |limit| from now.
void arm(const std::shared_ptr<Transfer>& transfer, std::chrono::milliseconds limit) {
  transfer->armed_for = limit;
  transfer->deadline.emplace(transfer->executor, limit);
  transfer->deadline->async_wait(
      [weak = std::weak_ptr<Transfer>(transfer)](const error_code& error) {
        if (error) {
          return;
        }
        if (std::shared_ptr<Transfer> t = weak.lock()) {
          t->expire();
        }
      });
}

ClientError error_of(const Transfer& t, ClientErrorKind kind, std::string_view detail) {
  return ClientError(kind, fmt::format("{} ({}): {}",
                                       t.body_phase ? "error reading response body from url"
                                                    : "error sending request for url",
                                       t.shown_url, detail));
}

// The error of an operation that failed with |error|: the deadline, a
// cancellation, or what |what| names.
ClientError failure_of(const Transfer& t, const error_code& error, ClientErrorKind kind,
                       std::string_view what) {
  if (t.timed_out) {
    return error_of(t, ClientErrorKind::Timeout,
                    fmt::format("Operation timed out after {} milliseconds", t.armed_for.count()));
  }
  if (error == asio::error::operation_aborted) {
    return error_of(t, ClientErrorKind::Cancelled, "request cancelled");
  }
  return error_of(t, kind, fmt::format("{}: {}", what, error.message()));
}

// Ends |t| with |error|: its connection is closed, its deadline put down.
ClientError fail(Transfer& t, ClientError error) {
  t.connection.reset();
  t.deadline.reset();
  t.failure = error;
  return error;
}

// Puts the connection back in the pool when the response allows it.
void release_connection(Transfer& t) {
  if (t.connection && t.parser.done() && t.parser.keep_alive() &&
      t.connection->buffered().empty()) {
    t.pool->give(std::move(t.connection));
  }
  t.connection.reset();
}

// The body has been read: the connection goes back, the deadline down.
void finish(Transfer& t) {
  release_connection(t);
  t.deadline.reset();
}

// Reads what the socket has into the buffer: the count, 0 at the end of the
// stream, or the error. Tries at once, unless |soon| says that nothing can be
// there yet, and waits only when there is nothing. The wait is a read itself
// rather than a wait for readiness, which could miss a readiness that the
// reactor saw before the wait began; the reactor tries it at once too when it
// has seen the socket become readable.
asio::awaitable<std::expected<std::size_t, error_code>> read_more(Transfer& t, bool soon = false) {
  Connection& c = *t.connection;
  if (t.timed_out) {
    co_return std::unexpected(error_code(asio::error::operation_aborted));
  }
  const std::span<char> room = c.room();
  error_code error = asio::error::would_block;
  std::size_t n = 0;
  // A long run of reads that complete at once goes through the loop now and
  // then, so that a large body does not keep the loop's other work waiting.
  // Over TLS too: a record not yet whole leaves its bytes with OpenSSL and
  // gives would_block, and the read goes on through the loop.
  if (!soon && ++t.immediate_reads < MAX_IMMEDIATE_READS) {
    n = c.tls ? c.tls->read_some(asio::buffer(room.data(), room.size()), error)
              : c.socket.read_some(asio::buffer(room.data(), room.size()), error);
  }
  if (error == asio::error::would_block || error == asio::error::try_again) {
    t.immediate_reads = 0;
    if (c.tls) {
      std::tie(error, n) =
          co_await c.tls->async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
    } else {
      std::tie(error, n) =
          co_await c.socket.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
    }
  }
  // An end without close_notify is an end: the reply's framing tells whether
  // the body was whole.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    co_return 0;
  }
  if (error) {
    co_return std::unexpected(error);
  }
  c.end += n;
  co_return n;
}

// Writes |head| and |body| whole, at once where the socket takes them.
asio::awaitable<error_code> write_all(Transfer& t, std::string_view head, std::string_view body) {
  Connection& c = *t.connection;
  if (t.timed_out) {
    co_return error_code(asio::error::operation_aborted);
  }
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
  if (c.tls) {
    // No write without the loop here: a TLS write that the socket takes only
    // in part cannot be told apart from one it took whole.
    auto [failed, n] = co_await asio::async_write(*c.tls, buffers, use_tuple);
    co_return failed;
  }
  error_code error;
  const std::size_t written = c.socket.write_some(buffers, error);
  if (!error && written == head.size() + body.size()) {
    co_return error;
  }
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    co_return error;
  }
  // The rest once the socket takes it.
  std::array<asio::const_buffer, 2> rest = buffers;
  if (written < head.size()) {
    rest[0] = asio::buffer(head.substr(written));
  } else {
    rest = {asio::buffer(body.substr(written - head.size())), asio::const_buffer()};
  }
  auto [failed, n] = co_await asio::async_write(c.socket, rest, use_tuple);
  co_return failed;
}

// The TLS handshake with |host| on the new connection of |t|, over the
// socket or, when the connection has one, inside the TLS to its proxy;
// resumes the last session with |host| and |port| when there is one. A
// failure with |proxy| says that it was the proxy's.
asio::awaitable<std::optional<ClientError>> handshake(Transfer& t, std::string_view host,
                                                      std::uint16_t port, bool proxy = false) {
  auto context = client_tls_context();
  if (!context) {
    co_return error_of(t, ClientErrorKind::Tls, context.error());
  }
  Connection& c = *t.connection;
  if (c.proxy_tls) {
    c.tls.emplace(TlsLower(c.socket, *c.proxy_tls), **context);
  } else {
    c.tls.emplace(TlsLower(c.socket), **context);
  }
  c.tls_origin = fmt::format("{}:{}", host, port);
  c.session_kept = false;
  SSL* ssl = c.tls->native_handle();
  if (!prepare_tls(ssl, without_brackets(host))) {
    co_return error_of(t, ClientErrorKind::Tls, "TLS connect error: cannot set up the handshake");
  }
  if (SSL_SESSION* session = t.pool->session(c.tls_origin)) {
    (void)SSL_set_session(ssl, session);
  }
  auto [failed] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (failed) {
    if (t.timed_out || failed == asio::error::operation_aborted) {
      co_return failure_of(t, failed, ClientErrorKind::Tls, "");
    }
    const std::string why = handshake_failure(ssl, failed);
    c.note("TLS handshake with {} failed: {}", host, why);
    co_return error_of(t, ClientErrorKind::Tls,
                       proxy ? fmt::format("{} (the proxy {} port {})", why, host, port) : why);
  }
  c.note("TLS handshake with {}: {} {}, {}", host, SSL_get_version(ssl), SSL_get_cipher_name(ssl),
         SSL_session_reused(ssl) == 1 ? "session resumed" : "new session");
  co_return std::nullopt;
}

// Keeps the session of |t|'s TLS connection for the next one to the same
// peer, once per connection. With TLS 1.3 the server sends its tickets
// after the handshake, so this waits until a reply has been read.
void keep_session(Transfer& t) {
  Connection& c = *t.connection;
  if (!c.tls || c.session_kept) {
    return;
  }
  c.session_kept = true;
  TlsSession session(SSL_get1_session(c.tls->native_handle()));
  if (session && SSL_SESSION_is_resumable(session.get()) == 1) {
    t.pool->keep_session(c.tls_origin, std::move(session));
  }
}

// The pool's name and port for connections to |target| by |route|: a
// connection to a proxy serves every http origin, a tunnel only its own.
std::uint16_t pool_port(const UrlParts& target, const Route& route) {
  return route.kind == Route::Kind::Forward ? route.port : target.port;
}

std::string pool_key(const UrlParts& target, const Route& route) {
  const std::string_view proxy = route.proxy == Route::Proxy::Https   ? "https"
                                 : route.proxy == Route::Proxy::Socks ? "socks"
                                                                      : "http";
  switch (route.kind) {
    case Route::Kind::Direct:
      return target.host;
    case Route::Kind::Forward:
      return fmt::format("{} proxy {}:{}", proxy, route.host, route.port);
    case Route::Kind::Tunnel:
      return fmt::format("{} tunnel {}:{} {}", proxy, route.host, route.port, target.host);
  }
  return target.host;
}

asio::awaitable<std::optional<ClientError>> read_head(Transfer& t);

// Asks the proxy on |t|'s new connection for a tunnel to |target|; the
// connection then carries the TLS of the origin.
asio::awaitable<std::optional<ClientError>> open_tunnel(Transfer& t, const UrlParts& target,
                                                        const Route& route) {
  const std::string authority = fmt::format("{}:{}", target.host, target.port);
  std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
  if (!route.authorization.empty()) {
    head += fmt::format("Proxy-Authorization: {}\r\n", route.authorization);
  }
  head += "\r\n";
  error_code ignored;
  (void)t.connection->socket.non_blocking(true, ignored);
  if (const error_code written = co_await write_all(t, head, {})) {
    co_return failure_of(t, written, ClientErrorKind::Connect, "Failed sending CONNECT to proxy");
  }
  // A tunnel's reply has no body, whatever its head says.
  t.parser.reset(/*no_body=*/true);
  if (std::optional<ClientError> failed = co_await read_head(t)) {
    co_return failed;
  }
  if (t.parser.status() / 100 != 2 || !t.connection->buffered().empty()) {
    co_return error_of(t, ClientErrorKind::Connect,
                       fmt::format("CONNECT tunnel failed, response {}", t.parser.status()));
  }
  t.connection->note("CONNECT tunnel to {} established", authority);
  co_return std::nullopt;
}

using Resolved = std::expected<tcp::resolver::results_type, ClientError>;

// The addresses of |host| (a name, not an address), the server's or, as
// |what| says, the proxy's.
asio::awaitable<Resolved> resolve(Transfer& t, std::string_view host, std::uint16_t port,
                                  std::string_view what) {
  tcp::resolver resolver(t.executor);
  t.resolving = &resolver;
  // The resolver takes no per-operation cancellation: a cancellation of the
  // send cancels it by hand, and is looked for once it is done.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancellation.slot();
  if (slot.is_connected()) {
    slot.assign([&resolver](asio::cancellation_type /*type*/) { resolver.cancel(); });
  }
  auto [resolved, results] = co_await resolver.async_resolve(
      std::string(host), std::to_string(port), tcp::resolver::numeric_service, use_tuple);
  if (slot.is_connected()) {
    slot.clear();
  }
  t.resolving = nullptr;
  if (!resolved && cancellation.cancelled() != asio::cancellation_type::none) {
    resolved = asio::error::operation_aborted;
  }
  if (resolved) {
    if (t.timed_out || resolved == asio::error::operation_aborted) {
      co_return std::unexpected(failure_of(t, resolved, ClientErrorKind::Resolve, ""));
    }
    co_return std::unexpected(
        error_of(t, ClientErrorKind::Resolve, fmt::format("Could not resolve {}: {}", what, host)));
  }
  co_return results;
}

// Asks the SOCKS proxy on |t|'s new connection for a connection to |target|:
// by its address, which socks4 and socks5 look up here, or by its name.
asio::awaitable<std::optional<ClientError>> open_socks(Transfer& t, const UrlParts& target,
                                                       const Route& route) {
  const std::string_view host = without_brackets(target.host);
  std::optional<asio::ip::address> address;
  error_code error;
  if (const asio::ip::address literal = asio::ip::make_address(host, error); !error) {
    address = literal;
  } else if (route.socks == SocksVersion::Socks4 || route.socks == SocksVersion::Socks5) {
    Resolved found = co_await resolve(t, host, target.port, "host");
    if (!found) {
      co_return std::move(found).error();
    }
    // An IPv4 address where there is one: SOCKS4 carries no other, and
    // many a SOCKS5 proxy reaches no other.
    for (const auto& entry : *found) {
      if (entry.endpoint().address().is_v4()) {
        address = entry.endpoint().address();
        break;
      }
    }
    if (!address && route.socks == SocksVersion::Socks5 && !found->empty()) {
      address = found->begin()->endpoint().address();
    }
    if (!address) {
      co_return error_of(
          t, ClientErrorKind::Resolve,
          fmt::format("Could not resolve host: {} has no IPv4 address for SOCKS4", host));
    }
  }
  std::optional<SocksFailure> failed = co_await socks_handshake(
      t.connection->socket, route, socks_destination(address, host, target.port));
  if (failed) {
    if (failed->error) {
      co_return failure_of(t, failed->error, failed->kind, failed->detail);
    }
    co_return error_of(t, failed->kind, failed->detail);
  }
  t.connection->note("SOCKS tunnel to {}:{} established", target.host, target.port);
  co_return std::nullopt;
}

// Opens a new connection to |target| by |route|: TCP to the origin or the
// proxy (resolving its name unless it is an address), TLS to an https proxy,
// the tunnel (CONNECT or SOCKS), then TLS to an https origin. Whatever the
// road, the connection is then read and written alike.
asio::awaitable<std::optional<ClientError>> connect(const std::shared_ptr<Transfer>& transfer,
                                                    const UrlParts& target, const Route& route) {
  Transfer& t = *transfer;
  t.connection = std::make_unique<Connection>(t.executor);
  Connection& c = *t.connection;
  c.debug = t.pool->debug();
  c.host = pool_key(target, route);
  c.port = pool_port(target, route);
  c.secure = target.scheme == "https";
  const bool limited = t.deadline.has_value();
  if (!limited) {
    arm(transfer, CONNECT_LIMIT);
  }
  const bool direct = route.kind == Route::Kind::Direct;
  const std::string_view host = without_brackets(direct ? target.host : route.host);
  const std::uint16_t port = direct ? target.port : route.port;
  const auto refused = [&](const error_code& error) {
    return failure_of(t, error, ClientErrorKind::Connect,
                      fmt::format("Failed to connect to {} port {}", host, port));
  };
  error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  if (!error) {
    auto [connected] = co_await c.socket.async_connect(tcp::endpoint(address, port), use_tuple);
    if (connected) {
      co_return refused(connected);
    }
  } else {
    Resolved results = co_await resolve(t, host, port, direct ? "host" : "proxy");
    if (!results) {
      co_return std::move(results).error();
    }
    auto [connected, endpoint] = co_await asio::async_connect(c.socket, *results, use_tuple);
    if (connected) {
      co_return refused(connected);
    }
  }
  error_code ignored;
  (void)c.socket.set_option(tcp::no_delay(true), ignored);
  if (c.debug) {
    c.peer = fmt::format("{} port {}", host, port);
    const tcp::endpoint remote = c.socket.remote_endpoint(ignored);
    c.note("Connected to {} ({}) port {}", host, remote.address().to_string(), port);
  }
  // Each step within the request's time limit, or the connection's own.
  if (route.proxy == Route::Proxy::Https) {
    if (std::optional<ClientError> failed = co_await handshake(t, route.host, route.port, true)) {
      co_return failed;
    }
  }
  if (route.kind == Route::Kind::Tunnel) {
    std::optional<ClientError> failed;
    if (route.proxy == Route::Proxy::Socks) {
      failed = co_await open_socks(t, target, route);
    } else {
      failed = co_await open_tunnel(t, target, route);
    }
    if (failed) {
      co_return failed;
    }
  }
  if (c.secure) {
    if (c.tls) {
      // The proxy's TLS carries the origin's from here.
      keep_session(t);
      c.proxy_tls.emplace(std::move(*c.tls));
      c.tls.reset();
    }
    if (std::optional<ClientError> failed = co_await handshake(t, target.host, target.port)) {
      co_return failed;
    }
  }
  if (!limited) {
    t.deadline.reset();
  }
  (void)c.socket.non_blocking(true, ignored);
  co_return std::nullopt;
}

// Reads until the final head is complete. The request has only just gone:
// the first read does not look for a reply before the reactor has seen one.
asio::awaitable<std::optional<ClientError>> read_head(Transfer& t) {
  Connection& c = *t.connection;
  for (bool first = true;; first = false) {
    auto step = t.parser.parse(c.buffered());
    if (!step) {
      co_return error_of(t, ClientErrorKind::Protocol,
                         fmt::format("invalid response: {}", step.error().text));
    }
    c.consume(step->consumed);
    if (t.parser.head_complete()) {
      co_return std::nullopt;
    }
    if (step->consumed > 0) {
      continue;
    }
    auto n = co_await read_more(t, first);
    if (!n) {
      co_return failure_of(t, n.error(), ClientErrorKind::Connection,
                           "Failure when receiving data from the peer");
    }
    if (*n == 0) {
      co_return error_of(t, ClientErrorKind::Connection, t.parser.end_of_input().error().text);
    }
  }
}

// Sends the request on a pooled or a new connection and reads the final head.
// A pooled connection that the server closed while it was idle fails before
// any byte of the reply: then the request goes once more, on a new one.
asio::awaitable<std::optional<ClientError>> exchange(const std::shared_ptr<Transfer>& transfer,
                                                     const UrlParts& target, const Route& route,
                                                     std::string_view head, std::string_view body,
                                                     bool no_body) {
  Transfer& t = *transfer;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      t.connection =
          t.pool->take(pool_key(target, route), pool_port(target, route), target.scheme == "https");
      reused = t.connection != nullptr;
      if (reused) {
        t.connection->note("Re-using the idle connection to {}", t.connection->peer);
      }
    }
    if (!reused) {
      if (std::optional<ClientError> failed = co_await connect(transfer, target, route)) {
        co_return failed;
      }
    }
    t.parser.reset(no_body);
    if (const error_code written = co_await write_all(t, head, body)) {
      if (reused && !t.timed_out && written != asio::error::operation_aborted) {
        continue;
      }
      co_return failure_of(t, written, ClientErrorKind::Connection, "Failed sending request");
    }
    std::optional<ClientError> failed = co_await read_head(t);
    if (failed && reused && !t.parser.started() && failed->kind() == ClientErrorKind::Connection) {
      continue;
    }
    if (!failed) {
      keep_session(t);
    }
    co_return failed;
  }
}

// Reads and drops what is left of a redirect's body, so that its connection
// can carry the next request; a large or endless one closes it instead. Only
// the deadline and a cancellation are errors.
asio::awaitable<std::optional<ClientError>> discard_body(Transfer& t) {
  std::size_t drained = 0;
  while (t.connection && !t.parser.done()) {
    auto step = t.parser.parse(t.connection->buffered());
    if (!step || !t.parser.keep_alive()) {
      t.connection.reset();
      break;
    }
    t.connection->consume(step->consumed);
    drained += step->body.size();
    if (drained > MAX_DRAINED) {
      t.connection.reset();
      break;
    }
    if (step->consumed > 0) {
      continue;
    }
    auto n = co_await read_more(t);
    if (!n && (t.timed_out || n.error() == asio::error::operation_aborted)) {
      co_return failure_of(t, n.error(), ClientErrorKind::Connection, "");
    }
    if (!n || *n == 0) {
      t.connection.reset();
    }
  }
  release_connection(t);
  co_return std::nullopt;
}

// "Basic ..." from the user information of |target|'s URL, or empty.
std::string basic_credential(const UrlParts& target) {
  if (!target.has_credentials) {
    return {};
  }
  const std::optional<std::string> user_info = url_user_info(target.url);
  return user_info ? "Basic " + base64(*user_info) : std::string();
}

// The head of |request| to |target| by |route|. The caller's host replaces
// the Host field; |basic| (the URL's user information) goes unless the
// caller sends an authorization of its own.
std::string request_head(const ClientRequest& request, const UrlParts& target, const Route& route,
                         std::string_view basic) {
  std::size_t size = request.method.size() + 2 * target.target.size() + 2 * target.host.size() +
                     route.authorization.size() + basic.size() + 96;
  for (const ClientHeader& header : request.headers) {
    size += header.name.size() + header.value.size() + 4;
  }
  std::string head;
  head.reserve(size);
  const bool default_port = target.port == (target.scheme == "https" ? 443 : 80);
  head += request.method;
  head += ' ';
  if (route.kind == Route::Kind::Forward) {
    // RFC 9112 3.2.2: a proxy is given the absolute form.
    head += target.scheme;
    head += "://";
    head += target.host;
    if (!default_port) {
      head += ':';
      head += std::to_string(target.port);
    }
  }
  head += target.target;
  head += " HTTP/1.1\r\nHost: ";
  const auto own_host = std::ranges::find_if(request.headers, [](const ClientHeader& h) {
    return equals_ignoring_ascii_case(h.name, "host");
  });
  if (own_host != request.headers.end()) {
    head += own_host->value;
  } else {
    head += target.host;
    if (!default_port) {
      head += ':';
      head += std::to_string(target.port);
    }
  }
  head += "\r\n";
  if (route.kind == Route::Kind::Forward && !route.authorization.empty()) {
    head += "Proxy-Authorization: ";
    head += route.authorization;
    head += "\r\n";
  }
  // The headers as libcurl writes them: its accept unless the caller has one,
  // the caller's in order (an empty value as "name:"), then the body's length.
  if (std::ranges::none_of(request.headers, [](const ClientHeader& h) {
        return equals_ignoring_ascii_case(h.name, "accept");
      })) {
    head += "Accept: */*\r\n";
  }
  if (!basic.empty() && std::ranges::none_of(request.headers, [](const ClientHeader& h) {
        return equals_ignoring_ascii_case(h.name, "authorization");
      })) {
    head += "Authorization: ";
    head += basic;
    head += "\r\n";
  }
  for (const ClientHeader& header : request.headers) {
    if (own_host != request.headers.end() && &header == &*own_host) {
      continue;
    }
    head += header.name;
    head += ':';
    if (!header.value.empty()) {
      head += ' ';
      head += header.value;
    }
    head += "\r\n";
  }
  if (request.method == "POST" || !request.body.empty()) {
    head += "Content-Length: ";
    head += std::to_string(request.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// The request that follows a redirect with |status|, as libcurl makes it: a
// 301, 302 or 303 drops the body of a request that has one, and a POST
// becomes a GET (another method stays, as libcurl keeps a custom method).
void follow(ClientRequest& request, unsigned status) {
  const bool has_body = request.method == "POST" || !request.body.empty();
  if ((status == 301 || status == 302 || status == 303) && has_body) {
    request.body.clear();
    if (request.method == "POST") {
      request.method = "GET";
    }
  }
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.port == b.port && equals_ignoring_ascii_case(a.host, b.host);
}

}  // namespace

std::shared_ptr<ConnectionPool> ConnectionPools::for_executor(const asio::any_io_executor& caller,
                                                              const DebugSink& debug) {
  const asio::execution_context* loop = &asio::query(caller, asio::execution::context);
  const std::scoped_lock lock(mutex_);
  std::shared_ptr<ConnectionPool>& pool = pools_[loop];
  if (!pool) {
    pool = std::make_shared<ConnectionPool>(debug ? std::make_shared<const DebugSink>(debug)
                                                  : nullptr);
  }
  return pool;
}

asio::awaitable<SendOutcome> send_request(SendContext context, ClientRequest request,
                                          UrlParts target) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto transfer =
      std::make_shared<Transfer>(executor, std::move(context.pool), redact_url(request.url));
  Transfer& t = *transfer;
  if (const auto limit = time_limit(request.timeout ? request.timeout : context.options->timeout)) {
    arm(transfer, *limit);
  }
  // The first host and the caller's headers, kept once a redirect comes: a
  // request that is answered at once copies neither.
  std::optional<UrlParts> first;
  std::optional<ClientHeaders> all_headers;
  // The Basic credential of the first URL's user information: sent wherever
  // the first host is asked, as the caller's own credentials are.
  const std::string first_basic = basic_credential(target);
  long followed = 0;
  for (;;) {
    const auto route = route_for(target, *context.proxies);
    if (!route) {
      co_return std::unexpected(fail(t, error_of(t, ClientErrorKind::Connect, route.error())));
    }
    const std::string basic = target.has_credentials                  ? basic_credential(target)
                              : !first || same_origin(*first, target) ? first_basic
                                                                      : std::string();
    const std::string head = request_head(request, target, *route, basic);
    if (std::optional<ClientError> failed = co_await exchange(
            transfer, target, *route, head, request.body, request.method == "HEAD")) {
      co_return std::unexpected(fail(t, std::move(*failed)));
    }
    const unsigned status = t.parser.status();
    const auto location = std::ranges::find_if(t.parser.headers(), [](const ClientHeader& h) {
      return equals_ignoring_ascii_case(h.name, "location") && !h.value.empty();
    });
    if (status < 300 || status >= 400 || location == t.parser.headers().end()) {
      t.body_phase = true;
      Head result{.status = static_cast<std::uint16_t>(status),
                  .headers = std::move(t.parser.headers()),
                  .url = target.has_credentials ? redact_url(target.url) : std::move(target.url)};
      t.parser.headers().clear();
      if (t.parser.done()) {
        finish(t);
      }
      co_return Reply{std::move(result), std::move(transfer)};
    }

    // A redirect, followed by libcurl's rules.
    if (followed == MAX_REDIRECTS) {
      co_return std::unexpected(
          fail(t, error_of(t, ClientErrorKind::TooManyRedirects,
                           fmt::format("Maximum ({}) redirects followed", MAX_REDIRECTS))));
    }
    ++followed;
    auto next = resolve_location(target.url, location->value);
    if (!next) {
      co_return std::unexpected(fail(t, error_of(t, ClientErrorKind::Protocol, next.error())));
    }
    if (next->scheme != "http" && next->scheme != "https") {
      co_return std::unexpected(fail(
          t, error_of(t, ClientErrorKind::Protocol,
                      fmt::format("Protocol \"{}\" not supported or disabled", next->scheme))));
    }
    if (std::optional<ClientError> failed = co_await discard_body(t)) {
      co_return std::unexpected(fail(t, std::move(*failed)));
    }
    follow(request, status);
    // The credentials go wherever the first host is asked again, as libcurl
    // compares each host with the first one.
    if (!first) {
      first = target;
      all_headers = request.headers;
    }
    request.headers = *all_headers;
    if (!same_origin(*first, *next)) {
      std::erase_if(request.headers,
                    [](const ClientHeader& h) { return named(h, CREDENTIAL_HEADERS); });
    }
    request.url = next->url;
    target = std::move(*next);
  }
}

namespace {

// Appends body bytes of |t| to |out|: one piece, or with |whole| all of the
// rest, which fails once it would be more than |max| bytes. Gives the error
// that ended the transfer, if one has.
asio::awaitable<std::optional<ClientError>> pull(Transfer& t, std::string& out, bool whole,
                                                 std::size_t max = MAX_CHUNK_SIZE) {
  if (t.failure) {
    co_return t.failure;
  }
  const auto too_large = [&] {
    return fail(t, error_of(t, ClientErrorKind::TooLarge, too_large_reason(max)));
  };
  // A length beyond the bound is refused before any of it is read.
  if (const auto due = t.parser.length_due(); whole && due && *due > max) {
    co_return too_large();
  }
  while (!t.parser.done()) {
    Connection& c = *t.connection;
    // A piece takes all the body that has arrived, up to a chunk's size: a
    // reply of many small chunks is not handed on one chunk at a time. (The
    // parser itself bounds the first step of a piece.)
    std::string_view input = c.buffered();
    if (!whole && !out.empty()) {
      input = input.substr(0, MAX_CHUNK_SIZE - out.size());
    }
    auto step = t.parser.parse(input);
    if (!step) {
      co_return fail(t, error_of(t, ClientErrorKind::Protocol,
                                 fmt::format("invalid response: {}", step.error().text)));
    }
    if (whole && step->body.size() > max - out.size()) {
      co_return too_large();
    }
    if (whole) {
      make_room(out, step->body.size(), max);
    }
    out.append(step->body);
    c.consume(step->consumed);
    if (t.parser.done()) {
      break;
    }
    if (step->consumed > 0 && (whole || out.size() < MAX_CHUNK_SIZE)) {
      continue;
    }
    if (!whole && !out.empty()) {
      break;  // what has arrived goes out; more is read when it is asked for
    }
    auto n = co_await read_more(t);
    if (!n) {
      co_return fail(t, failure_of(t, n.error(), ClientErrorKind::Connection,
                                   "Failure when receiving data from the peer"));
    }
    if (*n == 0) {
      if (auto ended = t.parser.end_of_input(); !ended) {
        co_return fail(t, error_of(t, ClientErrorKind::Connection, ended.error().text));
      }
    }
  }
  if (t.parser.done()) {
    finish(t);
  }
  co_return std::nullopt;
}

}  // namespace

bool body_ready(const Transfer& t) noexcept {
  return t.failure || t.parser.done() ||
         (t.connection && t.parser.body_at_hand(t.connection->buffered().size()));
}

bool body_ended(const Transfer& t) noexcept {
  return !t.failure && t.parser.done();
}

asio::awaitable<ChunkResult> next_chunk(std::shared_ptr<Transfer> transfer) {
  std::string chunk;
  if (std::optional<ClientError> failed = co_await pull(*transfer, chunk, false)) {
    co_return std::unexpected(std::move(*failed));
  }
  if (chunk.empty()) {
    co_return std::nullopt;
  }
  co_return chunk;
}

asio::awaitable<BodyResult> read_to_end(std::shared_ptr<Transfer> transfer, std::size_t max) {
  std::string body;
  if (std::optional<ClientError> failed = co_await pull(*transfer, body, true, max)) {
    co_return std::unexpected(std::move(*failed));
  }
  co_return body;
}

}  // namespace quellmar::http::detail
