// HTTP/1.1 connections on Boost.Beast: requests are read one after another
// (pipelined requests wait in the read buffer, so their replies go out in
// order), each handed to the handler once its body has been read up to the body
// limit, or at once with an empty body when the handler does not read it, and
// the reply written with a content length or chunked as it comes.
//
// The connection feeds Beast's parser itself rather than through Beast's read
// operations: the bytes a request may leave unparsed are bounded, the parser's
// own exceptions stay inside the connection, and a body that stops arriving is
// answered instead of losing its socket. One timer per connection keeps all
// of its deadlines.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/detail/ascii.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/exchange.hpp"
#include "platform/http/server/detail/http_date.hpp"
#include "platform/http/server/detail/memory_stream.hpp"
#include "platform/http/server/detail/response_head.hpp"

namespace quellmar::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::deferred);

// How long a connection that closes with part of a request unread goes on
// reading (and discarding) it, so that the client gets to read the reply
// instead of a reset.
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(2);

// Bytes asked of the stream by one read at most; less while the buffer is
// small, so that a connection's buffer grows only with what it is sent.
constexpr std::size_t READ_SIZE = 65'536;

constexpr std::string_view CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\n\r\n";

// What becomes of the connection once a reply has been written.
enum class After : std::uint8_t {
  KeepAlive,  // read the next request
  Close,      // the reply is complete and ends the connection
  Abort,      // the reply is cut off or the client is gone
};

// How the relay of a streamed body ended.
enum class RelayEnd : std::uint8_t {
  Complete,    // the source ended and the body was ended properly
  Cut,         // the source failed: the body stays without its end
  ClientGone,  // a write failed or the client closed the connection
  Waiting,     // the source may have to wait for its next chunk (relaying what is at hand)
};

// How feeding the parser ended, when it did not reach what was asked for.
enum class ReadFailure : std::uint8_t {
  Parse,             // the bytes break the grammar or a limit of the parser (see ec)
  FieldsTooLarge,    // a head or trailer section beyond the header limit
  ChunkLineTooLong,  // a chunk-size line (with its extensions) beyond the header limit
  TimedOut,          // the body did not arrive in time
  Gone,              // the client closed or broke the connection
};

struct ReadError {
  ReadFailure failure;
  error_code ec{};
};

// A request body kept as bytes, or dropped as it arrives when the handler does
// not read it (keep is false).
struct RequestBody {
  struct value_type {
    std::string bytes;
    bool keep = true;
  };

  class reader {
   public:
    template <bool IsRequest, typename Fields>
    reader(bhttp::header<IsRequest, Fields>& /*head*/, value_type& body) : body_(body) {}

    // A kept body's length has been checked against the body limit already.
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (body_.keep && length) {
        body_.bytes.reserve(static_cast<std::size_t>(*length));
      }
      ec = {};
    }

