// The mock server: a Beast request reader and hand-written responses, so that
// a test can shape every byte that goes back, including broken ones.
#include "support/mock_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quellmar::mock {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;

// Completion handlers return the error code as a tuple element instead of throwing, so each caller
// checks errors itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A GET of exactly this target returns the recorded requests and is not itself recorded. A query
// string makes it miss and go to the handler.
constexpr std::string_view REQUESTS_ROUTE = "/__mock/requests";
constexpr std::uint64_t BODY_LIMIT = 256 * 1024 * 1024;
constexpr std::size_t BODY_SLICE = 64 * 1024;

// ASCII-only case folding. ranges::equal also requires equal lengths.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const Header& h) { return equals_ignoring_case(h.name, name); });
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// [{"method":..,"target":..,"headers":[[name,value],..],"body":..},..]
std::string requests_as_json(const std::vector<RecordedRequest>& requests) {
  std::string out = "[";
  for (const RecordedRequest& request : requests) {
    // A size above 1 means an object has already been written, so the comma goes between objects.
    // No requests give "[]".
    if (out.size() > 1) {
      out += ',';
    }
    out += "{\"method\":";
    append_json_string(out, request.method);
    out += ",\"target\":";
    append_json_string(out, request.target);
    out += ",\"headers\":[";
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
      out += i == 0 ? "[" : ",[";
      append_json_string(out, request.headers[i].name);
      out += ',';
      append_json_string(out, request.headers[i].value);
      out += ']';
    }
    out += "],\"body\":";
    append_json_string(out, request.body);
    out += '}';
  }
  out += ']';
  return out;
}

std::string head_of(const Response& response, bool keep_alive) {
  const auto status = beast::http::int_to_status(response.status);
  // Uses Beast's reason phrase, or "Unknown" for a code Beast has no status for. Scripts accept
  // any code from 100 to 999.
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                 status == beast::http::status::unknown
                                     ? std::string_view("Unknown")
                                     : std::string_view(beast::http::obsolete_reason(status)));
  for (const Header& header : response.headers) {
    head += fmt::format("{}: {}\r\n", header.name, header.value);
  }
  // A chunked response gets a transfer-encoding header unless the response names one itself.
  // Otherwise content-length is the full body size, even when cut_after will send fewer bytes, so
  // a cut leaves the client short of the announced length.
  if (!response.chunks.empty()) {
    if (!has_header(response.headers, "transfer-encoding")) {
      head += "transfer-encoding: chunked\r\n";
    }
  } else if (!has_header(response.headers, "content-length")) {
    head += fmt::format("content-length: {}\r\n", response.body.size());
  }
  // Announces the close that follows when the request did not ask to keep the connection.
  if (!keep_alive) {
    head += "connection: close\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

Response reply(unsigned status, std::string body, std::vector<Header> headers) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// Looks the name up without regard to case and returns the first matching header's value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ignoring_case(h.name, name)) {
      return h.value;
    }
  }
  return std::nullopt;
}

// Everything a server owns. Its io_context runs on one thread. Fields that the test thread also
// reads are atomic or guarded by the mutex.
struct Server::State {
  explicit State(Handler handler) : handler(std::move(handler)) {}

  awaitable<void> accept_loop();
  awaitable<void> serve_plain(tcp::socket socket);
  awaitable<void> serve_tls(tcp::socket socket);
  template <typename Stream>
  awaitable<void> serve(Stream& stream);
  // Writes |response|; false when the connection is to be closed.
  template <typename Stream>
  awaitable<bool> respond(Stream& stream, const Response& response, bool keep_alive);
  template <typename Stream>
  awaitable<bool> write(Stream& stream, std::string_view bytes);
  void record(RecordedRequest request);
  void abandoned();

  // Concurrency hint of one: only the server thread runs this context.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  // release_chunk sends into this buffered channel, so up to 4096 releases made before a held
  // chunk waits are kept.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> releases{context, 4096};
  Handler handler;
  std::uint16_t port = 0;
  // Set only when TLS options are given. It decides serve_tls or serve_plain and the scheme in
  // url().
  std::optional<asio::ssl::context> tls;
  std::atomic<std::size_t> accepted = 0;
  std::atomic<std::size_t> handshakes = 0;
  std::atomic<std::size_t> resumed = 0;

  // Guards requests and abandoned_count. changed is signalled after either of them changes.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  std::size_t abandoned_count = 0;
  // Grows only as slices of content-length bodies are written. Chunked bodies do not add to it.
  std::atomic<std::size_t> body_bytes_written = 0;

  std::thread thread;
};

