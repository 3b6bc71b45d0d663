// The request and response model of the HTTP server: one model for HTTP/1.1 and
// HTTP/2 connections alike, so that a handler never knows which protocol the
// client speaks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quellmar::http {

namespace asio = boost::asio;

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Header fields in the order in which they were received or added. Field names
// compare without regard to ASCII case (RFC 9110 section 5.1); they are kept as
// written.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  void add(std::string name, std::string value);

  // The value of the first field called |name|, if any.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return find(name).has_value(); }

  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Header> fields_;
};

// Why a request body was not read whole.
struct BodyError {
  enum class Kind : std::uint8_t {
    TooLong,  // the body is longer than the server's body limit
    Failed,   // the body could not be received (malformed framing, timeout)
  };
  Kind kind;
  // "length limit exceeded" for TooLong; the server's description otherwise.
  std::string reason;

  [[nodiscard]] static BodyError too_long() { return {Kind::TooLong, "length limit exceeded"}; }
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // the target up to the first "?", still percent-encoded
  std::string query;   // the target after the first "?"; empty when there is none
  Headers headers{};
  // The body, read by the server up to its body limit before the handler runs.
  std::expected<std::string, BodyError> body;
};

// A response body produced piece by piece. The server pulls the next chunk only
// once the previous one has been handed to the connection, so a slow client
// slows the source down instead of making the server buffer.
//
// The server destroys the source on the connection's executor when the body has
// ended, has failed, or the client has gone away; a pending next() is cancelled
// first (terminal cancellation of the coroutine that awaits it).
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;

  // The next chunk of the body (an empty chunk is skipped), std::nullopt once the
  // body has ended, or the reason it failed midway. A failure cuts the reply off
  // without a proper end, so the client sees an incomplete body.
  virtual asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() = 0;

  // What next() would give without waiting, as far as the source can tell.
  enum class Readiness : std::uint8_t {
    Unknown,  // it may have to wait
    Ready,    // a chunk, the end or the failure is at hand
    Ended,    // the body has ended: next() would give the end
  };
  // An HTTP/1.1 connection writes what is at hand before it starts watching
  // for the client's departure, and sends the end of the body with the chunk
  // before it instead of asking next() for it.
  [[nodiscard]] virtual Readiness readiness() const noexcept { return Readiness::Unknown; }
};

using Body = std::variant<std::string, std::unique_ptr<ChunkSource>>;

struct Response {
  std::uint16_t status = 200;
  // Sent in this order. The server owns the framing and the connection:
  // "content-length", "transfer-encoding" and "connection" set here are
  // replaced by its own.
  Headers headers{};
  // Bytes are sent with a "content-length"; a chunk source with none (chunked
  // transfer coding on HTTP/1.1, DATA frames on HTTP/2).
  Body body{};
};

// Handles one request. Handlers run concurrently, several on one HTTP/2
// connection; a handler that throws gets an empty 500 reply.
using Handler = std::function<asio::awaitable<Response>(Request)>;

// Whether the handler reads the body of a request, told from its head (method,
// path, query and headers; the body is not set yet). The body of any other
// request is never buffered: the handler gets it as empty at once, and the
// server discards whatever of it arrives. Called on the connection's executor.
using BodyFilter = std::function<bool(const Request& head)>;

}  // namespace quellmar::http
