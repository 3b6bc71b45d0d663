// A hostile upstream (or local model) for the benchmark's memory cases: it
// answers with bodies far larger than any real reply, or with bodies that never
// end, or only after a delay. What it does is chosen by the request's path,
// whose first segments the proxy's upstream URL or model endpoint carries:
//
//   /completion/DELAY_MS/...     a small chat completion, DELAY_MS after the
//                                request has been read whole
//   /length/SIZE/STATUS/...      STATUS with a Content-Length body of SIZE bytes
//   /chunked/SIZE/STATUS/...     STATUS with a chunked body of SIZE bytes
//
// SIZE is a number of bytes or "endless": a chunked body that never ends, or a
// Content-Length of 2^50 bytes that are never all sent. The body is the start
// of a JSON error object whose message never closes, so that nothing can make
// sense of it before its end.
//
//   quellmar_bench_hostile [--port P]
//
// Prints "listening 127.0.0.1:<port>" once it accepts connections, then one
// line per reply: "sent PATH BYTES SECONDS", the body bytes the peer took
// before it closed (or all of them) and how long that took. Every reply closes
// its connection. Runs until it is killed.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::size_t REQUEST_LIMIT = 64 * 1024 * 1024;
constexpr std::uint64_t ENDLESS = std::uint64_t{1} << 50;
constexpr std::size_t PIECE = 1024 * 1024;

constexpr std::string_view COMPLETION =
    R"({"id":"chatcmpl-hostile","object":"chat.completion","created":1700000000,)"
    R"("model":"hostile","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"Late reply."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13}})";

constexpr std::string_view BODY_START = R"({"error":{"message":")";

// The pieces a body is written in: the first starts the JSON object, the
// others go on with its message.
const std::string FIRST_PIECE =
    std::string(BODY_START) + std::string(PIECE - BODY_START.size(), 'x');
const std::string NEXT_PIECE(PIECE, 'x');

struct Reply {
  enum class Kind { completion, length, chunked } kind = Kind::completion;
  std::uint64_t size = 0;  // body bytes, or ENDLESS
  unsigned status = 200;
  std::chrono::milliseconds delay{0};
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::optional<Reply> reply_for(std::string_view target) {
  auto parts = segments(target.substr(0, target.find('?')));
  Reply reply;
  if (parts.size() >= 2 && parts[0] == "completion") {
    auto delay = number(parts[1]);
    if (!delay) {
      return std::nullopt;
    }
    reply.delay = std::chrono::milliseconds(*delay);
    return reply;
  }
  if (parts.size() < 3 || (parts[0] != "length" && parts[0] != "chunked")) {
    return std::nullopt;
  }
  reply.kind = parts[0] == "length" ? Reply::Kind::length : Reply::Kind::chunked;
  auto size = parts[1] == "endless" ? std::optional<std::uint64_t>{ENDLESS} : number(parts[1]);
  auto status = number(parts[2]);
  if (!size || !status || *status < 200 || *status > 599) {
    return std::nullopt;
  }
  reply.size = *size;
  reply.status = static_cast<unsigned>(*status);
  return reply;
}

std::string hex(std::uint64_t value) {
  char digits[16];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value, 16);
  return {std::begin(digits), end};
}

std::string head(const Reply& reply, std::string_view framing) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                     "\r\nserver: quellmar-bench-hostile\r\ncontent-type: application/json\r\n";
  text += framing;
  text += "connection: close\r\n\r\n";
  return text;
}

// Writes the body in pieces of at most PIECE bytes; gives the body bytes the
// peer took before the first failed write.
std::uint64_t write_body(tcp::socket& socket, const Reply& reply) {
  const bool chunked = reply.kind == Reply::Kind::chunked;
  std::uint64_t sent = 0;
  beast::error_code ec;
  while (sent < reply.size) {
    std::string_view piece = sent == 0 ? FIRST_PIECE : NEXT_PIECE;
    if (piece.size() > reply.size - sent) {
      piece = piece.substr(0, static_cast<std::size_t>(reply.size - sent));
    }
    std::string size_line;
    std::vector<net::const_buffer> buffers;
    if (chunked) {
      size_line = hex(piece.size()) + "\r\n";
      buffers.push_back(net::buffer(size_line));
    }
    buffers.push_back(net::buffer(piece));
    if (chunked) {
      buffers.push_back(net::buffer("\r\n", 2));
    }
    net::write(socket, buffers, ec);
    if (ec) {
      return sent;
    }
    sent += piece.size();
  }
  if (chunked) {
    net::write(socket, net::buffer("0\r\n\r\n", 5), ec);
  }
  return sent;
}

void serve(tcp::socket socket) {
  const auto start = std::chrono::steady_clock::now();
  std::string target;
  std::uint64_t sent = 0;
  try {
    socket.set_option(tcp::no_delay{true});
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(REQUEST_LIMIT);
    http::read_header(socket, buffer, parser);
    if (parser.get()[http::field::expect] == "100-continue") {
      net::write(socket, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
    }
    http::read(socket, buffer, parser);
    target = std::string(parser.get().target());
    auto reply = reply_for(target);
    if (!reply) {
      net::write(socket,
                 net::buffer(std::string_view(
                     "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")));
    } else if (reply->kind == Reply::Kind::completion) {
      std::this_thread::sleep_for(reply->delay);
      auto text = head(*reply, "content-length: " + std::to_string(COMPLETION.size()) + "\r\n");
      text += COMPLETION;
      net::write(socket, net::buffer(text));
      sent = COMPLETION.size();
    } else {
      net::write(socket,
                 net::buffer(head(
                     *reply, reply->kind == Reply::Kind::chunked
                                 ? std::string("transfer-encoding: chunked\r\n")
                                 : "content-length: " + std::to_string(reply->size) + "\r\n")));
      sent = write_body(socket, *reply);
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  } catch (const std::exception&) {
    // A peer that goes away ends only its own connection.
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("sent %s %llu %.3f\n", target.empty() ? "-" : target.c_str(),
              static_cast<unsigned long long>(sent), took.count());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  unsigned short port = 0;
  if (args.size() == 2 && args[0] == "--port") {
    auto value = number(args[1]);
    if (!value || *value > 65535) {
      std::fputs("usage: quellmar_bench_hostile [--port P]\n", stderr);
      return 2;
    }
    port = static_cast<unsigned short>(*value);
  } else if (!args.empty()) {
    std::fputs("usage: quellmar_bench_hostile [--port P]\n", stderr);
    return 2;
  }

  net::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint{net::ip::address_v4::loopback(), port};
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  // A thread per connection: the cases hold at most a few dozen at once, and
  // blocking writes are what makes a slow reader hold the mock back.
  for (;;) {
    beast::error_code ec;
    tcp::socket socket{io};
    acceptor.accept(socket, ec);
    if (ec) {
      continue;
    }
    std::thread(serve, std::move(socket)).detach();
  }
}
