// The load benchmark's mock servers: an upstream inference API and a local
// classification model, both answering at once over HTTP/1.1 keep-alive on
// 127.0.0.1. They are built for speed so that the benchmark measures the proxy
// in front of them, not them.
//
//   quellmar_bench_mock upstream [--threads N] [--port P]
//   quellmar_bench_mock model    [--threads N] [--port P]
//   quellmar_bench_mock free-port
//   quellmar_bench_mock bodies DIR
//
// Each server prints "listening 127.0.0.1:<port>" on standard output once it
// accepts connections, and runs until it is killed.
//
// The upstream answers every request with a fixed chat completion and an
// "x-request-id", except a body that asks for a stream ("stream":true): that
// gets an event stream of STREAM_EVENTS events, written in one go, or
// STREAM_PACING apart when the request names the model "bench-paced".
//
// The model answers every request with a chat completion whose content is a
// fixed classification: SHELL when the user request holds "list the",
// ARCHITECTURE otherwise. The keyword classifier routes both texts the same
// way, so a run without the model takes the same routes.
//
// "bodies" writes the replies into DIR (completion.json, stream.txt with the
// events unframed, model.json with ARCHITECTURE), for a server that answers
// with fixed files instead.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr int STREAM_EVENTS = 64;
constexpr auto STREAM_PACING = std::chrono::milliseconds(20);
constexpr std::size_t BODY_LIMIT = 8 * 1024 * 1024;
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);

constexpr std::string_view COMPLETION_BODY =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)"
    R"("model":"bench-upstream","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"Benchmark reply."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13}})";

constexpr std::string_view STREAM_EVENT =
    "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\","
    "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok\"}}]}\n\n";
constexpr std::string_view STREAM_DONE = "data: [DONE]\n\n";

std::string hex_text(std::size_t value) {
  char digits[2 * sizeof value];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value, 16);
  return {std::begin(digits), end};
}

std::string_view stream_event(int event) {
  return event + 1 == STREAM_EVENTS ? STREAM_DONE : STREAM_EVENT;
}

// The events as they read once the chunked framing is removed.
std::string stream_text() {
  std::string text;
  for (int event = 0; event < STREAM_EVENTS; ++event) {
    text += stream_event(event);
  }
  return text;
}

// Every event in a chunk of its own, then the last chunk, as Beast frames them.
std::string burst_body() {
  std::string body;
  for (int event = 0; event < STREAM_EVENTS; ++event) {
    auto text = stream_event(event);
    body += hex_text(text.size());
    body += "\r\n";
    body += text;
    body += "\r\n";
  }
  body += "0\r\n\r\n";
  return body;
}

const std::string BURST_BODY = burst_body();

// The classification text sits inside a JSON string, hence the escaped quotes.
std::string model_reply(std::string_view intent) {
  std::string body = R"({"id":"chatcmpl-model","object":"chat.completion","created":1700000000,)"
                     R"("model":"bench-model","choices":[{"index":0,"message":{"role":"assistant",)"
                     R"("content":"{\"intent\":\")";
  body += intent;
  body += R"(\",\"confidence\":0.95,\"reasoning\":\"benchmark model\"}"},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":200,"completion_tokens":20,"total_tokens":220}})";
  return body;
}

const std::string SHELL_REPLY = model_reply("SHELL");
const std::string ARCHITECTURE_REPLY = model_reply("ARCHITECTURE");

enum class Role { upstream, model };

// The request text follows the prompt's "User request:" line; the prompt itself
// must not decide, since its instructions name every category.
std::string_view classification_for(std::string_view body) {
  constexpr std::string_view marker = "User request:";
  auto at = body.rfind(marker);
  auto request = at == std::string_view::npos ? body : body.substr(at);
  return request.find("list the") != std::string_view::npos ? SHELL_REPLY : ARCHITECTURE_REPLY;
}

bool asks_for_stream(std::string_view body) {
  return body.find("\"stream\":true") != std::string_view::npos;
}

bool asks_for_pacing(std::string_view body) {
  return body.find("\"bench-paced\"") != std::string_view::npos;
}

template <typename Body>
void set_common(http::response<Body>& reply, bool keep_alive) {
  reply.set(http::field::server, "quellmar-bench-mock");
  reply.keep_alive(keep_alive);
}