awaitable<void> Server::State::accept_loop() {
  for (;;) {
    // Errors other than operation_aborted are skipped and accepting continues. operation_aborted
    // ends the loop.
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) {
      if (error == asio::error::operation_aborted) {
        co_return;
      }
      continue;
    }
    ++accepted;
    const auto failed = [](const std::exception_ptr& e) {
      if (e) {
        std::fputs("mock server: a connection failed\n", stderr);
      }
    };
    // Each connection gets its own coroutine on the same context, so connections interleave on the
    // one server thread.
    if (tls) {
      asio::co_spawn(context, serve_tls(std::move(socket)), failed);
    } else {
      asio::co_spawn(context, serve_plain(std::move(socket)), failed);
    }
  }
}

awaitable<void> Server::State::serve_plain(tcp::socket socket) {
  co_await serve(socket);
  boost::system::error_code ignored;
  // Shutdown and close errors are ignored because the peer may already be gone.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

awaitable<void> Server::State::serve_tls(tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  // A failed handshake skips serving and goes straight to closing the socket.
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (!error) {
    ++handshakes;
    // SSL_session_reused returns 1 when the client resumed an earlier session.
    // resumed_handshakes() reports this count.
    if (SSL_session_reused(stream.native_handle()) == 1) {
      ++resumed;
    }
    co_await serve(stream);
  }
  // Closed without a close_notify, as servers often do.
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ignored);
}

template <typename Stream>
awaitable<void> Server::State::serve(Stream& socket) {
  // The buffer lives across requests on the connection, so bytes of a next request read along with
  // this one are kept for the next read.
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request, because a Beast parser reads one message.
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    parser.header_limit(1024 * 1024);
    auto [error, size] = co_await beast::http::async_read(socket, buffer, parser, use_tuple);
    if (error) {
      break;  // end of stream, or a request we cannot read
    }
    const auto& message = parser.get();
    RecordedRequest request{
        .method = std::string(message.method_string()),
        .target = std::string(message.target()),
        .headers = {},
        .body = message.body(),
    };
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    // Beast derives this from the HTTP version and the Connection header.
    const bool keep_alive = message.keep_alive();

    Response response;
    if (request.method == "GET" && request.target == REQUESTS_ROUTE) {
      // The lock is held while serialising, so record() cannot change the vector midway.
      std::lock_guard lock(mutex);
      response.headers.push_back({"content-type", "application/json"});
      response.body = requests_as_json(requests);
    } else {
      // The handler runs on the server thread. The request is recorded before the reply is
      // written, so a client that has its reply finds the request in requests().
      response = handler(request);
      record(std::move(request));
    }
    // The connection serves further requests only while respond returns true.
    if (!co_await respond(socket, response, keep_alive)) {
      break;
    }
  }
}

template <typename Stream>
awaitable<bool> Server::State::respond(Stream& socket, const Response& response, bool keep_alive) {
  // The head delay delays everything, raw bytes included. A timer error just ends the wait.
  if (response.head_delay.count() > 0) {
    asio::steady_timer delay(context, response.head_delay);
    co_await delay.async_wait(use_tuple);
  }
  // Raw bytes go out with no head or framing, and the connection is always closed after them.
  if (response.raw) {
    co_await write(socket, *response.raw);
    co_return false;
  }
  // Without cut_after, SIZE_MAX lets every byte through.
  const std::size_t cut = response.cut_after.value_or(SIZE_MAX);
  const std::string head = head_of(response, keep_alive);

  if (response.chunks.empty()) {
    // The body goes out in slices so that body_bytes_written() follows the
    // client's pace.
    const std::string_view body = std::string_view(response.body).substr(0, cut);
    if (!co_await write(socket, head)) {
      co_return false;
    }
    for (std::size_t at = 0; at < body.size(); at += BODY_SLICE) {
      const std::string_view slice = body.substr(at, BODY_SLICE);
      if (!co_await write(socket, slice)) {
        co_return false;
      }
      body_bytes_written += slice.size();
    }
    // The connection stays open only when the whole body went out and keep-alive was asked. With a
    // 10-byte body and a cut of 7, 7 bytes are written and the connection closes.
    co_return cut >= response.body.size() && keep_alive;
  }

  if (!co_await write(socket, head)) {
    co_return false;
  }
  std::size_t sent = 0;
  for (std::size_t i = 0; i < response.chunks.size(); ++i) {
    const Chunk& chunk = response.chunks[i];
    // When held, each chunk after the first waits for one release from the channel. A receive
    // error just lets the chunk proceed.
    if (i > 0 && response.hold_chunks) {
      co_await releases.async_receive(use_tuple);
    }
    if (chunk.delay.count() > 0) {
      asio::steady_timer delay(context, chunk.delay);
      co_await delay.async_wait(use_tuple);
    }
    if (chunk.data.empty()) {
      // A zero-size chunk would end the body.
      continue;  // an empty chunk would end the body
    }
    const std::size_t room = cut - sent;
    // The size line announces the whole chunk even when a cut shortens it. With a cut of 7 and a
    // 10-byte chunk at sent 0, room is 7, so "a\r\n" and 7 data bytes go out and the connection
    // closes. When room equals the size, the data is whole but its trailing CRLF is missing.
    std::string frame = fmt::format("{:x}\r\n", chunk.data.size());
    frame += std::string_view(chunk.data).substr(0, std::min(room, chunk.data.size()));
    if (room <= chunk.data.size()) {
      co_await write(socket, frame);
      co_return false;  // cut inside or right after this chunk
    }
    frame += "\r\n";
    sent += chunk.data.size();
    if (!co_await write(socket, frame)) {
      co_return false;
    }
    if (response.endless && i + 1 == response.chunks.size()) {
      // The loop's ++i wraps this to 0. An endless response then never reaches the last chunk
      // unless a write fails or a cut closes it.
      i = static_cast<std::size_t>(-1);  // the first chunk again
    }
  }
  // The terminating zero chunk. It is written only after every chunk went out whole.
  co_return co_await write(socket, "0\r\n\r\n") && keep_alive;
}

