// An HTTP/2 client on libnghttp2 for what the server tests need to see on one
// connection: several streams at once, streams one after another, a stream
// reset by the client midway, uploads that never end, a client that keeps its
// window closed, and the frames, reset codes and windows that come back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::http::testing {

struct H2Request {
  std::string method = "GET";
  std::string path = "/";
  std::optional<std::string> body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Resets the stream (CANCEL) once the first DATA frame of the reply is in.
  bool reset_after_first_data = false;
  // False: the body is sent but never ended (no END_STREAM).
  bool end_body = true;
};

struct H2Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::size_t> data_frame_sizes;  // empty frames included
  // The error code the stream closed with (0: NO_ERROR); absent when the
  // connection ended before the stream closed.
  std::optional<std::uint32_t> close_code;
  std::size_t uploaded = 0;  // request body bytes sent

  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

struct H2ClientOptions {
  // SETTINGS_INITIAL_WINDOW_SIZE sent to the server; the default when absent.
  std::optional<std::uint32_t> initial_window{};
  // Never sends WINDOW_UPDATE: the server can send no more than the windows
  // allow from the start.
  bool hold_windows = false;
};

class H2Client {
 public:
  // Connects and waits for the server's SETTINGS, so that requests are sent
  // with the server's windows known.
  explicit H2Client(std::uint16_t port, H2ClientOptions options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens one stream per request at once on this client's connection and waits
  // until all of them have closed. Replies are in request order. |on_blocked|
  // is called whenever the client has nothing it may send and waits for the
  // server.
  std::vector<H2Reply> exchange(const std::vector<H2Request>& requests,
                                const std::function<void()>& on_blocked = {});

  // The most request body bytes the server has let this client have
  // outstanding at once: bytes sent on streams whose reply head has not come,
  // and the stream windows of uploads not yet sent whole.
  [[nodiscard]] std::size_t peak_allowance() const;
  // Whether the connection ended because the server closed it (rather than
  // the hang guard running out).
  [[nodiscard]] bool closed_by_server() const { return closed_by_server_; }

  struct Session;

 private:
  // Sends what nghttp2 has to send; false when the connection broke.
  bool flush();
  // Reads once and hands the bytes to nghttp2; false when the connection ended.
  bool receive();

  int fd_ = -1;
  std::unique_ptr<Session> session_;
  bool closed_by_server_ = false;
};

}  // namespace quellmar::http::testing
