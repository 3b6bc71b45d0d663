// A scriptable HTTP/1.1 server for tests: it listens on 127.0.0.1 on an
// ephemeral port, runs on a thread of its own, answers each request as its
// handler says (status, headers, body, a delay before the head, a body in
// timed chunks, a connection cut midway) and records every request received.
//
//   mock::Server model(mock::Response{.status = 200, .body = R"({"ok":true})"});
//   ... send to model.url("/v1/chat/completions") ...
//   EXPECT_EQ(model.requests().at(0).body, expected_wire_body);
//
// It serves as the local model and the upstream of the tests, in process or
// spawned as quellmar_mock_server (mock_server_main.cpp). A GET of
// "/__mock/requests" is not recorded and answers the recorded requests as JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::mock {

struct Header {
  std::string name{};
  std::string value{};

  friend bool operator==(const Header&, const Header&) = default;
};

struct RecordedRequest {
  std::string method{};
  // As on the request line: "/path?query", or the absolute form
  // "http://host/path" when the request came through as to a proxy.
  std::string target{};
  std::vector<Header> headers{};  // as received, names as the client wrote them
  std::string body{};

  // The value of the first header named |name| (any letter case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Chunk {
  std::string data{};
  std::chrono::milliseconds delay{0};  // waited before this chunk is written
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers{};
  // Sent with a content-length, unless there are chunks.
  std::string body{};
  // When not empty: the body in the chunked transfer coding, one chunk per
  // write, each after its delay.
  std::vector<Chunk> chunks{};
  std::chrono::milliseconds head_delay{0};
  // Each chunk after the first waits for one Server::release_chunk().
  bool hold_chunks = false;
  // The chunks are sent over and over, the body never ending, until the
  // client goes away (counted as abandoned).
  bool endless = false;
  // Close the connection once this many body bytes have been written.
  std::optional<std::size_t> cut_after{};
  // Bytes written instead of a response made of the fields above (after
  // head_delay), for replies that are not well-formed HTTP; the connection
  // is closed after them.
  std::optional<std::string> raw{};
};

// A server's certificate (its chain, leaf first) and private key, in PEM.
struct TlsIdentity {
  std::string certificate_pem{};
  std::string key_pem{};
};

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Speak TLS (HTTP/1.1 over it) with this identity instead of plain HTTP.
  std::optional<TlsIdentity> tls{};
};

// A response of |status| with |body| and |headers|.
[[nodiscard]] Response reply(unsigned status, std::string body = {},
                             std::vector<Header> headers = {});

class Server {
 public:
  // Called on the server's thread for each request, one at a time.
  using Handler = std::function<Response(const RecordedRequest&)>;

  // Listens on 127.0.0.1 port |port| (0: any free port); throws when it cannot.
  explicit Server(Handler handler, std::uint16_t port = 0);
  Server(Handler handler, ServerOptions options);
  // The same response for every request.
  explicit Server(Response response);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the thread; open connections are dropped.
  ~Server();

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by |path|.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // The bytes of fixed-length bodies written so far, over all responses.
  [[nodiscard]] std::size_t body_bytes_written() const;
  // The connections accepted so far.
  [[nodiscard]] std::size_t connections_accepted() const;
  // The TLS handshakes completed so far, and those among them that resumed
  // an earlier session.
  [[nodiscard]] std::size_t handshakes() const;
  [[nodiscard]] std::size_t resumed_handshakes() const;
  // Lets one held chunk (Response::hold_chunks) go.
  void release_chunk();
  // Waits until |count| responses have failed to be written because the
  // client went away; false when |limit| passes first.
  [[nodiscard]] bool wait_for_abandoned(std::size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quellmar::mock