    template <typename ConstBuffers>
    std::size_t put(const ConstBuffers& buffers, error_code& ec) {
      const auto n = asio::buffer_size(buffers);
      if (body_.keep) {
        const auto size = body_.bytes.size();
        body_.bytes.resize(size + n);
        asio::buffer_copy(asio::buffer(body_.bytes.data() + size, n), buffers);
      }
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<RequestBody>;

// Sees each chunk-size line as the parser reads it: the extensions of a chunk
// with data may take the header limit, those of the last chunk count with the
// trailer section that follows them.
struct ChunkLineCheck {
  std::size_t limit = 0;
  std::size_t last_extensions = 0;
  bool too_long = false;

  void operator()(std::uint64_t size, beast::string_view extensions, error_code& ec) {
    if (size == 0) {
      last_extensions = extensions.size();
    } else if (extensions.size() > limit) {
      too_long = true;
      ec = bhttp::error::bad_chunk_extension;
    }
  }
};
using Head = bhttp::request_header<>;

struct IncomingRequest {
  Request request;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  // Part of the request is still unread, so the connection cannot be reused.
  bool unread = false;
  // The body is not the handler's: it is read and dropped after the reply.
  bool discard_body = false;
  // The handler reads the body, which marks the routes that wait on others
  // (a model, an upstream): the client's departure is watched while it runs.
  // The routes that read no body answer at once and are spared the watch.
  bool watch_departure = false;
  // The share of the server's body budget that the body holds until the
  // reply has gone out.
  RequestBudget::Claim budget;
};

// Whether the length of the body can be told without doubt (RFC 9112 section
// 6.3). A Transfer-Encoding, over all its fields, must name the chunked coding
// once and nothing else: with any other coding the end of the body cannot be
// found, and a body that ends elsewhere than the client meant would make the
// rest of it a request of its own. Nor may it come with a Content-Length, or
// in an HTTP/1.0 request, whose senders do not know the coding.
bool has_sound_framing(const Head& head) {
  bool transfer_encoding = false;
  bool content_length = false;
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& field : head) {
    if (field.name() == bhttp::field::content_length) {
      content_length = true;
    }
    if (field.name() != bhttp::field::transfer_encoding) {
      continue;
    }
    transfer_encoding = true;
    std::string_view list(field.value().data(), field.value().size());
    for (;;) {
      const auto comma = list.find(',');
      // Empty list elements do not count (RFC 9110 section 5.6.1).
      if (const auto coding = trim_blanks(list.substr(0, comma)); !coding.empty()) {
        ++codings;
        chunked = equals_ignoring_ascii_case(coding, "chunked");
      }
      if (comma == std::string_view::npos) {
        break;
      }
      list.remove_prefix(comma + 1);
    }
  }
  if (!transfer_encoding) {
    return true;
  }
  return codings == 1 && chunked && !content_length && head.version() >= 11;
}

// An HTTP/1.1 request must name its host; HTTP/1.0 ones need not (RFC 9112
// section 3.2).
bool lacks_host(const Head& head) {
  return head.version() >= 11 && head.find(bhttp::field::host) == head.end();
}

// Whether bytes that the parser left unparsed inside a chunked body belong
// to the end of the body: the last chunk ("0", any number of zeros, with its
// extensions) and the trailer section after it, rather than an unfinished
// chunk-size line of a chunk with data. Looks at the first few bytes only, so
// that a client sending a long section byte by byte costs no rescans.
bool is_trailer_section(std::string_view unparsed) {
  if (unparsed.starts_with("\r\n")) {
    unparsed.remove_prefix(2);  // the end of the previous chunk's data
  }
  // Longer sizes overflow the parser's 64-bit chunk size anyway.
  constexpr std::size_t MOST_DIGITS = 17;
  const auto head = unparsed.substr(0, MOST_DIGITS + 1);
  const auto digits = head.substr(0, head.find_first_not_of("0123456789abcdefABCDEF"));
  return !digits.empty() && digits.size() < head.size() &&
         digits.find_first_not_of('0') == std::string_view::npos;
}

// What the connection needs of its stream besides reading and writing, for a
// socket and for bytes in memory.
void shutdown_send(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}
void shutdown_send(MemoryStream& stream) {
  stream.shutdown_send();
}

// Bytes the socket takes at once, without waiting (the socket does not block).
template <typename Buffers>
std::size_t write_now(tcp::socket& socket, const Buffers& buffers) {
  error_code ec;
  const auto n = socket.write_some(buffers, ec);
  return ec ? 0 : n;
}
template <typename Buffers>
std::size_t write_now(MemoryStream& stream, const Buffers& buffers) {
  error_code ec;
  const auto n = stream.write_some(buffers, ec);
  return ec ? 0 : n;
}

// A read or write that has run out of time: closing fails it at once, and
// every operation after it.
void close_stream(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}
void close_stream(MemoryStream& stream) {
  error_code ignored;
  stream.close(ignored);
}

// A body read that has run out of time is cancelled; the connection stays
// open to answer.
void cancel_reads(tcp::socket& socket) {
  error_code ignored;
  socket.cancel(ignored);
}
void cancel_reads(MemoryStream& stream) {
  stream.cancel();
}

// The read of the client's next request, started while the current one is
// answered, so that it also tells when the client leaves: its end (the client
// closed or half-closed the connection) or its failure cancels what the
// connection has given it to watch, a handler or a relay waiting for others,
// at once instead of at the next write. A client that sends its next request
// meanwhile is not watched further. The read costs nothing beyond the one the
// next request needs anyway: it stays under way until the connection reads
// again, and is taken over then.
struct ReadAhead {
  bool in_flight = false;
  bool done = false;
  error_code ec;
  std::size_t n = 0;
  // Whether an end now counts as the client's departure, which emits this.
  bool watching = false;
  asio::cancellation_signal departure;
  // The connection waiting for the read to complete.
  struct Resume {
    virtual ~Resume() = default;
    virtual void operator()(error_code ec, std::size_t n) = 0;
  };
  std::unique_ptr<Resume> waiter;

  [[nodiscard]] bool gone() const { return done && (ec || n == 0); }

  void complete(error_code result, std::size_t bytes) {
    in_flight = false;
    done = true;
    ec = result;
    n = bytes;
    if (watching && gone()) {
      departure.emit(asio::cancellation_type::terminal);
    }
    if (waiter) {
      const auto resume = std::move(waiter);
      (*resume)(ec, n);
    }
  }