net::awaitable<void> write_stream(beast::tcp_stream& stream, bool paced, bool keep_alive) {
  http::response<http::empty_body> head{http::status::ok, 11};
  set_common(head, keep_alive);
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  co_await http::async_write_header(stream, serializer, net::use_awaitable);

  if (!paced) {
    // One write of the whole body: the burst measures the relay, not our writes.
    co_await net::async_write(stream, net::buffer(BURST_BODY), net::use_awaitable);
    co_return;
  }
  net::steady_timer timer{stream.get_executor()};
  auto next = std::chrono::steady_clock::now();
  for (int event = 0; event < STREAM_EVENTS; ++event) {
    if (event > 0) {
      next += STREAM_PACING;
      timer.expires_at(next);
      co_await timer.async_wait(net::use_awaitable);
    }
    co_await net::async_write(stream, http::make_chunk(net::buffer(stream_event(event))),
                              net::use_awaitable);
  }
  co_await net::async_write(stream, http::make_chunk_last(), net::use_awaitable);
}

net::awaitable<void> write_json(beast::tcp_stream& stream, std::string_view body, bool keep_alive,
                                bool with_request_id) {
  http::response<http::span_body<const char>> reply{http::status::ok, 11};
  set_common(reply, keep_alive);
  reply.set(http::field::content_type, "application/json");
  if (with_request_id) {
    reply.set("x-request-id", "req-bench");
  }
  reply.body() = {body.data(), body.size()};
  reply.prepare_payload();
  co_await http::async_write(stream, reply, net::use_awaitable);
}

net::awaitable<void> serve(tcp::socket socket, Role role) {
  beast::tcp_stream stream{std::move(socket)};
  stream.socket().set_option(tcp::no_delay{true});
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(BODY_LIMIT);
      stream.expires_after(IDLE_TIMEOUT);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
      if (ec) {
        break;  // end of stream, a reset or a bad request: the connection is done
      }
      stream.expires_never();
      const auto& request = parser.get();
      std::string_view body = request.body();
      bool keep_alive = request.keep_alive();
      if (role == Role::model) {
        co_await write_json(stream, classification_for(body), keep_alive, false);
      } else if (asks_for_stream(body)) {
        co_await write_stream(stream, asks_for_pacing(body), keep_alive);
      } else {
        co_await write_json(stream, COMPLETION_BODY, keep_alive, true);
      }
      if (!keep_alive) {
        break;
      }
    }
  } catch (const std::exception&) {
    // A peer that goes away mid-reply ends only its own connection.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, Role role) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted) {
        co_return;
      }
      continue;  // out of descriptors or an aborted handshake: keep accepting
    }
    auto executor = socket.get_executor();
    net::co_spawn(executor, serve(std::move(socket), role), net::detached);
  }
}

std::optional<unsigned> parse_number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

int usage() {
  std::fputs(
      "usage: quellmar_bench_mock upstream|model [--threads N] [--port P]\n"
      "       quellmar_bench_mock free-port\n"
      "       quellmar_bench_mock bodies DIR\n",
      stderr);
  return 2;
}

// Prints a port that was free a moment ago, for a server that cannot bind port 0
// and report what it got.
int print_free_port() {
  net::io_context io;
  tcp::acceptor acceptor{io, {net::ip::address_v4::loopback(), 0}};
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  return 0;
}

bool write_file(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

int write_bodies(const std::string& dir) {
  const bool ok = write_file(dir + "/completion.json", COMPLETION_BODY) &&
                  write_file(dir + "/stream.txt", stream_text()) &&
                  write_file(dir + "/model.json", ARCHITECTURE_REPLY);
  if (!ok) {
    std::fprintf(stderr, "cannot write the bodies into %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    return usage();
  }
  if (args[0] == "free-port") {
    return print_free_port();
  }
  if (args[0] == "bodies") {
    return args.size() == 2 ? write_bodies(std::string(args[1])) : usage();
  }
  Role role;
  if (args[0] == "upstream") {
    role = Role::upstream;
  } else if (args[0] == "model") {
    role = Role::model;
  } else {
    return usage();
  }
  unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 4);
  unsigned port = 0;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      return usage();
    }
    auto value = parse_number(args[i + 1]);
    if (!value) {
      return usage();
    }
    if (args[i] == "--threads" && *value > 0) {
      threads = *value;
    } else if (args[i] == "--port" && *value < 65536) {
      port = *value;
    } else {
      return usage();
    }
  }

  net::io_context io{static_cast<int>(threads)};
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint{net::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  net::co_spawn(io, accept_loop(acceptor, role), net::detached);

  std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io] { io.run(); });
  }
  io.run();
}
