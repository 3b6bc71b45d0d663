// The client's public face: requests in, responses and their bodies out. Each
// request is checked, then sent by the native path when it can be, else by
// libcurl's engine.
#include "platform/http/client/client.hpp"

#include <cassert>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/client/detail/charset.hpp"
#include "platform/http/client/detail/engine.hpp"
#include "platform/http/client/detail/plain.hpp"
#include "platform/http/client/detail/request.hpp"
#include "platform/http/client/detail/tls.hpp"
#include "platform/http/detail/ascii.hpp"

namespace quellmar::http {

namespace detail {

// What the copies of a client share.
struct ClientShared {
  std::shared_ptr<Engines> engines;
  PlainPools plain;
  ClientOptions options;
  ProxySettings proxies;
  bool native = true;  // the native path may serve requests
};

struct ClientAccess {
  static ClientShared& shared(Client& client) { return *client.shared_; }
};

std::expected<Client, ClientError> create_libcurl_client(ClientOptions options) {
  auto client = Client::create(std::move(options));
  if (client) {
    ClientAccess::shared(*client).native = false;
  }
  return client;
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using detail::Transfer;

// The engine's operations are awaited without a coroutine frame of our own:
// g++ 12 mishandles temporaries with destructors inside co_await expressions,
// so every awaited value here is a named object.
template <typename Result, typename Initiation>
auto engine_operation(Initiation initiation) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiation),
                                                                            asio::use_awaitable);
}

asio::awaitable<detail::ChunkResult> read_chunk(const std::shared_ptr<Transfer>& transfer) {
  return engine_operation<detail::ChunkResult>(
      [transfer](auto handler) { transfer->engine->next_chunk(transfer, std::move(handler)); });
}

asio::awaitable<detail::BodyResult> read_body(const std::shared_ptr<Transfer>& transfer,
                                              std::size_t max) {
  return engine_operation<detail::BodyResult>([transfer, max](auto handler) {
    transfer->engine->read_to_end(transfer, max, std::move(handler));
  });
}

asio::awaitable<detail::BodyResult> read_text(std::shared_ptr<Transfer> transfer,
                                              std::shared_ptr<detail::PlainTransfer> plain,
                                              std::size_t max, std::optional<std::string> charset) {
  asio::awaitable<detail::BodyResult> reading =
      plain ? detail::plain_read_to_end(std::move(plain), max) : read_body(transfer, max);
  detail::BodyResult body = co_await std::move(reading);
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
  detail::ProxySettings proxies = detail::proxy_settings_from_environment();
  auto engines = detail::Engines::create(options, proxies);
  if (!engines) {
    return std::unexpected(std::move(engines).error());
  }
  auto shared = std::make_shared<detail::ClientShared>();
  shared->engines = std::move(*engines);
  shared->options = std::move(options);
  shared->proxies = std::move(proxies);
  return Client(std::move(shared));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> Client::send(
    ClientRequest request) const {
  // The coroutine holds the shared state itself, not this handle.
  return send_with(shared_, std::move(request));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> Client::send_with(
    std::shared_ptr<detail::ClientShared> shared, ClientRequest request) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto target = detail::check_request(request);
  if (!target) {
    co_return std::unexpected(std::move(target).error());
  }
  long max_redirects = detail::MAX_REDIRECTS;
  std::string shown_url;
  if (shared->native && detail::plain_serves(*target, request, shared->proxies)) {
    asio::awaitable<detail::PlainOutcome> sending =
        detail::plain_send({shared->plain.for_executor(executor, shared->options.debug),
                            &shared->options, &shared->proxies},
                           std::move(request), std::move(*target));
    detail::PlainOutcome outcome = co_await std::move(sending);
    if (!outcome) {
      co_return std::unexpected(std::move(outcome).error());
    }
    if (auto* response = std::get_if<detail::PlainResponse>(&*outcome)) {
      ClientResponse result(std::move(response->transfer));
      result.status_ = response->head.status;
      result.headers_ = std::move(response->head.headers);
      result.url_ = std::move(response->head.url);
      co_return result;
    }
    // A redirect to where only libcurl goes: it follows the rest of the chain.
    auto& handover = std::get<detail::PlainHandover>(*outcome);
    request = std::move(handover.request);
    max_redirects = handover.redirects_left;
    shown_url = std::move(handover.shown_url);
  }

  auto found = shared->engines->for_executor(executor);
  if (!found) {
    co_return std::unexpected(std::move(found).error());
  }
  std::shared_ptr<detail::Engine> engine = std::move(*found);
  auto transfer = engine->prepare(std::move(request), max_redirects, shown_url);
  if (!transfer) {
    co_return std::unexpected(std::move(transfer).error());
  }
  asio::awaitable<detail::HeadResult> starting =
      engine_operation<detail::HeadResult>([engine, executor, transfer = *transfer](auto handler) {
        engine->start(executor, transfer, std::move(handler));
      });
  detail::HeadResult head = co_await std::move(starting);
  if (!head) {
    co_return std::unexpected(std::move(head).error());
  }
  ClientResponse response(std::move(*transfer));
  response.status_ = head->status;
  response.headers_ = std::move(head->headers);
  response.url_ = std::move(head->url);
  co_return response;
}

ClientResponse::ClientResponse(std::shared_ptr<detail::PlainTransfer> transfer)
    : plain_(std::move(transfer)) {}

ClientResponse::ClientResponse(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    if (transfer_) {
      transfer_->engine->release(std::move(transfer_));
    }
    transfer_ = std::move(other.transfer_);
    plain_ = std::move(other.plain_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
  }
  return *this;
}

ClientResponse::~ClientResponse() {
  if (transfer_) {
    transfer_->engine->release(std::move(transfer_));
  }
}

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
  assert((transfer_ || plain_) && "read from a moved-from response");
  return plain_ ? detail::plain_next_chunk(plain_) : read_chunk(transfer_);
}

bool ClientResponse::body_ready() const noexcept {
  return plain_ && detail::plain_body_ready(*plain_);
}

bool ClientResponse::body_ended() const noexcept {
  return plain_ && detail::plain_body_ended(*plain_);
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::bytes(std::size_t max) {
  assert((transfer_ || plain_) && "read from a moved-from response");
  return plain_ ? detail::plain_read_to_end(plain_, max) : read_body(transfer_, max);
}

asio::awaitable<std::expected<std::string, ClientError>> ClientResponse::text(std::size_t max) {
  assert((transfer_ || plain_) && "read from a moved-from response");
  const std::optional<std::string_view> content_type = header("content-type");
  return read_text(transfer_, plain_, max,
                   content_type ? detail::charset_parameter(*content_type) : std::nullopt);
}

}  // namespace quellmar::http
