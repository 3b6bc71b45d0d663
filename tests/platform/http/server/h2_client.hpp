// An HTTP/2 client on libnghttp2 for what the server tests need to see on one
// connection: several streams at once, streams one after another, a stream
// reset by the client midway, and the frames and reset codes that come back.
#pragma once

#include <cstdint>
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
};

struct H2Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::size_t> data_frame_sizes;  // empty frames included
  // The error code the stream closed with (0: NO_ERROR); absent when the
  // connection ended before the stream closed.
  std::optional<std::uint32_t> close_code;

  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

class H2Client {
 public:
  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens one stream per request at once on this client's connection and waits
  // until all of them have closed. Replies are in request order.
  std::vector<H2Reply> exchange(const std::vector<H2Request>& requests);

  struct Session;

 private:
  int fd_ = -1;
  std::unique_ptr<Session> session_;
};

}  // namespace quellmar::http::testing