  // The read's completion handler. One that is destroyed without having been
  // called (its loop has ended) lets the waiting connection go with it: the
  // connection, which owns this, waits in it.
  class Call {
   public:
    explicit Call(std::shared_ptr<ReadAhead> ahead) : ahead_(std::move(ahead)) {}
    Call(Call&&) noexcept = default;
    Call& operator=(Call&&) = delete;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (ahead_) {
        ahead_->waiter.reset();
      }
    }
    void operator()(error_code ec, std::size_t n) {
      const auto ahead = std::move(ahead_);
      ahead->complete(ec, n);
    }

   private:
    std::shared_ptr<ReadAhead> ahead_;
  };

  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this]<typename Handler>(Handler handler) {
          struct Resuming final : Resume {
            explicit Resuming(Handler h) : handler(std::move(h)) {}
            void operator()(error_code ec, std::size_t n) override { std::move(handler)(ec, n); }
            Handler handler;
          };
          waiter = std::make_unique<Resuming>(std::move(handler));
        },
        token);
  }
};

// Completes when the client closes or breaks the connection while its reply
// is being made or its body relayed; never while part of its input is unread.
asio::awaitable<void> wait_for_departure(MemoryStream& stream) {
  co_await stream.async_wait_departure(use_tuple);
}

// Completes when the client has ended its side of the connection or broken
// it, without reading what it has sent, for a wait in which its bytes must
// stay unread: a peek would see the bytes and not the end behind them. Each
// wake for new bytes costs one poll.
asio::awaitable<void> wait_for_departure_unread(tcp::socket& socket) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // A cancellation that comes between two waits is seen only here.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  while (cancellation.cancelled() == asio::cancellation_type::none) {
    pollfd probe{.fd = socket.native_handle(), .events = POLLRDHUP, .revents = 0};
    if (::poll(&probe, 1, 0) > 0) {
      co_return;  // its end, a reset or a closed socket
    }
    // New bytes, the end or a failure wake this; the end that came before the
    // poll is seen by it.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) {
      co_return;
    }
  }
}
asio::awaitable<void> wait_for_departure_unread(MemoryStream& stream) {
  co_await wait_for_departure(stream);
}

// One timer for all the deadlines of a connection. Each phase (reading a head,
// reading a body, writing, lingering) only sets its deadline; the timer is
// armed once, and when it goes off before the deadline (which has moved on
// since) it waits again for the new one. Reads and writes within their time
// thus cost no timer updates. When a deadline passes, the stream is closed, or
// for a body only its reads are cancelled, so that the connection can answer.
template <typename Stream>
class Watchdog {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit Watchdog(Stream& stream) : state_(std::make_shared<State>(stream)) {}

  // Closes the stream when |timeout| has passed and the deadline is still set.
  void close_after(Duration timeout) { set(Expiry::Close, timeout); }
  // Cancels the stream's reads when |timeout| has passed.
  void cancel_reads_after(Duration timeout) { set(Expiry::CancelReads, timeout); }
  // No deadline until the next one is set.
  void clear() { state_->expiry = Expiry::None; }
  // Whether the reads were cancelled because their deadline passed.
  [[nodiscard]] bool reads_timed_out() const { return state_->reads_timed_out; }

 private:
  enum class Expiry : std::uint8_t { None, Close, CancelReads };

  struct State {
    explicit State(Stream& stream) : stream(stream), timer(stream.get_executor()) {}

    Stream& stream;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline{};
    Expiry expiry = Expiry::None;
    bool armed = false;
    bool reads_timed_out = false;
  };

  void set(Expiry expiry, Duration timeout) {
    State& state = *state_;
    state.expiry = expiry;
    state.deadline = std::chrono::steady_clock::now() + timeout;
    state.reads_timed_out = false;
    // A deadline earlier than the armed one needs the timer moved; a later one
    // is found when it goes off.
    if (!state.armed || state.deadline < state.timer.expiry()) {
      arm(state_);
    }
  }

  static void arm(const std::shared_ptr<State>& state) {
    state->armed = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([weak = std::weak_ptr<State>(state)](const error_code& ec) {
      // Aborted: moved to an earlier deadline, or the connection has ended.
      if (ec != asio::error::operation_aborted) {
        if (auto state = weak.lock()) {
          on_timer(state);
        }
      }
    });
  }

  static void on_timer(const std::shared_ptr<State>& state) {
    state->armed = false;
    if (state->expiry == Expiry::None) {
      return;
    }
    if (state->deadline > std::chrono::steady_clock::now()) {
      arm(state);
      return;
    }
    const auto expiry = std::exchange(state->expiry, Expiry::None);
    if (expiry == Expiry::Close) {
      close_stream(state->stream);
    } else {
      state->reads_timed_out = true;
      cancel_reads(state->stream);
    }
  }

