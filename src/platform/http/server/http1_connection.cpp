// HTTP/1.1 connections on Boost.Beast: requests are read one after another
// (pipelined requests wait in the read buffer, so their replies go out in
// order), each handed to the handler once its body has been read up to the body
// limit, and the reply written with a content length or chunked as it comes.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/server/detail/ascii.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/exchange.hpp"

namespace quellmar::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a connection that closes with part of a request unread goes on
// reading (and discarding) it, so that the client gets to read the reply
// instead of a reset.
constexpr auto LINGER_TIMEOUT = std::chrono::seconds(2);

constexpr std::string_view CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\n\r\n";

// What becomes of the connection once a reply has been written.
enum class After : std::uint8_t {
  KeepAlive,  // read the next request
  Close,      // the reply is complete and ends the connection
  Abort,      // the reply is cut off or the client is gone
};

// How the relay of a streamed body ended.
enum class RelayEnd : std::uint8_t {
  Complete,    // the source ended and the body was ended properly
  Cut,         // the source failed: the body stays without its end
  ClientGone,  // a write failed or the client closed the connection
};

struct IncomingRequest {
  Request request;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  // Part of the request is still unread, so the connection cannot be reused.
  bool unread = false;
};

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

template <typename Message>
void copy_headers(const Headers& headers, Message& message) {
  for (const auto& [name, value] : headers) {
    if (!is_framing_header(name)) {
      message.insert(name, value);
    }
  }
}

