// Fuzzes an HTTP/1.1 connection: the input is what a client sends, served by
// the real connection code over an in-memory stream, with handlers that read
// bodies or not, wait before they answer, stream their replies from sources
// that wait, report what they have at hand, fail or end early, or throw.
// Nothing may escape the connection, it must end once the input has, and what
// it writes must read as the replies to the requests it handed on, in their
// order, each with the status and body its handler gave.
//
// The input opens with four bytes that set how the client behaves:
//   0  bytes one read gives (0: as many as asked), so requests arrive cut
//      at every place
//   1  bits 0-1: what the client does at the end of its input (0 and 3 end
//      its side, 1 leaves, 2 stays silent until the server ends the
//      connection); bit 2: writes are taken at once, as by a socket with
//      room; bits 3-5: how much of the input was read before the connection
//      began (as telling the protocols apart leaves it); bit 6: short time
//      limits
//   2  bytes one write takes at most (0: all)
//   3  the client reads that many times 16 bytes of output, then leaves or
//      stops reading (0: all)
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "fuzz_check.hpp"
#include "http1_replies.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/memory_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quellmar::http;
using quellmar::fuzz::check;
using End = http::detail::MemoryStream::End;

// What a handler answered, for the check of the output.
struct Expected {
  std::uint16_t status = 200;
  std::string body;      // the body as it goes out whole
  bool complete = true;  // false: the body fails midway and the reply is cut off
  bool head = false;     // the answer to a HEAD request, which has no body
};

// The answers of the current input, in the order the handler gave them.
std::vector<Expected>& answers() {
  static std::vector<Expected> list;
  return list;
}

asio::awaitable<void> one_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::deferred);
}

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

// A body played from a script, one step a character: 'c' a chunk (the
// script itself), 'b' a chunk of 4 KiB, 'e' an empty chunk, 'x' a failure,
// 't' an exception, '.' the end; in lower case after a turn of the loop, in upper case at hand
// (and told so by readiness()). After the script the body ends, at hand.
// Other characters do nothing.
class ScriptedChunks : public http::ChunkSource {
 public:
  explicit ScriptedChunks(std::string script) : script_(std::move(script)) {}

  // What the script gives: the body and whether it ends properly.
  static Expected play(std::string_view script) {
    Expected expected;
    for (const char step : script) {
      switch (lower(step)) {
        case 'c':
          expected.body += script;
          break;
        case 'b':
          expected.body += big_chunk();
          break;
        case 'x':
        case 't':
          expected.complete = false;
          return expected;
        case '.':
          return expected;
        default:
          break;
      }
    }
    return expected;
  }

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    skip_idle();
    if (at_ == script_.size()) {
      co_return std::nullopt;
    }
    const char step = script_[at_++];
    if (step == lower(step)) {
      co_await one_turn();
    }
    switch (lower(step)) {
      case 'c':
        co_return script_;
      case 'b':
        co_return big_chunk();
      case 'e':
        co_return std::string();
      case 'x':
        co_return std::unexpected(std::string("source failed"));
      case 't':
        throw std::runtime_error("source threw");
      default:
        at_ = script_.size();
        co_return std::nullopt;
    }
  }

  [[nodiscard]] Readiness readiness() const noexcept override {
    std::size_t at = at_;
    while (at < script_.size() && !is_step(script_[at])) {
      ++at;
    }
    if (at == script_.size()) {
      return Readiness::Ended;
    }
    return script_[at] == lower(script_[at]) ? Readiness::Unknown : Readiness::Ready;
  }

 private:
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  static bool is_step(char c) {
    return std::string_view("cbext.").find(lower(c)) != std::string_view::npos;
  }
  static std::string big_chunk() { return std::string(4096, 'b'); }

  void skip_idle() {
    while (at_ < script_.size() && !is_step(script_[at_])) {
      ++at_;
    }
  }

  std::string script_;
  std::size_t at_ = 0;
};

