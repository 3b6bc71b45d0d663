// The client side of the server and integration tests: libcurl easy handles
// speaking HTTP/1.1 or HTTP/2 by prior knowledge to a server on 127.0.0.1.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellmar::http::testing {

enum class Protocol { Http1, Http2 };

std::string to_string(Protocol protocol);

struct CurlRequest {
  std::string method = "GET";
  std::string path = "/";
  // Extra header lines, "name: value"; "name:" removes a header curl would add.
  std::vector<std::string> headers{};
  std::optional<std::string> body{};
  // Sends the body without a length, in chunked transfer coding (HTTP/1.1).
  bool chunked_upload = false;
  // Sees each piece of the reply body as it arrives; returning false makes curl
  // abort the transfer and drop the connection, like a client that goes away.
  std::function<bool(std::string_view)> on_body{};
  // Asked while the exchange runs (at least once a second); once it says
  // true curl aborts the transfer and drops the connection, like a client
  // that leaves before its reply has come.
  std::function<bool()> leave_when{};
};

struct CurlReply {
  // Not CURLE_OK when the transfer failed (connection refused, a cut-off body,
  // a dropped connection); |status| may still be set then.
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  // The final response's header fields in the order received, names in lower
  // case (as HTTP/2 sends them).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long new_connections = 0;  // connections curl opened for this request

  [[nodiscard]] bool complete() const { return code == CURLE_OK; }
  // Why the transfer failed, for assertion messages.
  [[nodiscard]] std::string_view error() const { return curl_easy_strerror(code); }
  // The first field called |name| (any case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Every field name in the order received.
  [[nodiscard]] std::vector<std::string> header_names() const;
};

// One easy handle: consecutive HTTP/1.1 requests reuse its connection; every
// HTTP/2 request opens a connection of its own (see curl_client.cpp).
class CurlClient {
 public:
  CurlClient(Protocol protocol, std::uint16_t port);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  CurlReply perform(const CurlRequest& request);

 private:
  CURL* easy_;
  Protocol protocol_;
  std::uint16_t port_;
};

// Sends all |requests| at once through one multi handle, each on a connection
// of its own. Replies are in request order.
std::vector<CurlReply> perform_concurrently(Protocol protocol, std::uint16_t port,
                                            const std::vector<CurlRequest>& requests);

}  // namespace quellmar::http::testing
