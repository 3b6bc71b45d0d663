// An HTTP/2 client (prior knowledge, on libnghttp2) that opens 100 streams at
// once on one connection: small routes, local answers and event streams side
// by side.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "load/fixture.hpp"

namespace quellmar::load {
namespace {

// One request's outgoing data and the answer that the nghttp2 callbacks collect for it. `sent`
// counts the request_body bytes already handed to nghttp2, and on_close sets `closed` and
// `error_code`.
struct Stream {
  enum class Kind { health, local, stream } kind;
  std::string path;
  std::string request_body;
  std::size_t sent = 0;
  std::string status;
  std::string body;
  bool closed = false;
  std::uint32_t error_code = 0;
};

// One client connection; the streams are looked up by their id.
class Http2Client {
 public:
  explicit Http2Client(int fd) : fd_(fd) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, on_send);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session* session = nullptr;
    // `this` becomes the session's user data, so the static callbacks below reach this client
    // through self().
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    session_.reset(session);
    // These settings allow 100 concurrent streams and give each stream a 1 MiB initial window (1
    // << 20 = 1048576 bytes). They are only queued here and leave with the first
    // nghttp2_session_send in run().
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }

  // Submits a request; the stream must outlive the client.
  bool submit(Stream& stream) {
    // nghttp2_nv takes non-const byte pointers, so the views are cast. Every view must point at
    // storage that lives through nghttp2_submit_request: the literals do, and so does stream.path,
    // because the Stream outlives the client.
    auto header = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    // A non-empty body makes the request a JSON POST with a data provider. An empty body gives a
    // GET with no data at all.
    bool post = !stream.request_body.empty();
    std::vector<nghttp2_nv> headers{header(":method", post ? "POST" : "GET"),
                                    header(":scheme", "http"), header(":authority", "127.0.0.1"),
                                    header(":path", stream.path)};
    nghttp2_data_provider body{};
    if (post) {
      headers.push_back(header("content-type", "application/json"));
      // The provider's source is the Stream itself, so read_body can hand out its body piece by
      // piece, starting at `sent`.
      body.source.ptr = &stream;
      body.read_callback = read_body;
    }
    // The Stream is also passed as stream user data. A negative result is an nghttp2 error code,
    // and a positive one is the new stream id that the callbacks look up in streams_.
    auto id = nghttp2_submit_request(session_.get(), nullptr, headers.data(), headers.size(),
                                     post ? &body : nullptr, &stream);
    if (id < 0) {
      return false;
    }
    streams_[id] = &stream;
    return true;
  }

  // Exchanges frames until every stream has closed or |limit| passes.
  void run(std::chrono::seconds limit) {
    // Each pass sends every pending frame, waits up to 100 ms for input and feeds what arrives
    // into the session. A poll timeout only loops again, so the deadline and the send step are
    // checked again. The loop stops on a send failure, on end of input (n == 0), on a recv error,
    // or on a frame nghttp2 rejects.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    while (!all_closed() && std::chrono::steady_clock::now() < deadline && !broken_) {
      if (nghttp2_session_send(session_.get()) != 0) {
        return;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) {
        continue;
      }
      auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0 || nghttp2_session_mem_recv(session_.get(), buffer.data(),
                                             static_cast<std::size_t>(n)) < 0) {
        return;
      }
    }
  }

 private:
  // With no submitted streams this is true at once, so run() returns without sending anything.
  bool all_closed() const {
    for (const auto& [id, stream] : streams_) {
      if (!stream->closed) {
        return false;
      }
    }
    return true;
  }

  static Http2Client& self(void* user_data) { return *static_cast<Http2Client*>(user_data); }

  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. A short write
  // returns its count, and the rest stays with nghttp2. A failure sets broken_, which ends run().
  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                         void* user_data) {
    auto& client = self(user_data);
    auto sent = ::send(client.fd_, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      client.broken_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return sent;
  }

  // Only the :status header of a known stream is kept; every other header is dropped.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    auto found = self(user_data).streams_.find(frame->hd.stream_id);
    if (found != self(user_data).streams_.end() &&
        std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
      found->second->status.assign(reinterpret_cast<const char*>(value), value_length);
    }
    return 0;
  }

  // DATA chunks are appended in arrival order, so `body` holds the whole answer, for event streams
  // all of their events.
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t length, void* user_data) {
    auto found = self(user_data).streams_.find(stream_id);
    if (found != self(user_data).streams_.end()) {
      found->second->body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }

  // An error code of NGHTTP2_NO_ERROR (0) marks a clean end; any other value is a reset code.
  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                      void* user_data) {
    auto found = self(user_data).streams_.find(stream_id);
    if (found != self(user_data).streams_.end()) {
      found->second->closed = true;
      found->second->error_code = error_code;
    }
    return 0;
  }

  // Copies at most `length` bytes, starting at `sent`, and sets EOF once the whole body has gone
  // out. For example, a 40000-byte body offered 16384 bytes at a time goes out as 16384, 16384 and
  // 7232, with EOF on the third piece.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    auto count = std::min(length, stream.request_body.size() - stream.sent);
    std::copy_n(stream.request_body.data() + stream.sent, count, buffer);
    stream.sent += count;
    if (stream.sent == stream.request_body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(count);
  }

  // The descriptor is borrowed: the test's socket owns it and closes it after the client is gone.
  int fd_;
  bool broken_ = false;
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session_{nullptr,
                                                                            &nghttp2_session_del};
  // Maps stream id to a caller-owned Stream; streams that are not in this map are ignored by every
  // callback.
  std::map<std::int32_t, Stream*> streams_;
};

