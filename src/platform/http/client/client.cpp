// The client's public face: requests in, responses and their bodies out. Each
// request is checked, then sent by the transport.
#include "platform/http/client/client.hpp"

#include <cassert>

#include <boost/asio/this_coro.hpp>

#include "platform/http/client/detail/charset.hpp"
#include "platform/http/client/detail/request.hpp"
#include "platform/http/client/detail/tls.hpp"
#include "platform/http/client/detail/transport.hpp"
#include "platform/http/detail/ascii.hpp"

namespace quellmar::http {

namespace detail {

// What the copies of a client share.
struct ClientShared {
  // One pool per io_context that sends; for_executor picks or makes the one for the caller's loop.
  ConnectionPools pools;
  // Read by send_request through a pointer. The coroutine's own shared_ptr keeps this alive while
  // a send is pending, even if every Client handle is gone.
  ClientOptions options;
  ProxySettings proxies;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;

// Takes the charset as an owned string because the coroutine may resume after text() has returned.
// A read error is returned undecoded, and only a successful body is decoded.
asio::awaitable<detail::BodyResult> read_text(std::shared_ptr<detail::Transfer> transfer,
                                              std::size_t max, std::optional<std::string> charset) {
  detail::BodyResult body = co_await detail::read_to_end(std::move(transfer), max);
  if (!body) {
    co_return body;
  }
  co_return detail::decode_text(*body, charset);
}

}  // namespace

std::expected<Client, ClientError> Client::create(ClientOptions options) {
  // The trust store is read now, once, not at the first https request.
  if (auto tls = detail::client_tls_context(); !tls) {
    return std::unexpected(
        ClientError(ClientErrorKind::Builder, "error building client: " + tls.error()));
  }
  auto shared = std::make_shared<detail::ClientShared>();
  shared->options = std::move(options);
  shared->proxies = detail::proxy_settings_from_environment();
  return Client(std::move(shared));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> Client::send(
    ClientRequest request) const {
  // The coroutine holds the shared state itself, not this handle.
  return send_with(shared_, std::move(request));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> Client::send_with(
    std::shared_ptr<detail::ClientShared> shared, ClientRequest request) {
  // The caller's executor picks the connection pool, so the transfer runs on the loop the sending
  // coroutine is on.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The request is checked before any connection is made; a refused request returns at once with
  // the checker's error.
  auto target = detail::check_request(request);
  if (!target) {
    co_return std::unexpected(std::move(target).error());
  }
  asio::awaitable<detail::SendOutcome> sending =
      detail::send_request({shared->pools.for_executor(executor, shared->options.debug),
                            &shared->options, &shared->proxies},
                           std::move(request), std::move(*target));
  detail::SendOutcome outcome = co_await std::move(sending);
  if (!outcome) {
    co_return std::unexpected(std::move(outcome).error());
  }
  // The response takes ownership of the transfer, whose body is still unread; status, headers and
  // final URL come from the head.
  ClientResponse result(std::move(outcome->transfer));
  result.status_ = outcome->head.status;
  result.headers_ = std::move(outcome->head.headers);
  result.url_ = std::move(outcome->head.url);
  co_return result;
}

ClientResponse::ClientResponse(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

// Linear scan returning the first match, so later headers with the same name are never returned.
// The view points into headers_ and lives as long as the response.
std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const ClientHeader& header : headers_) {
    if (detail::equals_ignoring_ascii_case(header.name, name)) {
      return header.value;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::optional<std::string>, ClientError>>
ClientResponse::next_chunk() {
  assert(transfer_ && "read from a moved-from response");
  return detail::next_chunk(transfer_);
}

// A moved-from response has no transfer and reports false instead of asserting.
bool ClientResponse::body_ready() const noexcept {
  return transfer_ && detail::body_ready(*transfer_);
}

bool ClientResponse::body_ended() const noexcept {
  return transfer_ && detail::body_ended(*transfer_);
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::bytes(std::size_t max) {
  assert(transfer_ && "read from a moved-from response");
  return detail::read_to_end(transfer_, max);
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::text(std::size_t max) {
  assert(transfer_ && "read from a moved-from response");
  // An absent content-type header, or one without a charset parameter, passes nothing, so decoding
  // uses a byte-order mark or else UTF-8.
  const std::optional<std::string_view> content_type = header("content-type");
  return read_text(transfer_, max,
                   content_type ? detail::charset_parameter(*content_type) : std::nullopt);
}

}  // namespace quellmar::http
