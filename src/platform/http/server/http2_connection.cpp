// HTTP/2 connections by prior knowledge on libnghttp2. nghttp2 keeps the
// protocol state; this file moves bytes between it and the socket and runs
// every stream as a task of its own. All of a connection's coroutines and
// nghttp2's callbacks run on its socket's executor, which never runs two of
// them at once (a strand where several threads run the loop, the loop itself
// where one thread does), so they share the connection's state without locks:
//
//   read loop   socket -> nghttp2_session_mem_recv -> callbacks gather requests
//   stream task handler -> nghttp2_submit_response -> chunks pulled one by one
//   write loop  nghttp2_session_mem_send -> socket, woken by the others
//
// Backpressure: the data callback answers NGHTTP2_ERR_DEFERRED while the
// stream's next chunk is not there; the stream task holds at most one chunk
// besides the one nghttp2 is taking, and nghttp2 takes it only as the flow
// control windows and the write loop allow. A stream whose reply cannot move
// for the write timeout is reset.
//
// A stream (Http2Stream) goes through the phases of StreamPhase (receiving
// its request, handling it, sending its reply, over), moved only by its
// enter(), which also sets the one time limit it is under in its new phase.
//
// Request bodies: the flow control windows that a connection grants are
// bounded by its body budget (Http2BodyBudget), shared out to the streams
// whose bodies do not fit their initial window. Bodies that no handler reads,
// and the rest of a body that is not read whole, are discarded as they
// arrive, their window returned at once; they cost no memory and take no
// share.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/detail/ascii.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/event.hpp"
#include "platform/http/server/detail/exchange.hpp"
#include "platform/http/server/detail/http2_body_budget.hpp"
#include "platform/http/server/detail/http2_stream.hpp"
#include "platform/http/server/detail/http_date.hpp"
#include "platform/http/server/detail/memory_stream.hpp"

namespace quellmar::http::detail {
namespace {

using asio::ip::tcp;
using Clock = StreamTimeout::Clock;
using Wait = StreamTimeout::Wait;
using Stream = Http2Stream;

constexpr auto use_tuple = asio::as_tuple(asio::deferred);

// Frames gathered from nghttp2 before they are written to the socket at once.
constexpr std::size_t WRITE_BATCH = 64 * 1024;
constexpr std::size_t READ_BUFFER = 16 * 1024;
// What each header field adds to the size of a header list (RFC 9113 section 6.5.2).
constexpr std::size_t HEADER_FIELD_OVERHEAD = 32;
constexpr std::size_t MAX_WINDOW = std::numeric_limits<int32_t>::max();
// Request bytes still taken in, and discarded, once the reply has gone out
// complete, so that a client that is still sending sees the reply rather than
// a reset; beyond them the stream is reset.
constexpr std::size_t DISCARD_AFTER_REPLY = 8 * 1024 * 1024;

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies name and value (no NGHTTP2_NV_FLAG_NO_COPY_*), so they need
  // to live only for the submit call.
  return {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
          const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string_view text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::optional<std::size_t> content_length(const Headers& headers) {
  const auto value = headers.find("content-length");
  if (!value) {
    return std::nullopt;
  }
  std::size_t length = 0;
  const auto* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, length);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return length;
}

template <class Socket>
class Http2Connection : public std::enable_shared_from_this<Http2Connection<Socket>> {
 public:
  Http2Connection(Socket socket, std::shared_ptr<const ConnectionContext> context)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        send_ready_(socket_.get_executor()),
        watchdog_timer_(socket_.get_executor()),
        budget_(limits()) {}

