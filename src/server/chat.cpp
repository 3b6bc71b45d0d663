#include "server/chat.hpp"

#include <algorithm>
#include <utility>

#include "logging/excerpt.hpp"
#include "logging/log.hpp"
#include "server/forward.hpp"
#include "server/reply.hpp"

namespace quellmar::server {
namespace {

constexpr std::string_view LOG_TARGET = "quellmar::server";

// A header value fit to be a credential: TAB or the bytes 32 to 126.
bool is_visible_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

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

asio::awaitable<http::Response> handle_chat_completions(std::shared_ptr<const AppState> state,
                                                        http::Headers headers,
                                                        chat::ChatCompletionRequest request) {
  std::optional<std::string> credential = extract_authorization(headers);
  state->stats->count_request();
  const bool stream = request.stream.value_or(false);
  logging::info(LOG_TARGET, "Chat completion request: model={}, messages={}, stream={}",
                logging::excerpt(request.model), request.messages.size(), stream);

  // A streaming request skips the pipeline. The road is chosen before it is
  // awaited: g++ 12 mishandles a conditional operator inside co_await.
  asio::awaitable<std::expected<http::Response, AppError>> road =
      stream ? stream_upstream_response(std::move(state), std::move(request), std::move(credential))
             : process_chat_completion(std::move(state), std::move(request), std::move(credential));
  auto reply = co_await std::move(road);
  if (!reply) {
    co_return error_response(std::move(reply.error()));
  }
  co_return std::move(*reply);
}

std::optional<std::string> extract_authorization(const http::Headers& headers) {
  const auto value = headers.find("authorization");
  if (!value || !is_visible_header_text(*value)) {
    return std::nullopt;
  }
  return std::string(*value);
}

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