// The path picks the reply: "/s..." streams, "/f..." streams and fails,
// "/p<script>" streams a ScriptedChunks body, "/t..." throws, "/e..." has no
// content; anything else tells what was read. Each 'w' of the query is a turn
// of the loop that the handler waits before it answers.
asio::awaitable<http::Response> handle(http::Request request) {
  for (const char c : request.query) {
    if (c == 'w') {
      co_await one_turn();
    }
  }
  const char kind = request.path.size() > 1 ? request.path[1] : '\0';
  Expected expected{.head = request.method == "HEAD"};
  http::Response response;
  switch (kind) {
    case 's':
    case 'f':
      expected.body = request.path + request.path + request.path;
      expected.complete = kind == 's';
      response = {.status = 200,
                  .headers = {{"content-type", "text/plain"}},
                  .body = std::make_unique<PathChunks>(request.path, 3, kind == 'f')};
      break;
    case 'p': {
      auto script = request.path.substr(2);
      const auto played = ScriptedChunks::play(script);
      expected.body = played.body;
      expected.complete = played.complete;
      response = {.status = 200, .body = std::make_unique<ScriptedChunks>(std::move(script))};
      break;
    }
    case 't':
      answers().push_back({.status = 500, .head = expected.head});
      throw std::runtime_error("handler failed");
    case 'e':
      expected.status = 204;
      response = {.status = 204, .headers = {}, .body = std::string()};
      break;
    default: {
      std::string text = request.method + " " + request.path + "?" + request.query + " ";
      text += request.body ? "read " + std::to_string(request.body->size())
                           : "refused " + request.body.error().reason;
      expected.body = text;
      response = {.status = 200,
                  .headers = {{"x-fields", std::to_string(request.headers.size())}},
                  .body = std::move(text)};
      break;
    }
  }
  if (expected.head) {
    // A reply to HEAD goes out without its body, which is never pulled.
    expected.body.clear();
    expected.complete = true;
  }
  answers().push_back(std::move(expected));
  co_return response;
}

// Small limits, so that inputs of fuzzer size reach them. Bodies are read on
// "/r..." and where the query holds an 'r'.
// A body budget of twice the body limit, shared as the server shares its own.
const std::shared_ptr<http::RequestBudget>& budget() {
  static const auto shared = std::make_shared<http::RequestBudget>(2048);
  return shared;
}

std::shared_ptr<const http::detail::ConnectionContext> make_context(bool short_time_limits) {
  http::ServerLimits limits{.body_limit = 1024, .header_limit = 2048};
  if (short_time_limits) {
    limits.idle_timeout = limits.body_timeout = limits.write_timeout = std::chrono::milliseconds(2);
  }
  return std::make_shared<const http::detail::ConnectionContext>(http::detail::ConnectionContext{
      .handler = handle,
      .limits = limits,
      .reads_body =
          [](const http::Request& head) {
            return head.path.starts_with("/r") || head.query.find('r') != std::string::npos;
          },
      .budget = budget()});
}

const std::shared_ptr<const http::detail::ConnectionContext>& context(bool short_time_limits) {
  static const std::array contexts{make_context(false), make_context(true)};
  return contexts[short_time_limits ? 1 : 0];
}

// Bytes of the input read before the connection began.
constexpr std::array<std::size_t, 8> RECEIVED = {
    0, 1, 2, 5, 16, 24, 100, std::numeric_limits<std::size_t>::max()};

