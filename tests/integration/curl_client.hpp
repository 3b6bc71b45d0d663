// A blocking HTTP client for the integration tests: one libcurl easy handle
// per call, HTTP/1.1 or HTTP/2 by prior knowledge, with the reply's head and
// body kept as they came off the wire.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellmar::integration {

enum class Protocol {
  Http1,
  Http2,  // h2c with prior knowledge
};

// For test names and traces.
[[nodiscard]] std::string_view to_string(Protocol protocol) noexcept;

struct Header {
  std::string name;  // lower case, as received over HTTP/2 and normalised for HTTP/1.1
  std::string value;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  // Sent as given ("name: value"); libcurl's own defaults are kept unless
  // overridden here.
  std::vector<std::string> headers;
  std::optional<std::string> body;
  Protocol protocol = Protocol::Http1;
  // Called with each piece of the body as libcurl hands it over; returning
  // false makes the client drop the connection at once.
  std::function<bool(std::string_view chunk)> on_chunk;
};

struct HttpReply {
  // False when the transfer failed (connection refused, cut-off body, a
  // dropped connection); |error| then says why and |status| may still be set.
  bool complete = false;
  std::string error;
  long status = 0;
  // The negotiated protocol: 11 for HTTP/1.1, 20 for HTTP/2.
  long http_version = 0;
  std::vector<Header> headers;
  std::string body;

  // The value of the first header |name| (lower case), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // All header names in order, for assertions on what is (not) there.
  [[nodiscard]] std::vector<std::string> header_names() const;
};

// Performs |call| to completion.
[[nodiscard]] HttpReply perform(const HttpCall& call);

}  // namespace quellmar::integration