class Http1Connection {
 public:
  Http1Connection(tcp::socket socket, std::string_view received,
                  std::shared_ptr<const ConnectionContext> context)
      : stream_(std::move(socket)), context_(std::move(context)) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(received.size()), asio::buffer(received)));
  }

  asio::awaitable<void> run() {
    After after = After::Close;
    bool unread = false;
    for (;;) {
      auto incoming = co_await read_request();
      if (!incoming) {
        co_return;
      }
      unread = incoming->unread;
      auto response = co_await invoke_handler(context_->handler, std::move(incoming->request));
      after = co_await write_response(std::move(response), *incoming);
      if (after != After::KeepAlive) {
        break;
      }
    }
    if (after == After::Close) {
      co_await close_gracefully(unread);
    }
  }

 private:
  const ServerLimits& limits() const { return context_->limits; }

  // The next request, or nothing when the connection has ended (the client
  // closed it, broke it, stalled, or sent a head that was refused).
  asio::awaitable<std::optional<IncomingRequest>> read_request() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits().header_limit));
    // The body limit is applied once the head is in (read_body): a content
    // length above it must not hide the header fields that follow it.
    parser.body_limit(boost::none);

    stream_.expires_after(limits().idle_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, use_tuple);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse_head(bhttp::status::request_header_fields_too_large);
      } else if (is_parse_error(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        co_await refuse_head(bhttp::status::bad_request);
      }
      co_return std::nullopt;
    }

    const auto& head = parser.get();
    IncomingRequest incoming;
    incoming.version = head.version();
    incoming.keep_alive = head.keep_alive();
    incoming.head = head.method() == bhttp::verb::head;
    auto [path, query] = split_target(head.target());
    incoming.request.method = std::string(head.method_string());
    incoming.request.path = std::move(path);
    incoming.request.query = std::move(query);
    for (const auto& field : head) {
      incoming.request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }

    auto body = co_await read_body(parser, incoming);
    if (!body) {
      co_return std::nullopt;
    }
    incoming.request.body = std::move(*body);
    co_return incoming;
  }

  // The body, or why it was not read whole; nothing when the connection broke
  // and no reply can reach the client.
  asio::awaitable<std::optional<std::expected<std::string, BodyError>>> read_body(
      bhttp::request_parser<bhttp::string_body>& parser, IncomingRequest& incoming) {
    if (parser.is_done()) {
      co_return std::string();
    }
    const auto limit = limits().body_limit;
    if (const auto length = parser.content_length(); length && *length > limit) {
      // Not read at all: a client waiting for "100 Continue" never sends it.
      incoming.unread = true;
      co_return std::unexpected(BodyError::too_long());
    }
    if (incoming.version >= 11 && expects_continue(parser.get())) {
      stream_.expires_after(limits().write_timeout);
      auto [ec, n] =
          co_await asio::async_write(stream_, asio::buffer(CONTINUE_RESPONSE), use_tuple);
      if (ec) {
        co_return std::nullopt;
      }
    }

    parser.body_limit(limit);
    stream_.expires_after(limits().body_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, use_tuple);
    if (!ec) {
      co_return std::move(parser.get().body());
    }
    incoming.unread = true;
    if (ec == bhttp::error::body_limit) {
      co_return std::unexpected(BodyError::too_long());
    }
    if (ec == beast::error::timeout) {
      co_return std::unexpected(
          BodyError{BodyError::Kind::Failed, "timed out reading the request body"});
    }
    if (is_parse_error(ec) && ec != bhttp::error::partial_message) {
      co_return std::unexpected(BodyError{BodyError::Kind::Failed, ec.message()});
    }
    co_return std::nullopt;
  }

  static bool expects_continue(const bhttp::request_header<>& head) {
    const auto expect = head[bhttp::field::expect];
    return equals_ignoring_ascii_case({expect.data(), expect.size()}, "100-continue");
  }

  // Answers a request head that cannot be served and lets the caller close.
  asio::awaitable<void> refuse_head(bhttp::status status) {
    bhttp::response<bhttp::empty_body> response{status, 11};
    response.keep_alive(false);
    response.content_length(0);
    stream_.expires_after(limits().write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, response, use_tuple);
    if (!ec) {
      co_await close_gracefully(true);
    }
  }

  asio::awaitable<After> write_response(Response response, const IncomingRequest& incoming) {
    const bool keep_alive = incoming.keep_alive && !incoming.unread;
    const bool has_content = status_has_content(response.status) && !incoming.head;

    if (auto* bytes = std::get_if<std::string>(&response.body)) {
      bhttp::response<bhttp::string_body> message{bhttp::int_to_status(0), incoming.version};
      message.result(response.status);
      copy_headers(response.headers, message);
      message.keep_alive(keep_alive);
      if (status_has_content(response.status)) {
        message.content_length(bytes->size());
      }
      if (has_content) {
        message.body() = std::move(*bytes);
      }
      stream_.expires_after(limits().write_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream_, message, use_tuple);
      if (ec) {
        co_return After::Abort;
      }
      co_return keep_alive ? After::KeepAlive : After::Close;
    }

    auto source = std::move(std::get<std::unique_ptr<ChunkSource>>(response.body));
    // HTTP/1.0 has no chunked coding: closing the connection ends the body.
    const bool chunked = incoming.version >= 11;
    bhttp::response<bhttp::empty_body> message{bhttp::int_to_status(0), incoming.version};
    message.result(response.status);
    copy_headers(response.headers, message);
    message.keep_alive(keep_alive && (chunked || !has_content));
    if (has_content && chunked) {
      message.chunked(true);
    }
    const bool reusable = message.keep_alive();

    bhttp::response_serializer<bhttp::empty_body> serializer(message);
    stream_.expires_after(limits().write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer, use_tuple);
    if (ec) {
      co_return After::Abort;
    }
    if (!has_content) {
      co_return reusable ? After::KeepAlive : After::Close;
    }

    using namespace asio::experimental::awaitable_operators;
    auto end = co_await (relay(*source, chunked) || watch_for_departure());
    source.reset();
    if (end.index() == 1 || std::get<0>(end) != RelayEnd::Complete) {
      co_return After::Abort;
    }
    co_return reusable ? After::KeepAlive : After::Close;
  }

  // Writes the source's chunks as they come, pulling the next one only once the
  // previous one has been written.
  asio::awaitable<RelayEnd> relay(ChunkSource& source, bool chunked) {
    try {
      for (;;) {
        auto chunk = co_await pull_chunk(source);
        if (!chunk) {
          co_return RelayEnd::Cut;
        }
        stream_.expires_after(limits().write_timeout);
        if (!*chunk) {
          if (chunked) {
            auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), use_tuple);
            if (ec) {
              co_return RelayEnd::ClientGone;
            }
          }
          co_return RelayEnd::Complete;
        }
        const std::string& bytes = **chunk;
        if (bytes.empty()) {
          continue;  // an empty chunk would end a chunked body
        }
        auto [ec, n] = chunked
                           ? co_await asio::async_write(
                                 stream_, bhttp::make_chunk(asio::buffer(bytes)), use_tuple)
                           : co_await asio::async_write(stream_, asio::buffer(bytes), use_tuple);
        if (ec) {
          co_return RelayEnd::ClientGone;
        }
      }
    } catch (...) {
      // Cancelled because the client went away.
    }
    co_return RelayEnd::ClientGone;
  }

  // Completes when the client closes or breaks the connection while a body is
  // being relayed, so that a source waiting for its next chunk is cancelled
  // (and the transfer behind it stopped) without waiting for the next write to
  // fail. A client that sends its next request meanwhile is not watched further.
  asio::awaitable<void> watch_for_departure() {
    try {
      auto& socket = stream_.socket();
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) {
        co_return;
      }
      std::array<char, 1> next{};
      boost::system::error_code peek_ec;
      if (socket.receive(asio::buffer(next), tcp::socket::message_peek, peek_ec) > 0 && !peek_ec) {
        asio::steady_timer relay_end(socket.get_executor(), asio::steady_timer::time_point::max());
        co_await relay_end.async_wait(use_tuple);
      }
    } catch (...) {
      // Cancelled: the relay ended first.
    }
  }

  // Sends FIN; when part of a request is still unread, reads and drops it for a
  // while, as closing a socket with unread input resets the connection and may
  // destroy the reply before the client has read it.
  asio::awaitable<void> close_gracefully(bool unread) {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!unread) {
      co_return;
    }
    stream_.expires_after(LINGER_TIMEOUT);
    std::array<char, 16384> discarded{};
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(discarded), use_tuple);
      if (ec) {
        co_return;
      }
    }
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ConnectionContext> context_;
};

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::string received,
                                  std::shared_ptr<const ConnectionContext> context) {
  Http1Connection connection(std::move(socket), received, std::move(context));
  co_await connection.run();
}

}  // namespace quellmar::http::detail