TEST_F(LoadTest, HundredConcurrentStreamsOnOneHttp2Connection) {
  constexpr std::size_t STREAMS = 100;
  std::vector<Stream> streams(STREAMS);
  for (std::size_t i = 0; i < STREAMS; ++i) {
    auto& stream = streams[i];
    // i % 4 rotates the kinds: of the 100 streams, 25 are local, 25 are event streams and 50 are
    // health checks.
    stream.kind = i % 4 == 0   ? Stream::Kind::local
                  : i % 4 == 1 ? Stream::Kind::stream
                               : Stream::Kind::health;
    if (stream.kind == Stream::Kind::health) {
      stream.path = "/health";
    } else {
      stream.path = "/v1/chat/completions";
      stream.request_body = stream.kind == Stream::Kind::local
                                ? chat("ok", LOCAL_TEXT).body()
                                : chat("stream-short", LOCAL_TEXT, true).body();
    }
  }
  // Only the 50 chat requests (25 local plus 25 streamed) are added to accepted_; the health
  // checks are not.
  accepted_ += STREAMS / 2;

  net::io_context io;
  net::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({net::ip::address_v4::loopback(), port()}, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Disabling Nagle lets small HTTP/2 frames leave at once.
  socket.set_option(net::ip::tcp::no_delay(true));
  {
    // The client lives in its own scope, so its session is deleted before the checks run and
    // before the socket closes.
    Http2Client client(socket.native_handle());
    for (auto& stream : streams) {
      // ASSERT ends the test at the first request that nghttp2 refuses to queue.
      ASSERT_TRUE(client.submit(stream));
    }
    client.run(std::chrono::seconds(30));
  }

  for (std::size_t i = 0; i < STREAMS; ++i) {
    const auto& stream = streams[i];
    SCOPED_TRACE("stream " + std::to_string(i) + " " + stream.path + " " + stream.request_body);
    EXPECT_TRUE(stream.closed);
    EXPECT_EQ(stream.error_code, NGHTTP2_NO_ERROR);
    EXPECT_EQ(stream.status, "200");
    switch (stream.kind) {
      case Stream::Kind::health:
        EXPECT_NE(stream.body.find(R"("status":"healthy")"), std::string::npos) << stream.body;
        break;
      case Stream::Kind::local:
        EXPECT_NE(stream.body.find(LOCAL_ANSWER), std::string::npos) << stream.body;
        break;
      case Stream::Kind::stream:
        EXPECT_EQ(count_events(stream.body), SHORT_STREAM_EVENTS + 1) << stream.body;
        break;
    }
  }

  socket.close();
  expect_recovered();
}

}  // namespace
}  // namespace quellmar::load
