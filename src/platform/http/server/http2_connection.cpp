// HTTP/2 connections by prior knowledge on libnghttp2. nghttp2 keeps the
// protocol state; this file moves bytes between it and the socket and runs
// every stream as a task of its own on the connection's strand:
//
//   read loop   socket -> nghttp2_session_mem_recv -> callbacks gather requests
//   stream task handler -> nghttp2_submit_response -> chunks pulled one by one
//   write loop  nghttp2_session_mem_send -> socket, woken by the others
//
// Backpressure: the data callback answers NGHTTP2_ERR_DEFERRED while the
// stream's next chunk is not there; the stream task pulls that chunk only once
// nghttp2 has taken the previous one, and nghttp2 takes it only as the flow
// control windows and the write loop allow.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/server/detail/ascii.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/event.hpp"
#include "platform/http/server/detail/exchange.hpp"

namespace quellmar::http::detail {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Frames gathered from nghttp2 before they are written to the socket at once.
constexpr std::size_t WRITE_BATCH = 64 * 1024;
constexpr std::size_t READ_BUFFER = 16 * 1024;
// What each header field adds to the size of a header list (RFC 9113 section 6.5.2).
constexpr std::size_t HEADER_FIELD_OVERHEAD = 32;

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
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

struct Stream {
  Stream(int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), drained(executor) {}

  int32_t id;

  // The request, until it is handed to the handler.
  Request request;
  std::string body;
  std::size_t header_bytes = 0;
  bool too_long = false;
  bool head = false;
  bool dispatched = false;
  bool request_ended = false;

  // Reply bytes that nghttp2 has not taken yet: the whole fixed body, or the
  // current chunk of a streamed one.
  std::string outgoing;
  std::size_t outgoing_offset = 0;
  bool outgoing_ended = false;  // no bytes follow |outgoing|
  Event drained;                // nghttp2 has taken all of |outgoing|
  // The reply's HEADERS frame has gone out. nghttp2 drops a queued head whose
  // stream is reset, so a body that fails before then is reset only once it
  // has (|reset_after_head|).
  bool head_sent = false;
  bool reset_after_head = false;

  // Cancels the stream's task (its handler or its pending chunk) once the
  // stream is closed or reset, or the connection ends.
  asio::cancellation_signal cancel;
  bool closed = false;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<const ConnectionContext> context)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        send_ready_(socket_.get_executor()),
        watchdog_timer_(socket_.get_executor()) {}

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

    nghttp2_session* raw_session = nullptr;
    if (nghttp2_session_server_new(&raw_session, callbacks.get(), this) != 0) {
      return false;
    }
    session_.reset(raw_session);

