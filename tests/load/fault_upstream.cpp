/*
 * Runs a scripted HTTP/1.1 upstream on a free loopback port, with two threads serving one
 * io_context. accept_loop spawns serve for each connection. serve reads one request and lets
 * answer choose what to do from the body's model field and its "stream":true flag. It then
 * half-closes and waits for the peer to close. The atomic open counter rises on each accept and
 * falls when serve ends, and open_connections and wait_until_idle report it. Answers are written
 * as raw bytes, so broken framing and resets can be sent on purpose.
 */
#include "load/fault_upstream.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quellmar::load {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::string_view COMPLETION =
    R"({"id":"chatcmpl-load","object":"chat.completion","created":1700000000,"model":"ok",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"fine"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
constexpr std::string_view EVENT = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";
// At 50 ms between events this makes 599 gaps, about 30 seconds of stream.
constexpr std::size_t LONG_STREAM_EVENTS = 600;

std::string model_of(std::string_view body) {
  constexpr std::string_view key = R"("model":")";
  auto at = body.find(key);
  if (at == std::string_view::npos) {
    return {};
  }
  auto start = at + key.size();
  // If no closing quote follows, find gives npos and substr takes the rest of the body. A body
  // without the key gives an empty name, which answer handles like any name it does not know: it
  // sends the completion.
  return std::string(body.substr(start, body.find('"', start) - start));
}

std::string chunk(std::string_view data) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string size;
  // Writes the length in lowercase hex for chunked framing; 47 bytes gives 15 → 'f', then 2 → '2',
  // so "2f". Empty data would give an empty size, and every caller here passes data that is not
  // empty.
  for (auto n = data.size(); n > 0; n /= 16) {
    size.insert(size.begin(), digits[n % 16]);
  }
  return size + "\r\n" + std::string(data) + "\r\n";
}

constexpr std::string_view STREAM_HEAD =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
    "transfer-encoding: chunked\r\nconnection: close\r\n\r\n";

// Closing with a zero linger sends a reset instead of an orderly end.
void reset(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(net::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

net::awaitable<void> write(tcp::socket& socket, std::string_view bytes) {
  co_await net::async_write(socket, net::buffer(bytes), net::use_awaitable);
}

net::awaitable<void> stream(tcp::socket& socket, std::size_t events,
                            std::chrono::milliseconds pacing) {
  co_await write(socket, STREAM_HEAD);
  net::steady_timer timer(socket.get_executor());
  for (std::size_t i = 0; i < events; ++i) {
    // There is no wait before the first event, so it follows the head at once.
    if (i > 0) {
      timer.expires_after(pacing);
      co_await timer.async_wait(net::use_awaitable);
    }
    co_await write(socket, chunk(EVENT));
  }
  // The zero-size chunk after the last event ends the chunked body properly, which the cut-off
  // cases leave out.
  co_await write(socket, chunk("data: [DONE]\n\n") + "0\r\n\r\n");
}

// Waits until the peer closes or resets the connection.
net::awaitable<void> hold(tcp::socket& socket) {
  char byte = 0;
  for (;;) {
    // The byte is read and thrown away; only an error or end of file, which means the peer closed
    // or reset, ends the wait.
    auto [ec, n] =
        co_await socket.async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
    if (ec) {
      co_return;
    }
  }
}

net::awaitable<void> answer(tcp::socket& socket, const std::string& model, bool streaming) {
  if (model == "stream-short") {
    co_await stream(socket, SHORT_STREAM_EVENTS, std::chrono::milliseconds(20));
  } else if (model == "stream-long") {
    co_await stream(socket, LONG_STREAM_EVENTS, std::chrono::milliseconds(50));
  } else if (model == "reset") {
    reset(socket);
  } else if (model == "reset-mid-body") {
    if (streaming) {
      // The stream head and one whole event arrive before the reset, which fault_test sees as a
      // 200 holding exactly one event and no proper end.
      co_await write(socket, std::string(STREAM_HEAD) + chunk(EVENT));
    } else {
      // The head promises 1000 bytes but only a few follow, so the proxy's body read fails when
      // the reset arrives.
      co_await write(socket,
                     "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                     "content-length: 1000\r\nconnection: close\r\n\r\n{\"id\":\"cut");
    }
    // Give the proxy the time to take the head before the reset arrives.
    net::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(100));
    co_await timer.async_wait(net::use_awaitable);
    reset(socket);
  } else if (model == "stall") {
    co_await hold(socket);
  } else if (model == "malformed") {
    co_await write(socket, "THIS IS NO HTTP\r\n\r\n");
  } else {
    co_await write(socket,
                   "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                   "x-request-id: req-load\r\nconnection: close\r\ncontent-length: " +
                       std::to_string(COMPLETION.size()) + "\r\n\r\n" + std::string(COMPLETION));
  }
}

}  // namespace

struct FaultUpstream::State {
  // The concurrency hint of 2 matches the two threads that the constructor starts.
  net::io_context io{2};
  tcp::acceptor acceptor{io, {net::ip::address_v4::loopback(), 0}};
  std::atomic<std::size_t> open{0};
  std::vector<std::jthread> threads;

  net::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, net::use_awaitable);
      co_await answer(socket, model_of(request.body()),
                      request.body().find("\"stream\":true") != std::string::npos);
      beast::error_code ignored;
      // Half-closing marks the end of the answer. hold then keeps the connection counted as open
      // until the proxy closes its side too.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      // The proxy closes its end once it has the whole answer.
      co_await hold(socket);
    } catch (const std::exception&) {
      // The proxy went away or the connection was reset: that ends this one.
    }
    beast::error_code ignored;
    socket.close(ignored);
    // This is reached after a normal end and after an exception, so each connection that serve
    // finishes is counted down once.
    --open;
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      // Only cancellation ends the loop; any other accept error is skipped and accepting goes on.
      if (ec == net::error::operation_aborted) {
        co_return;
      }
      if (!ec) {
        // The count rises before serve is spawned, so a poll cannot read zero between the accept
        // and the start of serve.
        ++open;
        net::co_spawn(io, serve(std::move(socket)), net::detached);
      }
    }
  }
};

FaultUpstream::FaultUpstream() : state_(std::make_unique<State>()) {
  // The accept coroutine is queued before the threads start, so io.run has work and does not
  // return at once.
  net::co_spawn(state_->io, state_->accept_loop(), net::detached);
  for (int i = 0; i < 2; ++i) {
    state_->threads.emplace_back([this] { state_->io.run(); });
  }
}

FaultUpstream::~FaultUpstream() {
  // Stopping the context ends run on both threads, and clearing the jthreads joins them before
  // State and its acceptor are destroyed.
  state_->io.stop();
  state_->threads.clear();
}

std::uint16_t FaultUpstream::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::size_t FaultUpstream::open_connections() const {
  return state_->open.load();
}

std::size_t FaultUpstream::wait_until_idle(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 20 ms. The count is read again after the loop, so a result other than zero means
  // the limit ran out.
  while (open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return open_connections();
}

}  // namespace quellmar::load
