// Fuzzes the HTTP/2 connection: the input is what a client sends (the
// connection preface and frames), served by the real connection code on an
// in-memory stream. Requests go to a handler that may wait before it answers
// (so that streams close and connections end while it is at work), with fixed
// bodies and streamed ones from sources that wait, yield empty pieces or
// fail; small limits make the body limit, the body budget and the header
// limit easy to reach. What the server writes must be well-formed frames,
// with at most one reply per stream and per request, each with the status and
// body its handler gave.
//
// The last input byte sets how the client reads and behaves: modulo 15 the
// size of its reads (1, 2, 4 ... 16384 bytes: pieces that cut frames
// anywhere, and whole batches); divided by 15, bit 0: it leaves at the end of
// its input (else it ends its side and goes on reading), bit 1: it stays
// silent there (with short time limits), bit 2: its writes are taken 7 bytes
// at a time, bit 3: the connection begins with the preface and what follows
// it already read, as telling the protocols apart leaves them, bit 4: it
// reads 1 KiB of output only and then stops reading (with short time
// limits).
#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "fuzz_check.hpp"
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
  bool complete = true;  // false: the body fails midway and its stream is reset
};

struct Run {
  std::vector<Expected> answers;  // by the number in each reply's "x-answer"
  bool short_time_limits = false;
};

Run& run() {
  static Run current;
  return current;
}

asio::awaitable<void> one_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::deferred);
}

// Gives the request body back in pieces of at most 1000 bytes; after a turn
// of the loop each with |waits|, with an empty piece before each with
// |empties|. It fails at once on a body that starts with "fail", and after
// its first piece with |fails|.
class PiecesSource : public http::ChunkSource {
 public:
  PiecesSource(std::string text, bool waits, bool empties, bool fails)
      : text_(std::move(text)), waits_(waits), empties_(empties), fails_(fails) {}

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    if (waits_) {
      co_await one_turn();
    }
    if (text_.starts_with("fail") || (fails_ && offset_ > 0)) {
      co_return std::unexpected(std::string("source failed"));
    }
    if (empties_ && (empty_next_ = !empty_next_)) {
      co_return std::string();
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
  bool waits_;
  bool empties_;
  bool fails_;
  bool empty_next_ = false;
};

// The server's body budget, shared by both contexts as the server shares its
// own across connections.
const std::shared_ptr<http::RequestBudget>& budget() {
  static const auto shared = std::make_shared<http::RequestBudget>(16 * 1024);
  return shared;
}

// "/stream..." streams the body back (see PiecesSource: 'p' in the query
// waits, 'e' yields empty pieces, 'x' fails), anything else answers with the
// body or why it was not read. Before it answers the handler waits a turn of
// the loop for each 'w' in the query, and for an 'h' until the stream is
// closed (or, where a silent client would keep the connection open, 64
// turns). With a 'b' it holds most of the server's body budget until it
// returns, as a body on another connection would, so that the bodies of the
// streams after it wait for the server's budget.
asio::awaitable<http::Response> answer(http::Request request) {
  const auto has = [&request](char c) { return request.query.find(c) != std::string::npos; };
  http::RequestBudget::Claim held;
  if (has('b')) {
    held = budget()->claim(14 * 1024, [] {});
  }
  for (const char c : request.query) {
    if (c == 'w') {
      co_await one_turn();
    }
  }
  if (has('h')) {
    if (run().short_time_limits) {
      for (int turn = 0; turn < 64; ++turn) {
        co_await one_turn();
      }
    } else {
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::deferred);
    }
  }
  std::string body = request.body ? *request.body : request.body.error().reason;
  const bool head = request.method == "HEAD";
  auto& answers = run().answers;
  const auto id = std::to_string(answers.size());
  if (request.path.starts_with("/stream")) {
    const bool fails = body.starts_with("fail") || (has('x') && !body.empty());
    answers.push_back({.body = head ? std::string() : body, .complete = head || !fails});
    co_return http::Response{
        .status = 200,
        .headers = {{"content-type", "text/event-stream"}, {"x-answer", id}},
        .body = std::make_unique<PiecesSource>(std::move(body), has('p'), has('e'), has('x'))};
  }
  answers.push_back({.body = head ? std::string() : body});
  co_return http::Response{.status = 200,
                           .headers = {{"content-type", "text/plain"}, {"x-answer", id}},
                           .body = std::move(body)};
}