    const std::array<nghttp2_settings_entry, 2> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits().max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits().header_limit)},
    }};
    return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(),
                                   settings.size()) == 0;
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

  // Ends a connection that has been silent for the idle timeout with no request
  // being served, or whose write has been stuck for the write timeout.
  asio::awaitable<void> watchdog() {
    const auto period = std::min(limits().idle_timeout, limits().write_timeout);
    auto check_at = last_activity_ + period;
    while (!closed_) {
      watchdog_timer_.expires_at(check_at);
      co_await watchdog_timer_.async_wait(use_tuple);
      if (closed_) {
        break;
      }
      const auto now = Clock::now();
      const auto quiet = now - last_activity_;
      if (writing_ ? quiet >= limits().write_timeout
                   : quiet >= limits().idle_timeout && !serving()) {
        break;
      }
      // Activity since the last look, or handlers at work: look again later.
      check_at = (quiet >= period ? now : last_activity_) + period;
    }
    terminate();
  }

  bool serving() const {
    return std::ranges::any_of(streams_,
                               [](const auto& entry) { return entry.second->dispatched; });
  }

  void terminate() {
    if (closed_) {
      return;
    }
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    for (auto& [id, stream] : streams_) {
      stop(*stream);
    }
    streams_.clear();
    send_ready_.notify();
    watchdog_timer_.cancel();
  }

  static void stop(Stream& stream) {
    stream.closed = true;
    stream.cancel.emit(asio::cancellation_type::terminal);
    stream.drained.notify();
  }

  Stream* find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Hands a complete request (or one whose body went past the limit) to a task
  // of its own.
  void dispatch(int32_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end() || it->second->dispatched) {
      return;
    }
    auto stream = it->second;
    stream->dispatched = true;
    stream->head = stream->request.method == "HEAD";
    if (stream->too_long) {
      stream->request.body = std::unexpected(BodyError::too_long());
    } else {
      stream->request.body = std::move(stream->body);
    }
    // The completion handler holds the stream, and with it the cancellation
    // signal, until the task has completed: the signal must outlive it.
    auto slot = stream->cancel.slot();
    asio::co_spawn(socket_.get_executor(), serve_stream(shared_from_this(), stream),
                   asio::bind_cancellation_slot(slot, [stream](const std::exception_ptr& e) {
                     if (e) {
                       // Cancelled because the stream or the connection closed.
                     }
                   }));
  }

  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            std::shared_ptr<Stream> stream) {
    auto response = co_await invoke_handler(self->context_->handler, std::move(stream->request));
    if (stream->closed) {
      co_return;
    }
    if (auto source = self->submit_response(*stream, std::move(response))) {
      co_await self->relay(*stream, *source);
    }
  }

  // Submits the reply head and, for a fixed body, the body. Returns the chunk
  // source of a streamed body that is to be sent.
  std::unique_ptr<ChunkSource> submit_response(Stream& stream, Response response) {
    const std::string status = std::to_string(response.status);
    std::vector<std::string> names;
    names.reserve(response.headers.size());  // |fields| points into these strings
    std::vector<nghttp2_nv> fields;
    fields.reserve(response.headers.size() + 2);
    fields.push_back(field(":status", status));
    for (const auto& [name, value] : response.headers) {
      if (is_framing_header(name) || is_connection_specific_header(name)) {
        continue;
      }
      names.push_back(ascii_lowercase(name));  // HTTP/2 field names are lower case
      fields.push_back(field(names.back(), value));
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
        stream.outgoing_ended = true;
      }
    } else if (sends_content) {
      source = std::move(std::get<std::unique_ptr<ChunkSource>>(response.body));
    }

    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    const bool has_body = source || !stream.outgoing.empty();
    if (nghttp2_submit_response(session_.get(), stream.id, fields.data(), fields.size(),
                                has_body ? &provider : nullptr) != 0) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id,
                                NGHTTP2_INTERNAL_ERROR);
      source.reset();
    }
    send_ready_.notify();
    return source;
  }

  // Pulls the source's chunks one at a time, each once nghttp2 has taken the
  // previous one. A failing source resets the stream: the client sees the body
  // cut off.
  asio::awaitable<void> relay(Stream& stream, ChunkSource& source) {
    for (;;) {
      auto chunk = co_await pull_chunk(source);
      if (stream.closed) {
        co_return;
      }
      if (!chunk) {
        if (stream.head_sent) {
          nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id,
                                    NGHTTP2_INTERNAL_ERROR);
        } else {
          stream.reset_after_head = true;
        }
        send_ready_.notify();
        co_return;
      }
      if (*chunk && (*chunk)->empty()) {
        continue;
      }
      if (*chunk) {
        stream.outgoing = std::move(**chunk);
        stream.outgoing_offset = 0;
      } else {
        stream.outgoing_ended = true;
      }
      nghttp2_session_resume_data(session_.get(), stream.id);
      send_ready_.notify();
      if (stream.outgoing_ended) {
        co_return;
      }
      while (!stream.closed && !stream.outgoing.empty()) {
        if (!co_await stream.drained.wait()) {
          co_return;
        }
      }
      if (stream.closed) {
        co_return;
      }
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

  static int on_data_chunk(nghttp2_session* /*session*/, uint8_t /*flags*/, int32_t stream_id,
                           const uint8_t* data, size_t length, void* user_data) {
    auto& connection = self(user_data);
    Stream* stream = connection.find(stream_id);
    if (stream == nullptr || stream->dispatched) {
      return 0;  // the rest of a body that went past the limit is dropped
    }
    if (stream->body.size() + length > connection.limits().body_limit) {
      stream->too_long = true;
      connection.dispatch(stream_id);
      return 0;
    }
    stream->body.append(text(data, length));
    return 0;
  }

  static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                           void* user_data) {
    const bool ends_request =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!ends_request) {
      return 0;
    }
    auto& connection = self(user_data);
    if (Stream* stream = connection.find(frame->hd.stream_id)) {
      stream->request_ended = true;
      connection.dispatch(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    Stream* stream = self(user_data).find(frame->hd.stream_id);
    if (stream == nullptr) {
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      stream->head_sent = true;
      if (stream->reset_after_head) {
        // The body failed before its first chunk: cut it off now.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        return 0;
      }
    }
    // A reply that went out complete while the client was still sending a body
    // (one past the limit): ask it to stop sending (RFC 9113 section 8.1).
    const bool ends_reply = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends_reply && !stream->request_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* /*session*/, int32_t stream_id,
                             uint32_t /*error_code*/, void* user_data) {
    auto& connection = self(user_data);
    const auto it = connection.streams_.find(stream_id);
    if (it != connection.streams_.end()) {
      stop(*it->second);
      connection.streams_.erase(it);
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session* /*session*/, int32_t stream_id, uint8_t* buffer,
                           size_t length, uint32_t* data_flags, nghttp2_data_source* /*source*/,
                           void* user_data) {
    Stream* stream = self(user_data).find(stream_id);
    if (stream == nullptr) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::size_t n = std::min(length, stream->outgoing.size() - stream->outgoing_offset);
    std::memcpy(buffer, stream->outgoing.data() + stream->outgoing_offset, n);
    stream->outgoing_offset += n;
    if (stream->outgoing_offset == stream->outgoing.size()) {
      stream->outgoing.clear();
      stream->outgoing_offset = 0;
      if (stream->outgoing_ended) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      } else {
        stream->drained.notify();
      }
    }
    return static_cast<ssize_t>(n);
  }

  tcp::socket socket_;
  std::shared_ptr<const ConnectionContext> context_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  Event send_ready_;
  asio::steady_timer watchdog_timer_;
  std::string outbound_;
  std::array<uint8_t, READ_BUFFER> inbound_{};
  Clock::time_point last_activity_ = Clock::now();
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string received,
                                  std::shared_ptr<const ConnectionContext> context) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(context));
  co_await connection->run(std::move(received));
}

}  // namespace quellmar::http::detail
