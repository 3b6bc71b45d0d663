// Fuzzes an HTTP/1.1 connection: the input is what a client sends, served by
// the real connection code over an in-memory stream, with handlers that read
// bodies or not, stream their replies, fail midway or throw. Nothing may
// escape the connection, it must end once the input has, and whatever it
// writes must be replies.
//
// The first byte of the input sets how many bytes one read gives (0: as many
// as asked), so that requests also arrive cut at every place.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/memory_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quellmar::http;
using quellmar::fuzz::check;

// Gives |chunks| chunks of the request's path, then ends or fails.
class PathChunks : public http::ChunkSource {
 public:
  PathChunks(std::string path, int chunks, bool fails)
      : path_(std::move(path)), left_(chunks), fails_(fails) {}

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    if (left_-- > 0) {
      co_return path_;
    }
    if (fails_) {
      co_return std::unexpected(std::string("source failed"));
    }
    co_return std::nullopt;
  }

 private:
  std::string path_;
  int left_;
  bool fails_;
};

// The path picks the reply: "/s..." streams, "/f..." streams and fails,
// "/t..." throws, "/e..." has no content; anything else tells what was read.
asio::awaitable<http::Response> handle(http::Request request) {
  const char kind = request.path.size() > 1 ? request.path[1] : '\0';
  switch (kind) {
    case 's':
    case 'f':
      co_return http::Response{.status = 200,
                               .headers = {{"content-type", "text/plain"}},
                               .body = std::make_unique<PathChunks>(request.path, 3, kind == 'f')};
    case 't':
      throw std::runtime_error("handler failed");
    case 'e':
      co_return http::Response{.status = 204, .headers = {}, .body = std::string()};
    default:
      break;
  }
  std::string text = request.method + " " + request.path + "?" + request.query + " ";
  text += request.body ? "read " + std::to_string(request.body->size())
                       : "refused " + request.body.error().reason;
  co_return http::Response{.status = 200,
                           .headers = {{"x-fields", std::to_string(request.headers.size())}},
                           .body = std::move(text)};
}

const std::shared_ptr<const http::detail::ConnectionContext>& context() {
  // Small limits, so that inputs of fuzzer size reach them.
  static const auto shared =
      std::make_shared<const http::detail::ConnectionContext>(http::detail::ConnectionContext{
          .handler = handle,
          .limits = http::ServerLimits{.body_limit = 1024, .header_limit = 2048},
          // Bodies are read on "/r..." only.
          .reads_body = [](const http::Request& head) { return head.path.starts_with("/r"); },
          .budget = std::make_shared<http::RequestBudget>(2048)});
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t max_read = data[0] == 0 ? std::numeric_limits<std::size_t>::max() : data[0];
  const auto input = quellmar::fuzz::as_text(data + 1, size - 1);

  asio::io_context io;
  http::detail::MemoryStream stream(io.get_executor(), std::string(input), max_read);
  bool ended = false;
  asio::co_spawn(io, http::detail::serve_http1(stream, context()),
                 [&ended](const std::exception_ptr& failure) {
                   check(!failure, "an exception left the connection");
                   ended = true;
                 });
  io.run();
  check(ended, "the connection did not end with its input");

  const std::string& output = stream.output();
  check(output.empty() || output.starts_with("HTTP/1.1 ") || output.starts_with("HTTP/1.0 "),
        "the connection wrote something other than a reply");
  return 0;
}