  asio::awaitable<void> run(std::string received) {
    if (!start_session()) {
      co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    co_await (read_loop(std::move(received)) && write_loop() && watchdog());
    terminate();
  }

 private:
  const ServerLimits& limits() const { return context_->limits; }

  bool start_session() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) {
      return false;
    }
    const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks.get(), &on_frame_not_send);

    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) {
      return false;
    }
    const std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
    // Windows are given back as bodies are consumed, not as they arrive.
    nghttp2_option_set_no_auto_window_update(option.get(), 1);

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new2(&raw_session, callbacks.get(), this, option.get()) != 0) {
      return false;
    }
    session_.reset(raw_session);

    const std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits().max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits().header_limit)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(budget_.stream_window())},
    }};
    if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(),
                                settings.size()) != 0) {
      return false;
    }
    // The streams' windows keep to the budget; the connection window, twice
    // as large, only bounds a client that sends before it has read the
    // settings. nghttp2 gives a window back once half of it is consumed, so
    // a window as large as the budget itself could close before the streams'.
    const std::size_t connection_window = std::clamp<std::size_t>(
        2 * limits().connection_body_budget, Http2BodyBudget::DEFAULT_STREAM_WINDOW, MAX_WINDOW);
    return nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                                 static_cast<int32_t>(connection_window)) == 0;
  }

  asio::awaitable<void> read_loop(std::string received) {
    if (!receive(received)) {
      terminate();
      co_return;
    }
    last_activity_ = Clock::now();
    while (!closed_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(inbound_), use_tuple);
      if (ec || closed_) {
        break;
      }
      last_activity_ = Clock::now();
      if (!receive({reinterpret_cast<const char*>(inbound_.data()), n})) {
        break;
      }
    }
    terminate();
  }

  // Feeds received bytes to nghttp2, then lets the write loop send whatever it
  // has to say about them. False when the connection cannot go on.
  bool receive(std::string_view bytes) {
    const auto rv = nghttp2_session_mem_recv(
        session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    send_ready_.notify();
    return rv >= 0;
  }

  asio::awaitable<void> write_loop() {
    while (!closed_) {
      if (!gather_frames()) {
        break;
      }
      if (outbound_.empty()) {
        if (nghttp2_session_want_read(session_.get()) == 0 &&
            nghttp2_session_want_write(session_.get()) == 0) {
          break;  // both sides have said goodbye
        }
        co_await send_ready_.wait();
        continue;
      }
      writing_ = true;
      write_started_ = Clock::now();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(outbound_), use_tuple);
      writing_ = false;
      last_activity_ = Clock::now();
      outbound_.clear();
      if (ec) {
        break;
      }
    }
    terminate();
  }

  bool gather_frames() {
    while (outbound_.size() < WRITE_BATCH) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        return false;
      }
      if (n == 0) {
        break;
      }
      outbound_.append(text(data, static_cast<std::size_t>(n)));
    }
    return true;
  }

  // Keeps the connection's and its streams' time limits; ends the connection
  // when it has been silent for the idle timeout with no request being served,
  // or when its write has been stuck for the write timeout.
  asio::awaitable<void> watchdog() {
    while (!closed_) {
      const auto next = inspect(Clock::now());
      if (!next) {
        break;
      }
      watchdog_timer_.expires_at(*next);
      co_await watchdog_timer_.async_wait(use_tuple);
    }
    terminate();
  }

  // Acts on every time limit that has run out at |now|. Returns when to look
  // again, or nothing when the connection is to end. A limit that starts
  // later is at least the shortest limit away, so looking again within a
  // quarter of that keeps every limit to within a quarter.
  std::optional<Clock::time_point> inspect(Clock::time_point now) {
    const auto& l = limits();
    const auto shortest = std::min({l.idle_timeout, l.write_timeout, l.body_timeout});
    auto next = now + std::max<Clock::duration>(shortest / 4, std::chrono::milliseconds(1));
    const auto expired = [&](Clock::time_point at) {
      if (at <= now) {
        return true;
      }
      next = std::min(next, at);
      return false;
    };

    if (writing_ ? expired(write_started_ + l.write_timeout)
                 : !serving() && expired(last_activity_ + l.idle_timeout)) {
      return std::nullopt;
    }
    std::vector<std::shared_ptr<Stream>> streams;
    streams.reserve(streams_.size());
    for (const auto& [id, stream] : streams_) {
      streams.push_back(stream);
    }
    for (const auto& stream : streams) {
      const Wait wait = stream->timeout.wait();
      if (wait != Wait::None && expired(stream->timeout.deadline(l))) {
        time_out(stream, wait);
      }
    }
    send_ready_.notify();
    return next;
  }

  // The limit |stream| was under while it waited for |wait| has run out.
  void time_out(const std::shared_ptr<Stream>& stream, Wait wait) {
    switch (wait) {
      case Wait::Output:
        // The client keeps its window closed: drop the reply and its source.
        reset(*stream, NGHTTP2_CANCEL);
        stop(*stream);
        break;
      case Wait::RequestEnd:
        // Ask a client that is still sending after the reply to stop
        // (RFC 9113 section 8.1).
        reset(*stream, NGHTTP2_NO_ERROR);
        break;
      case Wait::Body:
        drop_body(*stream);
        dispatch(stream, BodyError{BodyError::Kind::Failed, "timed out reading the request body"});
        break;
      case Wait::None:
        break;
    }
  }

  // Whether a handler or a body source is at work. A stream whose reply waits
  // for the client (for its window, or for the end of its request) is not.
  bool serving() const {
    return std::ranges::any_of(streams_, [](const auto& entry) {
      const Stream& stream = *entry.second;
      return (stream.phase == StreamPhase::Handling || stream.phase == StreamPhase::SendingHead ||
              stream.phase == StreamPhase::SendingBody) &&
             !stream.output_pending();
    });
  }

  void terminate() {
    if (closed_) {
      return;
    }
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    for (auto& [id, stream] : streams_) {
      stop(*stream);
    }
    streams_.clear();
    send_ready_.notify();
    watchdog_timer_.cancel();
  }

  static void stop(Stream& stream) {
    if (stream.phase != StreamPhase::Closed) {
      stream.enter(StreamPhase::Closed);
    }
    stream.cancel.emit(asio::cancellation_type::terminal);
    stream.drained.notify();
  }

  // Resets |stream| from this side and frees the reply bytes it still holds.
  void reset(Stream& stream, uint32_t error_code) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, error_code);
    stream.enter(StreamPhase::Reset);
    stream.after = Stream::After::More;
    std::string().swap(stream.outgoing);
    stream.outgoing_offset = 0;
    send_ready_.notify();
  }

  Stream* find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::shared_ptr<Stream> find_shared(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // The head of |stream| is complete: decides what becomes of its body.
  void start_body(const std::shared_ptr<Stream>& stream, bool ended) {
    if (ended) {
      return;
    }
    if (!context_->wants_body(stream->request)) {
      dispatch(stream);  // answered at once; its DATA is discarded as it comes
      return;
    }
    const auto length = content_length(stream->request.headers);
    if (length && *length > limits().body_limit) {
      dispatch(stream, BodyError::too_long());
      return;
    }
    stream->enter(StreamPhase::ReceivingBody);
    if (budget_.ask(stream->id, stream->share, length ? *length : limits().body_limit + 1)) {
      stream->timeout.stop();  // in line behind others, its time does not run
      admit_waiting();
    }
  }

  // Gives streams that wait for a share of the budget theirs. The body's time
  // runs again from when a stream claims its share from the server's budget,
  // and from when it holds it.
  void admit_waiting() {
    budget_.admit([this](int32_t id) { return find(id); },
                  [this](Stream& stream, std::size_t bytes) {
                    stream.timeout.start(Wait::Body, Clock::now());
                    return context_->budget->claim(bytes, wake_admission());
                  },
                  [this](Stream& stream) {
                    stream.timeout.start(Wait::Body, Clock::now());
                    open_window(stream);
                  });
  }

  // Admits again, on the connection's executor, once the server's budget has
  // granted a claim.
  std::function<void()> wake_admission() {
    return [weak = this->weak_from_this(), executor = socket_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock(); self && !self->closed_) {
          self->admit_waiting();
        }
      });
    };
  }

  void open_window(const Stream& stream) {
    nghttp2_session_set_local_window_size(
        session_.get(), NGHTTP2_FLAG_NONE, stream.id,
        static_cast<int32_t>(std::min(stream.share.need, MAX_WINDOW)));
    send_ready_.notify();
  }

  // A body that is discarded costs nothing to take in. Its window is opened
  // to the bytes taken after the reply at once, because some clients (libcurl
  // 7.88) stop reading once the reply has ended, and would wait forever for a
  // WINDOW_UPDATE to send the rest of their body.
  void open_discard_window(const Stream& stream) {
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, stream.id,
                                          static_cast<int32_t>(DISCARD_AFTER_REPLY));
    send_ready_.notify();
  }

  // The client has taken our initial window into use, which nghttp2 applies
  // to the streams already open, shrinking the windows they were given.
  void reopen_windows() {
    for (const auto& [id, stream] : streams_) {
      if (!is_receiving(stream->phase) && !stream->request_ended) {
        open_discard_window(*stream);
      } else if (is_receiving(stream->phase) && stream->share.holds()) {
        open_window(*stream);
      }
    }
  }

  // Received body bytes are given back to the connection window, and, while
  // the client may still send on the stream, to its own.
  void give_back(const Stream& stream, std::size_t bytes) {
    if (bytes == 0) {
      return;
    }
    if (stream.phase == StreamPhase::Closed || stream.request_ended) {
      nghttp2_session_consume_connection(session_.get(), bytes);
    } else {
      nghttp2_session_consume(session_.get(), stream.id, bytes);
    }
    send_ready_.notify();
  }

  void release_share(Stream& stream) {
    budget_.release(stream.share);
    admit_waiting();
  }

  // The body will not be handed on: its bytes are freed and given back.
  void drop_body(Stream& stream) {
    give_back(stream, std::exchange(stream.charged, 0));
    std::string().swap(stream.body);
    release_share(stream);
  }

  // The handler has returned: the body it held is gone.
  void release_body(Stream& stream) {
    give_back(stream, std::exchange(stream.charged, 0));
    release_share(stream);
  }

  // Bytes of a stream whose request has been handed on are discarded.
  void discard(Stream& stream, std::size_t bytes) {
    give_back(stream, bytes);
    if (stream.phase == StreamPhase::Sent) {
      stream.discarded_after_reply += bytes;
      if (stream.discarded_after_reply > DISCARD_AFTER_REPLY) {
        reset(stream, NGHTTP2_NO_ERROR);
      }
    }
  }

  // Hands a request to a task of its own: a complete one, one whose body is
  // not read, or, with the |refusal| its handler is given instead of the
  // body, one whose body went past the limit or ran out of time.
  void dispatch(const std::shared_ptr<Stream>& stream, std::optional<BodyError> refusal = {}) {
    if (!is_receiving(stream->phase)) {
      return;  // handed on already
    }
    stream->enter(StreamPhase::Handling);
    stream->head = stream->request.method == "HEAD";
    if (!stream->request_ended) {
      open_discard_window(*stream);
    }
    // Still in line for a share (its body ended within its initial window):
    // it leaves the line, and the stream behind it may claim in its place.
    const bool left_line = budget_.leave_line(stream->share);
    bool freed = false;
    if (refusal) {
      stream->request.body = std::unexpected(std::move(*refusal));
    } else {
      stream->request.body = std::exchange(stream->body, {});
      // The handler holds the body; the share beyond it is free again.
      const std::size_t window = budget_.stream_window();
      freed = budget_.keep(stream->share, stream->charged > window ? stream->charged - window : 0);
    }
    if (left_line || freed) {
      admit_waiting();
    }
    // The completion handler holds the stream, and with it the cancellation
    // signal, until the task has completed: the signal must outlive it.
    auto slot = stream->cancel.slot();
    asio::co_spawn(socket_.get_executor(), serve_stream(this->shared_from_this(), stream),
                   asio::bind_cancellation_slot(slot, [stream](const std::exception_ptr& e) {
                     if (e) {
                       // Cancelled because the stream or the connection closed.
                     }
                   }));
  }

  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            std::shared_ptr<Stream> stream) {
    // Releases the body's share on every way out once the handler has returned.
    struct Release {
      Http2Connection& connection;
      Stream& stream;
      ~Release() { connection.release_body(stream); }
    };
    auto response = co_await invoke_handler(self->context_->handler, std::move(stream->request));
    std::unique_ptr<ChunkSource> source;
    {
      const Release release{*self, *stream};
      if (stream->phase == StreamPhase::Closed) {
        co_return;
      }
      // The head is queued before the window the body held is given back, so
      // that the client learns of the reply first.
      source = self->submit_response(*stream, std::move(response));
    }
    if (source) {
      co_await self->relay(*stream, *source);
    }
  }

  // Submits the reply head and, for a fixed body, the body. Returns the chunk
  // source of a streamed body that is to be sent.
  std::unique_ptr<ChunkSource> submit_response(Stream& stream, Response response) {
    stream.enter(StreamPhase::SendingHead);
    const std::string status = std::to_string(response.status);
    std::vector<std::string> names;
    names.reserve(response.headers.size());  // |fields| points into these strings
    std::vector<nghttp2_nv> fields;
    fields.reserve(response.headers.size() + 3);
    fields.push_back(field(":status", status));
    bool dated = false;
    for (const auto& [name, value] : response.headers) {
      if (is_framing_header(name) || is_connection_specific_header(name) ||
          !is_writable_field(name, value)) {
        continue;
      }
      names.push_back(ascii_lowercase(name));  // HTTP/2 field names are lower case
      fields.push_back(field(names.back(), value));
      dated = dated || names.back() == "date";
    }
    if (!dated) {
      fields.push_back(field("date", http_date_now()));
    }

    const bool has_content = status_has_content(response.status);
    const bool sends_content = has_content && !stream.head;
    std::string length;
    std::unique_ptr<ChunkSource> source;
    if (auto* bytes = std::get_if<std::string>(&response.body)) {
      if (has_content) {
        length = std::to_string(bytes->size());
        fields.push_back(field("content-length", length));
      }
      if (sends_content && !bytes->empty()) {
        stream.outgoing = std::move(*bytes);
        stream.after = Stream::After::End;
        stream.timeout.start(Wait::Output, Clock::now());
      }
    } else if (sends_content) {
      source = std::move(std::get<std::unique_ptr<ChunkSource>>(response.body));
    }

    nghttp2_data_provider provider{};
    provider.read_callback = &provide_reply_body;
    const bool has_body = source || !stream.outgoing.empty();
    if (nghttp2_submit_response(session_.get(), stream.id, fields.data(), fields.size(),
                                has_body ? &provider : nullptr) != 0) {
      reset(stream, NGHTTP2_INTERNAL_ERROR);
      source.reset();
    }
    send_ready_.notify();
    return source;
  }

  // Pulls the source's chunks one at a time. The next chunk is pulled while
  // nghttp2 is still taking the previous one, so that a source that fails
  // while the client keeps its window closed is noticed and dropped. A failing
  // source resets the stream: the client sees the body cut off.
  asio::awaitable<void> relay(Stream& stream, ChunkSource& source) {
    for (;;) {
      auto chunk = co_await pull_chunk(source);
      if (is_over(stream.phase)) {
        co_return;
      }
      if (!chunk) {
        stream.after = Stream::After::Failure;
        reset_if_failed(stream);
        co_return;
      }
      if (*chunk && (*chunk)->empty()) {
        continue;
      }
      while (!stream.outgoing.empty()) {
        if (!co_await stream.drained.wait() || is_over(stream.phase)) {
          co_return;
        }
      }
      if (*chunk) {
        stream.outgoing = std::move(**chunk);
        stream.outgoing_offset = 0;
      } else {
        stream.after = Stream::After::End;
      }
      stream.timeout.start(Wait::Output, Clock::now());
      nghttp2_session_resume_data(session_.get(), stream.id);
      send_ready_.notify();
      if (stream.after == Stream::After::End) {
        co_return;
      }
    }
  }

  // Resets a stream whose body failed once its head has gone out, and once the
  // bytes produced before the failure have too or cannot go for want of window.
  void reset_if_failed(Stream& stream) {
    if (stream.phase != StreamPhase::SendingBody || stream.after != Stream::After::Failure) {
      return;
    }
    const bool blocked =
        nghttp2_session_get_stream_remote_window_size(session_.get(), stream.id) <= 0 ||
        nghttp2_session_get_remote_window_size(session_.get()) <= 0;
    if (stream.outgoing.empty() || blocked) {
      reset(stream, NGHTTP2_INTERNAL_ERROR);
    }
  }

  static Http2Connection& self(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }

  static bool is_request_head(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                              void* user_data) {
    if (!is_request_head(frame)) {
      return 0;
    }
    auto& connection = self(user_data);
    connection.streams_.emplace(
        frame->hd.stream_id,
        std::make_shared<Stream>(frame->hd.stream_id, connection.socket_.get_executor()));
    return 0;
  }

  static int on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                       const uint8_t* name, size_t name_length, const uint8_t* value,
                       size_t value_length, uint8_t /*flags*/, void* user_data) {
    if (!is_request_head(frame)) {
      return 0;  // trailer fields are not kept
    }
    auto& connection = self(user_data);
    Stream* stream = connection.find(frame->hd.stream_id);
    if (stream == nullptr) {
      return 0;
    }
    stream->header_bytes += name_length + value_length + HEADER_FIELD_OVERHEAD;
    if (stream->header_bytes > connection.limits().header_limit) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
    }
    const auto field_name = text(name, name_length);
    const auto field_value = text(value, value_length);
    if (field_name == ":method") {
      stream->request.method = std::string(field_value);
    } else if (field_name == ":path") {
      auto [path, query] = split_target(field_value);
      stream->request.path = std::move(path);
      stream->request.query = std::move(query);
    } else if (!field_name.starts_with(':')) {
      stream->request.headers.add(std::string(field_name), std::string(field_value));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t /*flags*/, int32_t stream_id,
                           const uint8_t* data, size_t length, void* user_data) {
    auto& connection = self(user_data);
    const auto stream = connection.find_shared(stream_id);
    if (stream == nullptr) {
      nghttp2_session_consume(session, stream_id, length);
      return 0;
    }
    if (!is_receiving(stream->phase)) {
      connection.discard(*stream, length);
      return 0;
    }
    if (stream->body.size() + length > connection.limits().body_limit) {
      stream->charged += length;
      connection.drop_body(*stream);
      connection.dispatch(stream, BodyError::too_long());
      return 0;
    }
    stream->body.append(text(data, length));
    stream->charged += length;
    return 0;
  }

  static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                           void* user_data) {
    auto& connection = self(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      connection.reopen_windows();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    const auto stream = connection.find_shared(frame->hd.stream_id);
    if (stream == nullptr) {
      return 0;
    }
    const bool ends_request = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (is_request_head(frame)) {
      connection.start_body(stream, ends_request);
    }
    if (ends_request) {
      stream->end_request();
      connection.dispatch(stream);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                           void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    auto& connection = self(user_data);
    Stream* stream = connection.find(frame->hd.stream_id);
    if (stream == nullptr) {
      return 0;
    }
    if (stream->phase != StreamPhase::SendingHead && stream->phase != StreamPhase::SendingBody) {
      return 0;  // reset: what was queued before no longer counts
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      stream->enter(StreamPhase::Sent);
    } else if (frame->hd.type == NGHTTP2_HEADERS) {
      stream->enter(StreamPhase::SendingBody);
    }
    connection.reset_if_failed(*stream);
    return 0;
  }

  // A reply head that nghttp2 cannot send (a field beyond what its header
  // compression takes) never goes: the stream is reset at once rather than
  // left waiting for it until the write timeout.
  static int on_frame_not_send(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                               int /*lib_error_code*/, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
      return 0;
    }
    auto& connection = self(user_data);
    Stream* stream = connection.find(frame->hd.stream_id);
    if (stream != nullptr && !is_over(stream->phase)) {
      connection.reset(*stream, NGHTTP2_INTERNAL_ERROR);
      stop(*stream);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* /*session*/, int32_t stream_id,
                             uint32_t /*error_code*/, void* user_data) {
    auto& connection = self(user_data);
    const auto it = connection.streams_.find(stream_id);
    if (it != connection.streams_.end()) {
      Stream& stream = *it->second;
      const bool receiving = is_receiving(stream.phase);
      stop(stream);
      if (receiving) {
        connection.drop_body(stream);
      }
      connection.streams_.erase(it);
    }
    return 0;
  }

  // nghttp2's data source for every reply body: hands it the reply bytes the
  // stream holds, and the body's end once they are all out.
  static ssize_t provide_reply_body(nghttp2_session* /*session*/, int32_t stream_id,
                                    uint8_t* buffer, size_t length, uint32_t* data_flags,
                                    nghttp2_data_source* /*source*/, void* user_data) {
    Stream* stream = self(user_data).find(stream_id);
    if (stream == nullptr) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (is_over(stream->phase)) {
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, stream->outgoing.size() - stream->outgoing_offset);
    std::memcpy(buffer, stream->outgoing.data() + stream->outgoing_offset, n);
    stream->outgoing_offset += n;
    if (n > 0) {
      stream->timeout.start(Wait::Output, Clock::now());
    }
    if (stream->outgoing_offset == stream->outgoing.size()) {
      stream->outgoing.clear();
      stream->outgoing_offset = 0;
      stream->timeout.stop();
      if (stream->after == Stream::After::End) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      } else {
        stream->drained.notify();
      }
    }
    return static_cast<ssize_t>(n);
  }

  Socket socket_;
  std::shared_ptr<const ConnectionContext> context_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  Event send_ready_;
  asio::steady_timer watchdog_timer_;
  std::string outbound_;
  std::array<uint8_t, READ_BUFFER> inbound_{};
  Clock::time_point last_activity_ = Clock::now();
  Clock::time_point write_started_{};
  bool writing_ = false;
  bool closed_ = false;

  Http2BodyBudget budget_;
};

template <class Socket>
asio::awaitable<void> serve(Socket socket, std::string received,
                            std::shared_ptr<const ConnectionContext> context) {
  auto connection =
      std::make_shared<Http2Connection<Socket>>(std::move(socket), std::move(context));
  co_await connection->run(std::move(received));
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string received,
                                  std::shared_ptr<const ConnectionContext> context) {
  return serve(std::move(socket), std::move(received), std::move(context));
}

asio::awaitable<void> serve_http2(MemoryStream stream, std::string received,
                                  std::shared_ptr<const ConnectionContext> context) {
  return serve(std::move(stream), std::move(received), std::move(context));
}

}  // namespace quellmar::http::detail