// A connection's body budget of twice the body limit: a stream window of 512
// bytes, and one body without a length waiting for its share at a time.
std::shared_ptr<const http::detail::ConnectionContext> make_context(bool short_time_limits) {
  http::ServerLimits limits{.body_limit = 4096,
                            .header_limit = 4096,
                            .max_concurrent_streams = 8,
                            .connection_body_budget = 8192};
  if (short_time_limits) {
    limits.idle_timeout = limits.body_timeout = limits.write_timeout = std::chrono::milliseconds(2);
  }
  return std::make_shared<const http::detail::ConnectionContext>(http::detail::ConnectionContext{
      .handler = &answer,
      .limits = limits,
      .reads_body =
          [](const http::Request& head) {
            return head.path.starts_with("/read") || head.path.starts_with("/stream");
          },
      .budget = budget(),
  });
}

const std::shared_ptr<const http::detail::ConnectionContext>& context(bool short_time_limits) {
  static const std::array contexts{make_context(false), make_context(true)};
  return contexts[short_time_limits ? 1 : 0];
}

constexpr std::size_t FRAME_HEADER = 9;
constexpr std::size_t MAX_FRAME = 16384;  // no client here is offered larger frames
enum FrameType : std::uint8_t {
  DATA = 0x0,
  HEADERS = 0x1,
  PRIORITY = 0x2,
  RST_STREAM = 0x3,
  SETTINGS = 0x4,
  PUSH_PROMISE = 0x5,
  PING = 0x6,
  GOAWAY = 0x7,
  WINDOW_UPDATE = 0x8,
  CONTINUATION = 0x9,
};
constexpr std::uint8_t END_STREAM = 0x1;
constexpr std::uint8_t ACK = 0x1;
constexpr std::uint8_t END_HEADERS = 0x4;
constexpr std::uint8_t PADDED = 0x8;
constexpr std::uint8_t PRIORITY_FLAG = 0x20;

std::uint32_t read_u32(std::string_view bytes) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(bytes[3])};
}

// The reply on one stream as the frames tell it.
struct StreamReply {
  std::string block;  // the header block, while its CONTINUATION frames come
  bool has_head = false;
  std::optional<std::size_t> answer;
  std::optional<std::size_t> content_length;
  std::uint16_t status = 0;
  std::string body;
  bool ended = false;
  bool reset = false;
};

struct InflaterDeleter {
  void operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }
};

// Reads the server's frames: each well-formed for its type, in an order the
// protocol allows, and the replies they carry consistent with the answers.
class FrameChecker {
 public:
  FrameChecker() {
    nghttp2_hd_inflater* inflater = nullptr;
    check(nghttp2_hd_inflate_new(&inflater) == 0, "no header decoder");
    inflater_.reset(inflater);
    // Room for any table size a client may have offered.
    nghttp2_hd_inflate_change_table_size(inflater, 1 << 20);
  }

  // |whole|: the client read every byte the server wrote, which must then end
  // with a whole frame.
  void read(std::string_view output, bool whole) {
    if (output.empty()) {
      return;
    }
    bool first = true;
    while (!output.empty()) {
      if (output.size() < FRAME_HEADER) {
        check(!whole, "the output ends inside a frame header");
        return;
      }
      const std::size_t length = read_u32(output.substr(0, 4)) >> 8;
      const auto type = static_cast<std::uint8_t>(output[3]);
      const auto flags = static_cast<std::uint8_t>(output[4]);
      const std::uint32_t raw_id = read_u32(output.substr(5, 4));
      check((raw_id & 0x80000000U) == 0, "a frame has the reserved bit set");
      check(length <= MAX_FRAME, "a frame is larger than the client allows");
      if (output.size() < FRAME_HEADER + length) {
        check(!whole, "the output ends inside a frame");
        return;
      }
      if (first) {
        check(type == SETTINGS && (flags & ACK) == 0, "the server's first frame is not SETTINGS");
        first = false;
      }
      frame(type, flags, static_cast<std::int32_t>(raw_id), output.substr(FRAME_HEADER, length));
      output.remove_prefix(FRAME_HEADER + length);
    }
    check(!whole || !continuing_, "the output ends inside a header block");
  }