template <typename Stream>
awaitable<bool> Server::State::write(Stream& socket, std::string_view bytes) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  if (error) {
    // Every failed write counts as abandoned, which is the count that wait_for_abandoned watches.
    abandoned();
    co_return false;
  }
  co_return true;
}

void Server::State::record(RecordedRequest request) {
  {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
  }
  // Notified outside the lock so that woken waiters do not block on it.
  changed.notify_all();
}

void Server::State::abandoned() {
  {
    std::lock_guard lock(mutex);
    ++abandoned_count;
  }
  changed.notify_all();
}

Server::Server(Handler handler, std::uint16_t port)
    : Server(std::move(handler), ServerOptions{.port = port}) {}

// TLS is set up before listening, so the first accepted connection already sees it.
Server::Server(Handler handler, ServerOptions options)
    : state_(std::make_unique<State>(std::move(handler))) {
  State& s = *state_;
  if (options.tls) {
    s.tls.emplace(asio::ssl::context::tls_server);
    // The certificate chain and key are read from PEM text held in the options.
    s.tls->use_certificate_chain(asio::buffer(options.tls->certificate_pem));
    s.tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem);
    // Offers http/1.1 when the client asks for it by ALPN.
    SSL_CTX_set_alpn_select_cb(
        s.tls->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
           unsigned in_length, void*) {
          // A protocol list in wire format with one entry, length prefix 8.
          static constexpr unsigned char HTTP1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* selected = nullptr;
          if (SSL_select_next_proto(&selected, out_length, HTTP1, sizeof HTTP1, in, in_length) !=
              OPENSSL_NPN_NEGOTIATED) {
            // When the client offers no matching protocol, NOACK lets the handshake go on without
            // ALPN instead of failing it.
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }
  // Listens on loopback only. Port 0 lets the system choose a free port, which is read back once
  // the acceptor is bound.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts, so run() has work and does not return at
  // once.
  asio::co_spawn(s.context, s.accept_loop(), [](const std::exception_ptr& e) {
    if (e) {
      std::fputs("mock server: the listener failed\n", stderr);
    }
  });
  // Captures the State by reference. The destructor joins this thread before the unique_ptr frees
  // the State.
  s.thread = std::thread([&s] { s.context.run(); });
}

// Every request gets a copy of this one response.
Server::Server(Response response)
    : Server([response = std::move(response)](const RecordedRequest&) { return response; }) {}

Server::~Server() {
  // stop makes run() return on the server thread, and join waits for it before the State is
  // destroyed.
  state_->context.stop();
  state_->thread.join();
}

std::uint16_t Server::port() const {
  return state_->port;
}

std::string Server::url(std::string_view path) const {
  // The scheme follows whether TLS is on, and the path is appended as given.
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", port(), path);
}

std::size_t Server::connections_accepted() const {
  return state_->accepted.load();
}

std::size_t Server::handshakes() const {
  return state_->handshakes.load();
}

std::size_t Server::resumed_handshakes() const {
  return state_->resumed.load();
}

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t Server::body_bytes_written() const {
  return state_->body_bytes_written.load();
}

void Server::release_chunk() {
  // try_send does not block. It wakes a held response that is waiting, or else queues the release,
  // and drops it once 4096 are queued.
  state_->releases.try_send(boost::system::error_code{});
}

bool Server::wait_for_abandoned(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Abandonments are counted across all connections since the start. Returns false when the count
  // is not reached within the limit.
  return state_->changed.wait_for(lock, limit, [&] { return state_->abandoned_count >= count; });
}

}  // namespace quellmar::mock
