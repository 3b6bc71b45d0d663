// Fuzzes the HTTP/2 connection: the input is what a client sends (the
// connection preface and frames), read in pieces whose size the last input
// byte sets, by the real connection code on an in-memory stream. Requests go
// to a handler that answers with fixed and streamed bodies; small limits make
// the body limit, the body budget and the header limit easy to reach. What
// the server writes must open with its SETTINGS frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "fuzz_check.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/memory_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quellmar::http;

constexpr std::uint8_t SETTINGS_FRAME = 0x4;
constexpr std::size_t FRAME_HEADER = 9;

// Gives the request body back in pieces of at most 1000 bytes.
class PiecesSource : public http::ChunkSource {
 public:
  explicit PiecesSource(std::string text) : text_(std::move(text)) {}

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    if (text_.starts_with("fail")) {
      co_return std::unexpected(std::string("source failed"));
    }
    if (offset_ >= text_.size()) {
      co_return std::nullopt;
    }
    std::string piece = text_.substr(offset_, 1000);
    offset_ += piece.size();
    co_return piece;
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

asio::awaitable<http::Response> answer(http::Request request) {
  std::string body = request.body ? *request.body : request.body.error().reason;
  if (request.path.starts_with("/stream")) {
    co_return http::Response{.status = 200,
                             .headers = {{"content-type", "text/event-stream"}},
                             .body = std::make_unique<PiecesSource>(std::move(body))};
  }
  co_return http::Response{
      .status = 200, .headers = {{"content-type", "text/plain"}}, .body = std::move(body)};
}

const std::shared_ptr<const http::detail::ConnectionContext>& context() {
  static const auto shared =
      std::make_shared<const http::detail::ConnectionContext>(http::detail::ConnectionContext{
          .handler = &answer,
          .limits = {.body_limit = 4096,
                     .header_limit = 4096,
                     .max_concurrent_streams = 8,
                     .connection_body_budget = 64 * 1024},
          .reads_body =
              [](const http::Request& head) {
                return head.path.starts_with("/read") || head.path.starts_with("/stream");
              },
          .budget = std::make_shared<http::RequestBudget>(16 * 1024),
      });
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // 1, 2, 4 ... 16384 bytes: pieces that cut frames anywhere, and whole batches.
  const std::size_t read_size = std::size_t{1} << (data[size - 1] % 15);
  // One loop for all inputs: each run ends with no work left in it.
  static asio::io_context io;
  io.restart();
  http::detail::MemoryStream stream(asio::make_strand(io),
                                    std::string(quellmar::fuzz::as_text(data, size)), read_size);
  const auto state = stream.state();
  asio::co_spawn(stream.get_executor(),
                 http::detail::serve_http2(std::move(stream), std::string(), context()),
                 asio::detached);
  io.run();

  const std::string& output = state->output;
  if (!output.empty()) {
    quellmar::fuzz::check(
        output.size() >= FRAME_HEADER && static_cast<std::uint8_t>(output[3]) == SETTINGS_FRAME,
        "the server's first frame is not SETTINGS");
  }
  return 0;
}
