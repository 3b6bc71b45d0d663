// The HTTP client, shared by any number of concurrent requests: http and
// https requests go over its own HTTP/1.1 connections on the Asio loop (TLS
// over OpenSSL for https), directly or through a proxy: http:// and https://
// proxies (the absolute form for http URLs, a CONNECT tunnel for https ones,
// over TLS to the proxy for an https:// one), and socks4://, socks4a://,
// socks5:// and socks5h:// ones.
//
//   auto client = http::Client::create({.timeout = std::chrono::seconds(30)});
//   auto response = co_await client->send({.method = "POST", .url = url, .body = json});
//   if (!response) { ...response.error().message()... }
//   while (auto chunk = co_await response->next_chunk()) { if (!*chunk) break; ... }
//
// A request has the client's whole-request time limit, when it has one
// (connecting, sending and reading the body), follows at most 10 redirects,
// sends "accept: */*",
// speaks TLS and reuses pooled connections. User information in a URL is
// sent as Basic authorization, unless the request has an authorization
// header of its own. A credential (an authorization or cookie header, or the
// URL's user information) is not sent on to another host after a redirect.
// The client frames each message itself: a request's own host header
// replaces the Host field, and one with content-length, transfer-encoding,
// expect or connection is refused (InvalidRequest). Proxies come from the environment
// (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, in either letter case;
// the lower-case name wins when both are set), read once when the client is
// built; the proxy is chosen by the scheme of the request's own URL.
//
// Lifetimes: the io_contexts that run the coroutines must outlive every
// client and response. A client is a handle: copies share their connection
// pools (one per io_context that sends) and may be used from any thread. A
// response may outlive its client; it owns its transfer, and dropping it
// before the body has been read cancels the transfer and frees it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/client/error.hpp"

namespace quellmar::http {

namespace detail {
struct ClientShared;
struct Transfer;
}  // namespace detail

struct ClientHeader {
  std::string name{};
  std::string value{};

  friend bool operator==(const ClientHeader&, const ClientHeader&) = default;
};
using ClientHeaders = std::vector<ClientHeader>;

// The most body bytes a response holds unread: a consumer that falls behind
// pauses the transfer at this point, and no chunk is larger.
inline constexpr std::size_t MAX_CHUNK_SIZE = 64 * 1024;

// Receives the transport's informational text ("Connected to ...", "TLS
// handshake with ...", "Re-using ...", "CONNECT tunnel to ... established"),
// one line at a time without its line ending, on the thread that runs the
// transfer. Never header or body lines.
using DebugSink = std::function<void(std::string_view line)>;

struct ClientOptions {
  // The whole-request time limit of every request; none means no limit.
  std::optional<std::chrono::milliseconds> timeout{};
  // Where the informational text goes; without one none is made (no cost).
  DebugSink debug{};
};

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order. An empty value is sent as an empty header.
  ClientHeaders headers{};
  std::string body{};
  // Replaces the client's time limit for this request.
  std::optional<std::chrono::milliseconds> timeout{};
};

class ClientResponse;

class Client {
 public:
  // Fails only when the TLS context cannot be built (ClientErrorKind::Builder).
  [[nodiscard]] static std::expected<Client, ClientError> create(ClientOptions options = {});

  // Sends |request| and completes once the final response head has arrived
  // (redirects followed). The transfer runs on the io_context of the sending
  // coroutine, so that it never has to wake another thread.
  // Errors: InvalidRequest, Resolve, Connect, Tls, Timeout, TooManyRedirects,
  // Connection, Protocol, and Cancelled when the operation is cancelled (for
  // example by runtime::with_timeout); an error status is a response, not an
  // error.
  [[nodiscard]] boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send(
      ClientRequest request) const;

 private:
  explicit Client(std::shared_ptr<detail::ClientShared> shared) : shared_(std::move(shared)) {}
  static boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send_with(
      std::shared_ptr<detail::ClientShared> shared, ClientRequest request);

  std::shared_ptr<detail::ClientShared> shared_;
};

// A response whose head has arrived; its body is read with one of next_chunk,
// bytes or text. The response must stay alive while one of them is awaited,
// and only one may be awaited at a time.
class ClientResponse {
 public:
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  // In the order received; names as the server wrote them.
  [[nodiscard]] const ClientHeaders& headers() const noexcept { return headers_; }
  // The value of the first header named |name| (compared without regard to case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The URL that gave this response, after any redirects.
  [[nodiscard]] const std::string& url() const noexcept { return url_; }

  // The next part of the body as it arrives (never empty, at most
  // MAX_CHUNK_SIZE bytes), nothing once the body has ended, or the error that
  // ended the transfer (Timeout, Connection, Protocol, Cancelled, ...).
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>>
  next_chunk();
  // What next_chunk would give without waiting, as far as the transfer can
  // tell (false when it cannot): body_ready when a part of the body, its end
  // or the error that ended the transfer has arrived; body_ended when the
  // body has ended, so that next_chunk gives nothing.
  [[nodiscard]] bool body_ready() const noexcept;
  [[nodiscard]] bool body_ended() const noexcept;
  // The rest of the body, whole, when it is at most |max| bytes. A longer one
  // fails with TooLarge, whose text names |max|, as soon as that is known (a
  // content length beyond it before any of the body is read): the transfer
  // is abandoned and its connection closed, never pooled.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, ClientError>> bytes(
      std::size_t max);
  // The rest of the body, at most |max| bytes as bytes() reads it, decoded to
  // UTF-8 by the charset of its content type: UTF-8 when there is none or it
  // is unknown, a byte-order mark taking precedence; malformed bytes become
  // U+FFFD.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, ClientError>> text(
      std::size_t max);

 private:
  friend class Client;
  explicit ClientResponse(std::shared_ptr<detail::Transfer> transfer);

  std::shared_ptr<detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  ClientHeaders headers_;
  std::string url_;
};

}  // namespace quellmar::http
