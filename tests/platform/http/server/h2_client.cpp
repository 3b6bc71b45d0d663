#include "platform/http/server/h2_client.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

#include "platform/http/server/loopback.hpp"

namespace quellmar::http::testing {
namespace {

std::string_view text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// nghttp2 copies |name| and |value| during the submit call.
nghttp2_nv field(std::string_view name, std::string_view value) {
  return {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
          const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Client::Session {
  struct Stream {
    H2Reply reply;
    std::string_view upload;
    bool end_body = true;
    bool reset_after_first_data = false;
    bool answered = false;  // the reply head has come
    bool open = true;
  };

  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
  bool settings_received = false;
  std::size_t peak_allowance = 0;

  void note_allowance() {
    std::size_t allowance = 0;
    for (const auto& [id, stream] : streams) {
      if (!stream.answered) {
        allowance += stream.reply.uploaded;
      }
      if (stream.open && !stream.upload.empty()) {
        allowance += static_cast<std::size_t>(
            std::max(nghttp2_session_get_stream_remote_window_size(session, id), 0));
      }
    }
    peak_allowance = std::max(peak_allowance, allowance);
  }

  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                       void* user_data) {
    auto it = self(user_data).streams.find(frame->hd.stream_id);
    if (it == self(user_data).streams.end()) {
      return 0;
    }
    const auto field_name = text(name, name_length);
    const auto field_value = text(value, value_length);
    if (field_name == ":status") {
      it->second.answered = true;
      it->second.reply.status = std::stoi(std::string(field_value));
    } else {
      it->second.reply.headers.emplace_back(field_name, field_value);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t length, void* user_data) {
    auto it = self(user_data).streams.find(stream_id);
    if (it != self(user_data).streams.end()) {
      it->second.reply.body.append(text(data, length));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self(user_data).settings_received = true;
    }
    if (frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    auto it = self(user_data).streams.find(frame->hd.stream_id);
    if (it == self(user_data).streams.end()) {
      return 0;
    }
    auto& stream = it->second;
    stream.reply.data_frame_sizes.push_back(frame->hd.length);
    if (stream.reset_after_first_data) {
      stream.reset_after_first_data = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    auto it = self(user_data).streams.find(frame->hd.stream_id);
    if (it != self(user_data).streams.end()) {
      it->second.reply.uploaded += frame->hd.length;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data) {
    auto it = self(user_data).streams.find(stream_id);
    if (it != self(user_data).streams.end()) {
      it->second.reply.close_code = error_code;
      it->second.open = false;
    }
    return 0;
  }

  static ssize_t read_upload(nghttp2_session*, int32_t stream_id, uint8_t* buffer, size_t length,
                             uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& stream = self(user_data).streams.at(stream_id);
    const size_t n = std::min(length, stream.upload.size());
    if (n == 0 && !stream.end_body) {
      return NGHTTP2_ERR_DEFERRED;  // an upload that never ends
    }
    std::memcpy(buffer, stream.upload.data(), n);
    stream.upload.remove_prefix(n);
    if (stream.upload.empty() && stream.end_body) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
};

std::optional<std::string> H2Reply::header(const std::string& name) const {
  const auto it =
      std::ranges::find_if(headers, [&](const auto& field) { return field.first == name; });
  if (it == headers.end()) {
    return std::nullopt;
  }
  return it->second;
}

H2Client::H2Client(std::uint16_t port, H2ClientOptions options)
    : fd_(connect_to_loopback(port)), session_(std::make_unique<Session>()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Without automatic updates, and without consuming, no window is ever given back.
  nghttp2_option_set_no_auto_window_update(option, options.hold_windows ? 1 : 0);
  nghttp2_session_client_new2(&session_->session, callbacks, session_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  std::vector<nghttp2_settings_entry> settings;
  if (options.initial_window) {
    settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options.initial_window});
  }
  nghttp2_submit_settings(session_->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  while (!session_->settings_received && flush() && receive()) {
  }
}

H2Client::~H2Client() {
  nghttp2_session_del(session_->session);
  ::close(fd_);
}

bool H2Client::flush() {
  const uint8_t* data = nullptr;
  ssize_t n = 0;
  while ((n = nghttp2_session_mem_send(session_->session, &data)) > 0) {
    if (::send(fd_, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
      return false;
    }
  }
  session_->note_allowance();
  return n == 0;
}

bool H2Client::receive() {
  std::array<uint8_t, 16384> buffer{};
  const auto received = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (received <= 0) {
    closed_by_server_ = received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return false;
  }
  const bool ok = nghttp2_session_mem_recv(session_->session, buffer.data(),
                                           static_cast<size_t>(received)) >= 0;
  session_->note_allowance();
  return ok;
}

std::size_t H2Client::peak_allowance() const {
  return session_->peak_allowance;
}

std::vector<H2Reply> H2Client::exchange(const std::vector<H2Request>& requests,
                                        const std::function<void()>& on_blocked) {
  std::vector<int32_t> ids;
  for (const auto& request : requests) {
    const std::string scheme = "http";
    const std::string authority = "127.0.0.1";
    std::vector<nghttp2_nv> fields = {field(":method", request.method), field(":scheme", scheme),
                                      field(":authority", authority), field(":path", request.path)};
    for (const auto& [name, value] : request.headers) {
      fields.push_back(field(name, value));
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &Session::read_upload;
    const int32_t id =
        nghttp2_submit_request(session_->session, nullptr, fields.data(), fields.size(),
                               request.body ? &provider : nullptr, nullptr);
    if (id < 0) {
      throw std::runtime_error("nghttp2_submit_request failed");
    }
    auto& stream = session_->streams[id];
    stream.reset_after_first_data = request.reset_after_first_data;
    stream.end_body = request.end_body;
    if (request.body) {
      stream.upload = *request.body;
    }
    ids.push_back(id);
  }

  const auto open = [&] {
    return std::ranges::any_of(ids, [&](int32_t id) { return session_->streams.at(id).open; });
  };
  while (open()) {
    if (!flush()) {
      break;
    }
    if (!open()) {
      break;  // the last stream closed as its reset went out
    }
    if (on_blocked) {
      on_blocked();
    }
    if (!receive()) {
      break;
    }
  }

  std::vector<H2Reply> replies;
  for (const int32_t id : ids) {
    replies.push_back(std::move(session_->streams.at(id).reply));
    session_->streams.erase(id);
  }
  return replies;
}

}  // namespace quellmar::http::testing