  // Shared with the timer's handler only weakly: a connection that has ended
  // takes its timer with it.
  std::shared_ptr<State> state_;
};

template <typename Stream>
class Http1Connection {
 public:
  Http1Connection(Stream& stream, std::string_view received,
                  std::shared_ptr<const ConnectionContext> context)
      : stream_(stream), context_(std::move(context)), watchdog_(stream) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(received.size()), asio::buffer(received)));
  }

  // What the client's departure emits while the connection watches it; the
  // connection's coroutine must run with it as its cancellation slot.
  asio::cancellation_slot departure_slot() { return ahead_->departure.slot(); }

  asio::awaitable<void> run() {
    After after = After::Close;
    bool unread = false;
    for (;;) {
      auto incoming = co_await read_request();
      if (!incoming) {
        co_return;
      }
      unread = incoming->unread || incoming->discard_body;
      auto response = co_await serve(std::move(incoming->request), incoming->watch_departure);
      if (!response) {
        after = After::Abort;  // the client has gone: its handler was cancelled
        break;
      }
      after = co_await write_response(std::move(*response), *incoming);
      if (after == After::KeepAlive && incoming->discard_body) {
        unread = !co_await discard_body();
        after = unread ? After::Close : After::KeepAlive;
      }
      if (after != After::KeepAlive) {
        break;
      }
    }
    if (after == After::Close) {
      co_await close_gracefully(unread);
    }
    // The buffer that a read still under way fills goes with the connection.
    if (ahead_->in_flight) {
      cancel_reads(stream_);
    }
  }

 private:
  const ServerLimits& limits() const { return context_->limits; }

  // Runs the handler; with |watch|, while the client's departure is watched,
  // which cancels the handler (and whatever it waits for) and gives nothing.
  asio::awaitable<std::optional<Response>> serve(Request request, bool watch) {
    auto handling = invoke_handler(context_->handler, std::move(request));
    if (!watch) {
      co_return co_await std::move(handling);
    }
    auto watching = watched(std::move(handling));
    co_return co_await std::move(watching);
  }

  // Runs |work| while the client's departure is watched: its departure
  // cancels the work, which then gives nothing.
  template <typename T>
  asio::awaitable<std::optional<T>> watched(asio::awaitable<T> work) {
    if constexpr (std::is_same_v<Stream, MemoryStream>) {
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (std::move(work) || wait_for_departure(stream_));
      if (raced.index() != 0) {
        co_return std::nullopt;
      }
      co_return std::move(std::get<0>(raced));
    } else {
      ReadAhead& ahead = *ahead_;
      // Bytes in the buffer are the client's next request: nothing to watch.
      if (!ahead.in_flight && !ahead.done && buffer_.size() == 0) {
        read_ahead();
      }
      if (ahead.gone()) {
        co_return std::nullopt;
      }
      if (!ahead.in_flight) {
        T value = co_await std::move(work);
        co_return value;
      }
      // The departure cancels what the connection's coroutine waits for (see
      // serve_http1), which is the work's; the connection ends after it, so
      // nothing else it would wait for sees the cancellation.
      ahead.watching = true;
      T value = co_await std::move(work);
      ahead.watching = false;
      if (ahead.gone()) {
        co_return std::nullopt;
      }
      co_return value;
    }
  }

  // Starts the read of the next request into the empty buffer (see
  // ReadAhead); the connection's next read takes it over.
  void read_ahead() {
    ahead_->in_flight = true;
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, READ_SIZE)),
                            ReadAhead::Call(ahead_));
  }

  // The result of the read started ahead, once it has one.
  asio::awaitable<std::tuple<error_code, std::size_t>> take_read_ahead() {
    ReadAhead& ahead = *ahead_;
    ahead.done = false;
    if (ahead.in_flight) {
      auto [ec, n] = co_await ahead.async_wait(use_tuple);
      ahead.done = false;
      co_return std::tuple{ec, n};
    }
    co_return std::tuple{ahead.ec, ahead.n};
  }

  // Feeds the parser until |reached| holds, reading more as needed; the reads
  // of a body race the body's deadline, and the bytes that wait unparsed for
  // the end of their chunk-size line or trailer section are bounded.
  template <typename Reached>
  asio::awaitable<std::optional<ReadError>> feed(Reached reached, bool body) {
    auto& parser = *parser_;
    for (;;) {
      while (!reached() && buffer_.size() > 0) {
        error_code ec;
        std::size_t used = 0;
        try {
          used = parser.put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          // A field longer than Beast can store: only a header limit above
          // 64 KiB lets one through to here.
          co_return ReadError{ReadFailure::FieldsTooLarge};
        }
        buffer_.consume(used);
        parsed_ += used;
        if (ec == bhttp::error::header_limit) {
          co_return ReadError{ReadFailure::FieldsTooLarge, ec};
        }
        if (ec && ec != bhttp::error::need_more) {
          co_return ReadError{
              chunk_lines_.too_long ? ReadFailure::ChunkLineTooLong : ReadFailure::Parse, ec};
        }
        if (ec || used == 0) {
          break;  // the rest of a line or section has yet to come
        }
      }
      if (reached()) {
        if (body && head_size_ + trailer_size() > limits().header_limit) {
          co_return ReadError{ReadFailure::FieldsTooLarge};
        }
        co_return std::nullopt;
      }
      if (body) {
        if (auto failure = check_unparsed()) {
          co_return ReadError{*failure};
        }
      }
      error_code ec;
      std::size_t n = 0;
      if (body) {
        std::tie(ec, n) = co_await read_body_bytes();
      } else {
        std::tie(ec, n) = co_await read_head_bytes();
      }
      if (ec == asio::error::eof) {
        if (!parser.got_some()) {
          co_return ReadError{ReadFailure::Gone};
        }
        parser.put_eof(ec);
        if (ec) {
          co_return ReadError{ReadFailure::Gone, ec};
        }
        continue;
      }
      if (ec == asio::error::timed_out) {
        co_return ReadError{ReadFailure::TimedOut};
      }
      if (ec) {
        co_return ReadError{ReadFailure::Gone, ec};
      }
      buffer_.commit(n);
    }
  }

  // Bytes of the trailer section: the last chunk's extensions and the fields
  // the parser has added to the head's, as they were sent apart from blanks
  // around the values.
  std::size_t trailer_size() const {
    const auto& fields = parser_->get();
    std::size_t size = chunk_lines_.last_extensions;
    std::size_t index = 0;
    for (const auto& field : fields) {
      if (index++ >= head_fields_) {
        size += field.name_string().size() + field.value().size() + 4;  // ": " and CRLF
      }
    }
    return size;
  }

  // Inside a body the parser leaves bytes unparsed only while a chunk-size
  // line or the trailer section is incomplete. The trailer section counts
  // against the header limit together with the head; a chunk-size line may
  // take the header limit on its own.
  std::optional<ReadFailure> check_unparsed() const {
    const std::string_view unparsed(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
    if (unparsed.empty()) {
      return std::nullopt;
    }
    const auto limit = limits().header_limit;
    if (is_trailer_section(unparsed)) {
      const auto allowance = head_size_ < limit ? limit - head_size_ : 0;
      if (unparsed.size() > allowance) {
        return ReadFailure::FieldsTooLarge;
      }
    } else if (unparsed.size() > limit) {
      return ReadFailure::ChunkLineTooLong;
    }
    return std::nullopt;
  }

  // Reads within the idle deadline; the watchdog closes the stream when it
  // passes.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_head_bytes() {
    if (ahead_->in_flight || ahead_->done) {
      co_return co_await take_read_ahead();
    }
    co_return co_await stream_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, READ_SIZE)), use_tuple);
  }

  // Reads within the body's deadline; when it passes the read is cancelled,
  // the connection stays open, and timed_out is reported.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_body_bytes() {
    const auto timed_out = std::tuple{error_code(asio::error::timed_out), std::size_t{0}};
    if (watchdog_.reads_timed_out()) {
      co_return timed_out;
    }
    auto [ec, n] = co_await stream_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, READ_SIZE)), use_tuple);
    if (ec && watchdog_.reads_timed_out()) {
      co_return timed_out;
    }
    co_return std::tuple{ec, n};
  }

  // The next request, or nothing when the connection has ended (the client
  // closed it, broke it, stalled, or sent a head that was refused).
  asio::awaitable<std::optional<IncomingRequest>> read_request() {
    auto& parser = parser_.emplace();
    chunk_lines_ = ChunkLineCheck{.limit = limits().header_limit};
    parser.on_chunk_header(chunk_lines_);
    parser.header_limit(static_cast<std::uint32_t>(limits().header_limit));
    // The body limit is applied once the head is in (read_body): a content
    // length above it must not hide the header fields that follow it.
    parser.body_limit(boost::none);

    watchdog_.close_after(limits().idle_timeout);
    parsed_ = 0;
    if (auto error = co_await feed([&] { return parser.is_header_done(); }, false)) {
      if (error->failure == ReadFailure::FieldsTooLarge) {
        co_await refuse_head(bhttp::status::request_header_fields_too_large);
      } else if (error->failure == ReadFailure::Parse) {
        co_await refuse_head(bhttp::status::bad_request);
      }
      co_return std::nullopt;
    }
    watchdog_.clear();
    head_size_ = parsed_;
    head_fields_ =
        static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));

    const auto& head = parser.get();
    if (!has_sound_framing(head) || lacks_host(head)) {
      co_await refuse_head(bhttp::status::bad_request);
      co_return std::nullopt;
    }
    IncomingRequest incoming;
    incoming.version = head.version();
    incoming.keep_alive = head.keep_alive();
    incoming.head = head.method() == bhttp::verb::head;
    auto [path, query] = split_target(head.target());
    incoming.request.method = std::string(head.method_string());
    incoming.request.path = std::move(path);
    incoming.request.query = std::move(query);
    for (const auto& field : head) {
      incoming.request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }

    if (!context_->wants_body(incoming.request)) {
      skip_body(incoming);
      co_return incoming;
    }
    auto body = co_await read_body(incoming);
    if (!body) {
      co_return std::nullopt;
    }
    incoming.request.body = std::move(*body);
    incoming.watch_departure = true;
    co_return incoming;
  }

  // A body the handler does not read: the handler gets an empty one at once.
  // One that is small enough is read and dropped after the reply, so that the
  // connection can serve the next request; any other leaves it unread.
  void skip_body(IncomingRequest& incoming) {
    incoming.request.body = std::string();
    auto& parser = *parser_;
    if (parser.is_done()) {
      return;
    }
    parser.get().body().keep = false;
    const auto length = parser.content_length();
    // A client waiting for "100 Continue" may never send the body.
    if ((length && *length > limits().body_limit) ||
        (incoming.version >= 11 && expects_continue(parser.get()))) {
      incoming.unread = true;
      return;
    }
    incoming.discard_body = true;
  }

  // Reads and drops the rest of a skipped body, within the body limit and the
  // body timeout; false when it did not end properly in them.
  asio::awaitable<bool> discard_body() {
    auto& parser = *parser_;
    parser.body_limit(limits().body_limit);
    parser.eager(true);
    watchdog_.cancel_reads_after(limits().body_timeout);
    auto error = co_await feed([&] { return parser.is_done(); }, true);
    watchdog_.clear();
    co_return !error;
  }

  // The body, or why it was not read whole; nothing when the connection broke
  // and no reply can reach the client, or a trailer section was refused.
  asio::awaitable<std::optional<std::expected<std::string, BodyError>>> read_body(
      IncomingRequest& incoming) {
    auto& parser = *parser_;
    if (parser.is_done()) {
      co_return std::string();
    }
    const auto limit = limits().body_limit;
    if (const auto length = parser.content_length(); length && *length > limit) {
      // Not read at all: a client waiting for "100 Continue" never sends it.
      incoming.unread = true;
      co_return std::unexpected(BodyError::too_long());
    }
    // No byte of the body is read, nor "100 Continue" sent for it, before
    // its share of the budget is granted; the wait counts against the body's
    // time. A body of unknown length claims the limit and keeps what it took.
    const auto deadline = std::chrono::steady_clock::now() + limits().body_timeout;
    const auto length = parser.content_length();
    const std::size_t claimed = length ? static_cast<std::size_t>(*length) : limit;
    incoming.budget = context_->budget->claim_now(claimed);
    if (!incoming.budget.granted()) {
      // A client that leaves while its body waits in line is let go at once.
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (context_->budget->claim_by(claimed, deadline) ||
                             wait_for_departure_unread(stream_));
      if (raced.index() != 0) {
        incoming.unread = true;
        co_return std::nullopt;
      }
      incoming.budget = std::move(std::get<0>(raced));
    }
    if (incoming.budget.granted() && incoming.version >= 11 && expects_continue(parser.get())) {
      watchdog_.close_after(limits().write_timeout);
      auto [ec, n] =
          co_await asio::async_write(stream_, asio::buffer(CONTINUE_RESPONSE), use_tuple);
      watchdog_.clear();
      if (ec) {
        co_return std::nullopt;
      }
    }

    parser.body_limit(limit);
    parser.eager(true);
    watchdog_.cancel_reads_after(deadline - std::chrono::steady_clock::now());
    auto error = incoming.budget.granted()
                     ? co_await feed([&] { return parser.is_done(); }, true)
                     : std::optional<ReadError>(ReadError{ReadFailure::TimedOut});
    watchdog_.clear();
    if (!error) {
      incoming.budget.shrink_to(parser.get().body().bytes.size());
      co_return std::move(parser.get().body().bytes);
    }
    incoming.budget.reset();
    incoming.unread = true;
    switch (error->failure) {
      case ReadFailure::FieldsTooLarge:
        co_await refuse_head(bhttp::status::request_header_fields_too_large);
        co_return std::nullopt;
      case ReadFailure::ChunkLineTooLong:
        co_return std::unexpected(BodyError{BodyError::Kind::Failed, "chunk header too large"});
      case ReadFailure::TimedOut:
        co_return std::unexpected(
            BodyError{BodyError::Kind::Failed, "timed out reading the request body"});
      case ReadFailure::Parse:
        if (error->ec == bhttp::error::body_limit) {
          co_return std::unexpected(BodyError::too_long());
        }
        co_return std::unexpected(BodyError{BodyError::Kind::Failed, error->ec.message()});
      case ReadFailure::Gone:
        break;
    }
    co_return std::nullopt;
  }

  static bool expects_continue(const Head& head) {
    const auto expect = head[bhttp::field::expect];
    return equals_ignoring_ascii_case({expect.data(), expect.size()}, "100-continue");
  }

  // Answers a request that cannot be served and lets the caller close.
  asio::awaitable<void> refuse_head(bhttp::status status) {
    std::string head;
    append_response_head(head, {.status = static_cast<std::uint16_t>(status),
                                .keep_alive = false,
                                .framing = Framing::ContentLength,
                                .date = http_date_now()});
    watchdog_.close_after(limits().write_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(head), use_tuple);
    if (!ec) {
      co_await close_gracefully(true);
    }
  }

  asio::awaitable<After> write_response(Response response, const IncomingRequest& incoming) {
    const bool keep_alive = incoming.keep_alive && !incoming.unread;
    const bool has_content = status_has_content(response.status) && !incoming.head;
    ResponseHead head{.version = incoming.version,
                      .status = response.status,
                      .headers = &response.headers,
                      .keep_alive = keep_alive,
                      .date = http_date_now()};
    std::string bytes_out;

    if (const auto* bytes = std::get_if<std::string>(&response.body)) {
      if (status_has_content(response.status)) {
        head.framing = Framing::ContentLength;
        head.content_length = bytes->size();
      }
      append_response_head(bytes_out, head);
      // Head and body in one write, most often taken by the socket at once.
      const std::array<asio::const_buffer, 2> whole{
          asio::buffer(bytes_out), has_content ? asio::buffer(*bytes) : asio::const_buffer()};
      if (co_await write_all(whole)) {
        co_return After::Abort;
      }
      co_return keep_alive ? After::KeepAlive : After::Close;
    }

    auto source = std::move(std::get<std::unique_ptr<ChunkSource>>(response.body));
    // HTTP/1.0 has no chunked coding: closing the connection ends the body.
    const bool chunked = incoming.version >= 11;
    head.keep_alive = keep_alive && (chunked || !has_content);
    if (has_content && chunked) {
      head.framing = Framing::Chunked;
    }
    const bool reusable = head.keep_alive;
    append_response_head(bytes_out, head);
    if (!has_content) {
      if (co_await write_all(asio::buffer(bytes_out))) {
        co_return After::Abort;
      }
      co_return reusable ? After::KeepAlive : After::Close;
    }

    // What the source has at hand goes out at once, the head with its first
    // chunk in one write. Where the source may have to wait, the head goes out
    // on its own first: a client learns the status as soon as it is known, not
    // when the first chunk comes (a model's first token may take seconds). The
    // client's departure is watched only while the source may have to wait.
    RelayEnd end = co_await relay(*source, chunked, bytes_out, true);
    if (end == RelayEnd::Waiting) {
      if (!bytes_out.empty() && co_await write_piece(bytes_out, {}, false, false)) {
        co_return After::Abort;
      }
      auto relaying = watched(relay(*source, chunked, bytes_out, false));
      const auto relayed = co_await std::move(relaying);
      end = relayed ? *relayed : RelayEnd::ClientGone;
    }
    source.reset();
    if (end != RelayEnd::Complete) {
      co_return After::Abort;
    }
    co_return reusable ? After::KeepAlive : After::Close;
  }

  // Writes what is left of |head| (empty once it has gone out), then |bytes|,
  // framed as a chunk when |chunked|, and with |last| the end of a chunked
  // body.
  asio::awaitable<error_code> write_piece(std::string& head, std::string_view bytes, bool chunked,
                                          bool last) {
    const bool framed = chunked && !bytes.empty();
    std::array<char, 18> line{};
    const std::size_t line_size = framed ? format_chunk_line(line.data(), bytes.size()) : 0;
    const std::array<asio::const_buffer, 5> piece{
        asio::buffer(head), asio::buffer(line.data(), line_size), asio::buffer(bytes),
        framed ? asio::buffer("\r\n", 2) : asio::const_buffer(),
        chunked && last ? asio::buffer("0\r\n\r\n", 5) : asio::const_buffer()};
    auto ec = co_await write_all(piece);
    head.clear();
    co_return ec;
  }

  // Writes what the socket takes at once without a round through the loop,
  // and the rest within the write timeout.
  template <typename Buffers>
  asio::awaitable<error_code> write_all(const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(write_now(stream_, buffers));
    if (asio::buffer_size(rest) == 0) {
      co_return error_code();
    }
    watchdog_.close_after(limits().write_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, rest, use_tuple);
    if (!ec) {
      watchdog_.clear();
    }
    co_return ec;
  }

  // Writes the source's chunks as they come, pulling the next one only once the
  // previous one has been written; the first write carries |head|. With
  // |at_hand| it stops (Waiting) where the source may have to wait.
  asio::awaitable<RelayEnd> relay(ChunkSource& source, bool chunked, std::string& head,
                                  bool at_hand) {
    using Readiness = ChunkSource::Readiness;
    try {
      for (;;) {
        if (at_hand && source.readiness() == Readiness::Unknown) {
          co_return RelayEnd::Waiting;
        }
        auto chunk = co_await pull_chunk(source);
        if (!chunk) {
          // The client still gets the head when the source fails before its
          // first chunk.
          if (!head.empty()) {
            co_await write_piece(head, {}, false, false);
          }
          co_return RelayEnd::Cut;
        }
        if (!*chunk) {
          if (chunked || !head.empty()) {
            if (co_await write_piece(head, {}, chunked, true)) {
              co_return RelayEnd::ClientGone;
            }
          }
          co_return RelayEnd::Complete;
        }
        const std::string& bytes = **chunk;
        if (bytes.empty()) {
          continue;  // an empty chunk would end a chunked body
        }
        // A source that tells that its body has ended gets no call for the end,
        // which goes out with this chunk.
        const bool last = source.readiness() == Readiness::Ended;
        if (co_await write_piece(head, bytes, chunked, last)) {
          co_return RelayEnd::ClientGone;
        }
        if (last) {
          co_return RelayEnd::Complete;
        }
      }
    } catch (...) {
      // Cancelled because the client went away.
    }
    co_return RelayEnd::ClientGone;
  }

  // Sends FIN; when part of a request is still unread, reads and drops it for a
  // while, as closing a socket with unread input resets the connection and may
  // destroy the reply before the client has read it.
  asio::awaitable<void> close_gracefully(bool unread) {
    shutdown_send(stream_);
    if (!unread) {
      co_return;
    }
    watchdog_.close_after(LINGER_TIMEOUT);
    if (ahead_->in_flight || ahead_->done) {
      // What it read is dropped with the rest.
      auto [ec, n] = co_await take_read_ahead();
      if (ec) {
        co_return;
      }
    }
    std::array<char, 16384> discarded{};
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(discarded), use_tuple);
      if (ec) {
        co_return;
      }
    }
  }

  Stream& stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ConnectionContext> context_;
  std::optional<Parser> parser_;
  ChunkLineCheck chunk_lines_;  // the current parser's, which holds on to it
  // Bytes the parser has taken since the current request began, and how many
  // of them were its head.
  std::size_t parsed_ = 0;
  std::size_t head_size_ = 0;
  std::size_t head_fields_ = 0;
  Watchdog<Stream> watchdog_;
  std::shared_ptr<ReadAhead> ahead_ = std::make_shared<ReadAhead>();
};

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::string received,
                                  std::shared_ptr<const ConnectionContext> context) {
  // Writes that the socket cannot take at once must fail rather than wait.
  error_code ignored;
  socket.non_blocking(true, ignored);
  Http1Connection<tcp::socket> connection(socket, received, std::move(context));
  // A coroutine of its own, once per connection, whose cancellation the
  // client's departure emits.
  co_await asio::co_spawn(
      socket.get_executor(), connection.run(),
      asio::bind_cancellation_slot(connection.departure_slot(), asio::use_awaitable));
}

asio::awaitable<void> serve_http1(MemoryStream& stream, std::string received,
                                  std::shared_ptr<const ConnectionContext> context) {
  Http1Connection<MemoryStream> connection(stream, received, std::move(context));
  co_await connection.run();
}

}  // namespace quellmar::http::detail
