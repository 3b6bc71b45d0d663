#include "platform/http/server/h2_client.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    bool reset_after_first_data = false;
    bool open = true;
  };

  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;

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
    std::memcpy(buffer, stream.upload.data(), n);
    stream.upload.remove_prefix(n);
    if (stream.upload.empty()) {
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

H2Client::H2Client(std::uint16_t port)
    : fd_(connect_to_loopback(port)), session_(std::make_unique<Session>()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
  nghttp2_session_client_new(&session_->session, callbacks, session_.get());
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
  nghttp2_session_del(session_->session);
  ::close(fd_);
}

std::vector<H2Reply> H2Client::exchange(const std::vector<H2Request>& requests) {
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
    if (request.body) {
      stream.upload = *request.body;
    }
    ids.push_back(id);
  }

  const auto open = [&] {
    return std::ranges::any_of(ids, [&](int32_t id) { return session_->streams.at(id).open; });
  };
  std::array<uint8_t, 16384> buffer{};
  while (open()) {
    const uint8_t* data = nullptr;
    ssize_t n = 0;
    while ((n = nghttp2_session_mem_send(session_->session, &data)) > 0) {
      if (::send(fd_, data, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        break;
      }
    }
    if (!open()) {
      break;  // the last stream closed as its reset went out
    }
    const auto received = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (received <= 0 || nghttp2_session_mem_recv(session_->session, buffer.data(),
                                                  static_cast<size_t>(received)) < 0) {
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
