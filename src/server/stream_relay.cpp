#include "server/stream_relay.hpp"

#include <cstdint>
#include <utility>

#include "server/forward.hpp"

namespace quellmar::server {
namespace {

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The upstream's event stream, passed on as the client yields it. Dropping the
// source (the reply ended or the client left) drops the upstream response,
// which cancels its transfer.
class UpstreamStream final : public http::ChunkSource {
 public:
  explicit UpstreamStream(http::ClientResponse upstream) : upstream_(std::move(upstream)) {}

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    auto chunk = co_await upstream_.next_chunk();
    if (!chunk) {
      co_return std::unexpected(chunk.error().message());
    }
    co_return std::move(*chunk);
  }

  [[nodiscard]] Readiness readiness() const noexcept override {
    if (upstream_.body_ended()) {
      return Readiness::Ended;
    }
    return upstream_.body_ready() ? Readiness::Ready : Readiness::Unknown;
  }

 private:
  http::ClientResponse upstream_;
};

}  // namespace

asio::awaitable<std::expected<http::Response, AppError>> stream_upstream_response(
    std::shared_ptr<const AppState> state, chat::ChatCompletionRequest request,
    std::optional<std::string> credential) {
  auto upstream = co_await send_upstream(*state, request, credential);
  if (!upstream) {
    co_return std::unexpected(std::move(upstream.error()));
  }
  if (!is_success(upstream->status())) {
    // An event stream would hide the refusal behind a 200.
    co_return co_await relay_upstream_response(std::move(*upstream), false);
  }
  co_return http::Response{
      .status = 200,
      .headers = {{"content-type", "text/event-stream"},
                  {"cache-control", "no-cache"},
                  {"x-accel-buffering", "no"}},
      .body = std::make_unique<UpstreamStream>(std::move(*upstream)),
  };
}

}  // namespace quellmar::server