// Checks that |output| reads as the replies to the handlers' answers, in their
// order. With |whole|, the client read every byte while the connection
// lasted, so every answer must have gone out; otherwise the output may stop
// anywhere.
void check_replies(std::string_view output, bool whole) {
  quellmar::fuzz::ReplyReader reader(output);
  const auto& expected = answers();
  // The next final reply; the "100 Continue" ones before it are skipped.
  const auto next_final = [&reader](bool head) {
    auto reply = reader.next(head);
    while (reply && reply->complete && reply->status == 100) {
      reply = reader.next(head);
    }
    return reply;
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& answer = expected[i];
    const bool last = i + 1 == expected.size();
    auto reply = next_final(answer.head);
    if (!reply) {
      check(!whole, "a request got no reply");
      return;
    }
    if (reply->status != 0) {
      check(reply->status == answer.status, "a reply has another status than its handler gave");
    }
    const bool prefix = answer.body.starts_with(reply->body);
    if (!answer.complete || !reply->complete) {
      // The reply is cut off: by its source, or because the client went or
      // the connection ran out of time. Nothing may follow it.
      check(prefix, "a cut reply's body is not the start of its handler's");
      check(reader.at_end(), "bytes follow a reply that is cut off");
      check(!whole || !reply->complete || reply->ends_with_connection,
            "a reply whose source failed looks whole");
      check(!whole || !answer.complete, "a reply was cut off");
      check(!whole || last, "the connection read on after a reply was cut off");
      return;
    }
    if (reply->ends_with_connection && !whole) {
      check(prefix, "a reply's body is not the start of its handler's");
    } else {
      check(reply->body == answer.body, "a reply's body differs from its handler's");
    }
    if (!reply->keep_alive || reply->ends_with_connection) {
      check(reader.at_end(), "bytes follow a reply that ends the connection");
      check(!whole || last, "the connection read on after a reply that ended it");
      return;
    }
  }
  // What may follow the answers: "100 Continue" to a request whose body never
  // came, and one refusal of a request that never reached a handler.
  auto refusal = next_final(false);
  if (!refusal) {
    return;
  }
  check(reader.at_end(), "bytes follow a refusal");
  if (refusal->status != 0) {
    check(refusal->status == 400 || refusal->status == 431,
          "a reply that no handler gave is not a refusal");
  }
  if (refusal->complete) {
    check(!refusal->keep_alive, "a refusal keeps the connection");
    check(refusal->body.empty(), "a refusal has a body");
  } else {
    check(!whole, "a refusal was cut off");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t SETTINGS = 4;
  if (size < SETTINGS) {
    return 0;
  }
  const std::size_t max_read = data[0] == 0 ? std::numeric_limits<std::size_t>::max() : data[0];
  const std::uint8_t mode = data[1];
  static constexpr std::array<End, 4> ENDS = {End::HalfClose, End::Leave, End::Stall,
                                              End::HalfClose};
  const End at_end = ENDS[mode & 3];
  const bool writes_at_once = (mode & 4) != 0;
  const std::size_t received_size = RECEIVED[(mode >> 3) & 7];
  const std::size_t write_size = data[2] == 0 ? std::numeric_limits<std::size_t>::max() : data[2];
  const std::size_t reads_up_to =
      data[3] == 0 ? std::numeric_limits<std::size_t>::max() : std::size_t{data[3]} * 16;
  // A client that waits needs the time limits to end it.
  const bool short_time_limits =
      (mode & 64) != 0 || at_end == End::Stall || (at_end != End::Leave && data[3] != 0);

  const auto input = quellmar::fuzz::as_text(data + SETTINGS, size - SETTINGS);
  const auto received = input.substr(0, std::min(received_size, input.size()));

  answers().clear();
  asio::io_context io;
  http::detail::MemoryStream stream(io.get_executor(), std::string(input.substr(received.size())),
                                    max_read);
  auto& state = *stream.state();
  state.at_end = at_end;
  state.writes_at_once = writes_at_once;
  state.write_size = write_size;
  state.reads_up_to = reads_up_to;
  bool ended = false;
  asio::co_spawn(
      io, http::detail::serve_http1(stream, std::string(received), context(short_time_limits)),
      [&ended](const std::exception_ptr& failure) {
        check(!failure, "an exception left the connection");
        ended = true;
      });
  io.run();
  check(ended, "the connection did not end with its input");

  // Time limits can go off anywhere when they are short, and a client that
  // leaves or stops reading misses what comes after.
  const bool whole = !short_time_limits && at_end == End::HalfClose && data[3] == 0;
  check_replies(stream.output(), whole);
  return 0;
}