  // Each reply must be to a request that the handler answered once, with
  // the status and body it gave.
  void check_replies(const std::vector<Expected>& answers) const {
    std::set<std::size_t> answered;
    for (const auto& [id, reply] : replies_) {
      if (!reply.has_head || !reply.answer) {
        continue;
      }
      const std::size_t answer = *reply.answer;
      check(answer < answers.size(), "a reply names no answer");
      check(answered.insert(answer).second, "an answer went out on two streams");
      const Expected& expected = answers[answer];
      check(reply.status == expected.status, "a reply has another status than its handler gave");
      check(expected.body.starts_with(reply.body), "a reply's body is not its handler's");
      if (reply.ended) {
        check(expected.complete, "a reply whose source failed ended properly");
        check(reply.body == expected.body, "a reply's body differs from its handler's");
      }
      if (reply.content_length && reply.ended) {
        check(*reply.content_length == reply.body.size(), "a reply's length is not its body's");
      }
    }
  }

 private:
  void frame(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view payload) {
    check(!continuing_ || (type == CONTINUATION && id == continued_),
          "a frame interrupts a header block");
    switch (type) {
      case DATA: {
        auto& reply = stream(id);
        check(reply.has_head && !reply.ended && !reply.reset, "DATA outside a reply's body");
        reply.body.append(unpadded(flags, payload));
        reply.ended = (flags & END_STREAM) != 0;
        break;
      }
      case HEADERS: {
        auto& reply = stream(id);
        check(!reply.has_head && !reply.reset, "a second reply on a stream");
        auto block = unpadded(flags, payload);
        if ((flags & PRIORITY_FLAG) != 0) {
          check(block.size() >= 5, "HEADERS too short for its priority");
          block.remove_prefix(5);
        }
        reply.has_head = true;
        reply.ended = (flags & END_STREAM) != 0;
        reply.block.assign(block);
        header_block(id, flags);
        break;
      }
      case CONTINUATION:
        check(continuing_, "CONTINUATION without a header block");
        stream(id).block.append(payload);
        header_block(id, flags);
        break;
      case RST_STREAM:
        check(id != 0 && payload.size() == 4, "a malformed RST_STREAM");
        if (auto it = replies_.find(id); it != replies_.end()) {
          it->second.reset = true;
        } else {
          replies_[id].reset = true;
        }
        break;
      case SETTINGS:
        check(id == 0 && payload.size() % 6 == 0, "a malformed SETTINGS");
        check((flags & ACK) == 0 || payload.empty(), "a SETTINGS acknowledgement with settings");
        break;
      case PING:
        check(id == 0 && payload.size() == 8, "a malformed PING");
        break;
      case GOAWAY:
        check(id == 0 && payload.size() >= 8, "a malformed GOAWAY");
        break;
      case WINDOW_UPDATE:
        check(payload.size() == 4 && (read_u32(payload) & 0x7fffffffU) != 0,
              "a malformed WINDOW_UPDATE");
        break;
      default:
        check(false, "a frame of a type the server never sends");
    }
  }

  StreamReply& stream(std::int32_t id) {
    check(id > 0 && id % 2 == 1, "a reply on a stream no client opened");
    return replies_[id];
  }

  static std::string_view unpadded(std::uint8_t flags, std::string_view payload) {
    if ((flags & PADDED) == 0) {
      return payload;
    }
    check(!payload.empty() && static_cast<std::uint8_t>(payload[0]) < payload.size(),
          "a frame's padding is longer than the frame");
    return payload.substr(1, payload.size() - 1 - static_cast<std::uint8_t>(payload[0]));
  }

