/*
 * Builds the requests that the load and fault tests send, and runs them as coroutines over a Beast
 * TCP stream with a fresh IO_LIMIT deadline before each step. connect and exchange share one
 * Connection, so bytes left in its flat buffer after one reply are read as the start of the next
 * reply on the same keep-alive socket. fetch wraps both in an io_context of its own and blocks
 * until they end. requests_processed and count_events pull figures out of reply bodies by plain
 * text search.
 */
#include "load/client.hpp"

#include <charconv>
#include <future>
#include <utility>

namespace quellmar::load {

using tcp = net::ip::tcp;

Request get(std::string_view path) {
  Request request{http::verb::get, path, 11};
  request.set(http::field::host, "127.0.0.1");
  return request;
}

Request chat(std::string_view model, std::string_view text, bool stream) {
  Request request{http::verb::post, "/v1/chat/completions", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  // The JSON is joined by hand with no escaping, so |model| and |text| must not hold a quote or a
  // backslash; chat("ok", "hi") gives {"model":"ok","messages":[{"role":"user","content":"hi"}]},
  // and with |stream| it gives ,"stream":true before the last brace.
  request.body() = std::string(R"({"model":")") + std::string(model) +
                   R"(","messages":[{"role":"user","content":")" + std::string(text) + R"("}])" +
                   (stream ? R"(,"stream":true})" : "}");
  request.prepare_payload();
  return request;
}

net::awaitable<bool> connect(Connection& connection, std::uint16_t port) {
  // The deadline is set again before each step, so a peer that refuses or stays silent ends the
  // coroutine within IO_LIMIT instead of hanging it.
  connection.stream.expires_after(IO_LIMIT);
  auto [ec] = co_await connection.stream.async_connect(
      tcp::endpoint{net::ip::address_v4::loopback(), port}, net::as_tuple(net::use_awaitable));
  co_return !ec;
}

net::awaitable<Reply> exchange(Connection& connection, Request request) {
  connection.stream.expires_after(IO_LIMIT);
  auto [write_error, written] =
      co_await http::async_write(connection.stream, request, net::as_tuple(net::use_awaitable));
  if (write_error) {
    co_return Reply{};
  }
  http::response_parser<http::string_body> parser;
  // A reply body larger than 16 MiB fails the read and gives status 0.
  parser.body_limit(16 * 1024 * 1024);
  connection.stream.expires_after(IO_LIMIT);
  auto [read_error, read] = co_await http::async_read(connection.stream, connection.buffer, parser,
                                                      net::as_tuple(net::use_awaitable));
  if (read_error) {
    co_return Reply{};
  }
  co_return Reply{parser.get().result_int(), std::move(parser.get().body())};
}

Reply fetch(std::uint16_t port, Request request) {
  net::io_context io;
  auto reply = net::co_spawn(
      io,
      [&]() -> net::awaitable<Reply> {
        Connection connection(co_await net::this_coro::executor);
        if (!co_await connect(connection, port)) {
          co_return Reply{};
        }
        co_return co_await exchange(connection, std::move(request));
      },
      net::use_future);
  // run returns once the coroutine and all its operations have finished, so the future is ready by
  // then, and get rethrows anything the coroutine threw.
  io.run();
  return reply.get();
}

std::optional<std::uint64_t> requests_processed(std::uint16_t port) {
  auto reply = fetch(port, get("/stats"));
  constexpr std::string_view key = R"("requests_processed":)";
  auto at = reply.body.find(key);
  if (reply.status != 200 || at == std::string::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* first = reply.body.data() + at + key.size();
  // The number is parsed right after the key, so a body of {"requests_processed":42,...} gives 42,
  // and anything other than digits at that place gives nullopt.
  auto [end, ec] = std::from_chars(first, reply.body.data() + reply.body.size(), value);
  if (ec != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

std::size_t count_events(std::string_view body) {
  std::size_t events = 0;
  for (auto at = body.find("data:"); at != std::string_view::npos;
       at = body.find("data:", at + 1)) {
    // A "data:" counts only at the start of the body or right after a newline, so "data:" inside a
    // payload is not counted; "data: a\n\ndata: [DONE]\n\n" gives 2.
    if (at == 0 || body[at - 1] == '\n') {
      ++events;
    }
  }
  return events;
}

}  // namespace quellmar::load