  // Decodes a header block once its last frame has come: a status first, no
  // other pseudo-field, field names in lower case.
  void header_block(std::int32_t id, std::uint8_t flags) {
    continuing_ = (flags & END_HEADERS) == 0;
    continued_ = id;
    if (continuing_) {
      return;
    }
    auto& reply = replies_[id];
    const auto* in = reinterpret_cast<const std::uint8_t*>(reply.block.data());
    std::size_t left = reply.block.size();
    bool first = true;
    for (;;) {
      nghttp2_nv field{};
      int inflate_flags = 0;
      const auto used =
          nghttp2_hd_inflate_hd2(inflater_.get(), &field, &inflate_flags, in, left, 1);
      check(used >= 0, "a header block does not decode");
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
        const std::string_view value(reinterpret_cast<const char*>(field.value), field.valuelen);
        on_field(reply, name, value, first);
        first = false;
      }
      if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_.get());
        break;
      }
      check(used > 0 || (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0,
            "a header block does not end");
    }
    check(!first, "a reply without fields");
    std::string().swap(reply.block);
  }

  static void on_field(StreamReply& reply, std::string_view name, std::string_view value,
                       bool first) {
    if (first) {
      check(name == ":status", "a reply's first field is not its status");
      std::uint16_t status = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), status);
      check(ec == std::errc() && end == value.data() + value.size() && value.size() == 3 &&
                status >= 200,
            "a reply's status is not a final status");
      reply.status = status;
      return;
    }
    check(!name.starts_with(':'), "a pseudo-field after the status");
    for (const char c : name) {
      check(c < 'A' || c > 'Z', "a field name in upper case");
    }
    static constexpr std::array<std::string_view, 5> CONNECTION_FIELDS = {
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
    for (const auto forbidden : CONNECTION_FIELDS) {
      check(name != forbidden, "a connection-specific field in a reply");
    }
    std::size_t number = 0;
    const auto parse = [&number, value] {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      return ec == std::errc() && end == value.data() + value.size();
    };
    if (name == "x-answer") {
      check(parse(), "a malformed x-answer");
      reply.answer = number;
    } else if (name == "content-length") {
      check(parse(), "a malformed content-length");
      reply.content_length = number;
    }
  }

  std::unique_ptr<nghttp2_hd_inflater, InflaterDeleter> inflater_;
  std::map<std::int32_t, StreamReply> replies_;
  bool continuing_ = false;
  std::int32_t continued_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t control = data[size - 1];
  const std::size_t read_size = std::size_t{1} << (control % 15);
  const unsigned mode = control / 15;
  const bool silent = (mode & 2) != 0;
  const End at_end = silent ? End::Stall : (mode & 1) != 0 ? End::Leave : End::HalfClose;
  const bool stops_reading = (mode & 16) != 0;
  run() = Run{.short_time_limits = silent || stops_reading};

  std::string input(quellmar::fuzz::as_text(data, size));
  std::string received;
  if ((mode & 8) != 0 && input.starts_with(http::detail::HTTP2_PREFACE)) {
    received = input.substr(0, http::detail::HTTP2_PREFACE.size() + 100);
    input.erase(0, received.size());
  }

  // One loop for all inputs: each run ends with no work left in it.
  static asio::io_context io;
  io.restart();
  http::detail::MemoryStream stream(asio::make_strand(io), std::move(input), read_size);
  const auto state = stream.state();
  state->at_end = at_end;
  if ((mode & 4) != 0) {
    state->write_size = 7;
  }
  if (stops_reading) {
    state->reads_up_to = 1024;
  }
  asio::co_spawn(stream.get_executor(),
                 http::detail::serve_http2(std::move(stream), std::move(received),
                                           context(run().short_time_limits)),
                 asio::detached);
  io.run();

  FrameChecker checker;
  // A connection that ends while a write is under way cuts it off where it
  // stands; whole writes go out complete or not at all.
  checker.read(state->output, at_end == End::HalfClose && !stops_reading && (mode & 4) == 0);
  checker.check_replies(run().answers);
  return 0;
}
