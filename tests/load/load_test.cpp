// Many connections and streams at once, slow and pipelining clients: the
// proxy serves them all, and afterwards holds nothing more than before.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "load/fixture.hpp"

namespace quellmar::load {
namespace {

using tcp = net::ip::tcp;

TEST_F(LoadTest, ThousandKeepAliveConnectionsAreHeldAndServedTogether) {
  constexpr std::size_t CONNECTIONS = 1000;
  net::io_context io;
  std::vector<std::unique_ptr<Connection>> connections;
  std::size_t first_answers = 0;
  for (std::size_t i = 0; i < CONNECTIONS; ++i) {
    auto* connection =
        connections.emplace_back(std::make_unique<Connection>(io.get_executor())).get();
    net::co_spawn(
        io,
        [&, connection, port = port()]() -> net::awaitable<void> {
          if (co_await connect(*connection, port) &&
              (co_await exchange(*connection, get("/health"))).status == 200) {
            ++first_answers;
          }
        },
        net::detached);
  }
  io.run();
  ASSERT_EQ(first_answers, CONNECTIONS);
  // Every connection is still open on the proxy's side.
  EXPECT_GE(proxy_->open_descriptors(), baseline_ + CONNECTIONS);
  EXPECT_EQ(requests_processed(port()), accepted_);

  // A second request on each: keep-alive held for all of them at once.
  std::size_t second_answers = 0;
  for (auto& owned : connections) {
    net::co_spawn(
        io,
        [&, connection = owned.get()]() -> net::awaitable<void> {
          if ((co_await exchange(*connection, get("/health"))).status == 200) {
            ++second_answers;
          }
        },
        net::detached);
  }
  io.restart();
  io.run();
  EXPECT_EQ(second_answers, CONNECTIONS);

  connections.clear();
  expect_recovered();
}

// Half of the clients go away after the first event of a stream that would
// run for half a minute; the other half read their short streams to the end.
TEST_F(LoadTest, HalfOfTwoHundredStreamsDisconnectMidStream) {
  constexpr std::size_t STREAMS = 200;
  net::io_context io;
  std::size_t completed = 0;
  std::size_t abandoned = 0;
  for (std::size_t i = 0; i < STREAMS; ++i) {
    bool leaves = i % 2 == 0;
    net::co_spawn(
        io,
        [&, leaves, port = port()]() -> net::awaitable<void> {
          Connection connection(co_await net::this_coro::executor);
          if (!co_await connect(connection, port)) {
            co_return;
          }
          if (!leaves) {
            auto reply = co_await exchange(connection, chat("stream-short", LOCAL_TEXT, true));
            if (reply.status == 200 && count_events(reply.body) == SHORT_STREAM_EVENTS + 1) {
              ++completed;
            }
            co_return;
          }
          auto request = chat("stream-long", LOCAL_TEXT, true);
          connection.stream.expires_after(IO_LIMIT);
          auto [write_error, written] = co_await http::async_write(
              connection.stream, request, net::as_tuple(net::use_awaitable));
          http::response_parser<http::string_body> parser;
          auto [head_error, head] = co_await http::async_read_header(
              connection.stream, connection.buffer, parser, net::as_tuple(net::use_awaitable));
          if (write_error || head_error || parser.get().result_int() != 200) {
            co_return;
          }
          while (count_events(parser.get().body()) == 0 && !parser.is_done()) {
            auto [ec, n] = co_await http::async_read_some(
                connection.stream, connection.buffer, parser, net::as_tuple(net::use_awaitable));
            if (ec) {
              co_return;
            }
          }
          if (!parser.is_done()) {
            ++abandoned;  // the connection closes as the coroutine ends
          }
        },
        net::detached);
  }
  io.run();
  accepted_ += STREAMS;
  EXPECT_EQ(completed, STREAMS / 2);
  EXPECT_EQ(abandoned, STREAMS / 2);
  // The upstream streams of the clients that left end with them, not 30 s on.
  expect_recovered();
}

// Clients that send the start of a request a byte at a time and then fall
// silent hold a connection each, and nothing else.
TEST_F(LoadTest, ClientsSendingHeadersByteByByteThenStoppingBlockNobody) {
  constexpr std::size_t SLOW_CLIENTS = 64;  // more than the proxy has threads
  constexpr std::string_view START = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  net::io_context io;
  std::vector<std::unique_ptr<Connection>> slow;
  std::size_t started = 0;
  for (std::size_t i = 0; i < SLOW_CLIENTS; ++i) {
    auto* connection = slow.emplace_back(std::make_unique<Connection>(io.get_executor())).get();
    net::co_spawn(
        io,
        [&, connection, port = port()]() -> net::awaitable<void> {
          if (!co_await connect(*connection, port)) {
            co_return;
          }
          net::steady_timer pause(co_await net::this_coro::executor);
          for (char byte : START) {
            auto [ec, n] = co_await net::async_write(connection->stream, net::buffer(&byte, 1),
                                                     net::as_tuple(net::use_awaitable));
            if (ec) {
              co_return;
            }
            pause.expires_after(std::chrono::milliseconds(2));
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
          }
          ++started;
        },
        net::detached);
  }
  io.run();
  ASSERT_EQ(started, SLOW_CLIENTS);

  // Everyone else is served while the slow requests hang.
  EXPECT_EQ(fetch(port(), get("/health")).status, 200u);
  auto local = fetch(port(), chat("ok", LOCAL_TEXT));
  ++accepted_;
  EXPECT_EQ(local.status, 200u);
  EXPECT_NE(local.body.find(LOCAL_ANSWER), std::string::npos) << local.body;

  // A slow client that finally ends its headers gets its answer.
  auto finished = net::co_spawn(
      io,
      [&]() -> net::awaitable<unsigned> {
        auto& connection = *slow.front();
        connection.stream.expires_after(IO_LIMIT);
        auto [ec, n] = co_await net::async_write(connection.stream, net::buffer("1\r\n\r\n", 5),
                                                 net::as_tuple(net::use_awaitable));
        http::response<http::string_body> reply;
        auto [read_error, read] = co_await http::async_read(
            connection.stream, connection.buffer, reply, net::as_tuple(net::use_awaitable));
        co_return ec || read_error ? 0u : reply.result_int();
      },
      net::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(finished.get(), 200u);

  slow.clear();
  expect_recovered();
}

TEST_F(LoadTest, PipelinedRequestsAreAnsweredInOrder) {
  struct Step {
    Request request;
    unsigned status;
    std::string body_holds;
  };
  auto options = get("/v1/chat/completions");
  options.method(http::verb::options);
  std::vector<Step> steps;
  steps.push_back({get("/health"), 200, R"("status":"healthy")"});
  steps.push_back({chat("ok", LOCAL_TEXT), 200, std::string(LOCAL_ANSWER)});
  steps.push_back(
      {get("/stats"), 200, R"("requests_processed":)" + std::to_string(accepted_ + 1) + ","});
  steps.push_back({options, 200, ""});
  steps.push_back({get("/nowhere"), 404, ""});
  steps.push_back({chat("ok", FORWARDED_TEXT), 200, "chatcmpl-load"});
  steps.push_back(
      {get("/stats"), 200, R"("requests_processed":)" + std::to_string(accepted_ + 2) + ","});
  accepted_ += 2;

  // All requests leave in one write, before any answer is read.
  std::string wire;
  for (auto& step : steps) {
    std::ostringstream text;
    text << step.request;
    wire += text.str();
  }
  net::io_context io;
  auto replies = net::co_spawn(
      io,
      [&, port = port()]() -> net::awaitable<std::vector<Reply>> {
        std::vector<Reply> replies;
        Connection connection(co_await net::this_coro::executor);
        if (!co_await connect(connection, port)) {
          co_return replies;
        }
        auto [ec, n] = co_await net::async_write(connection.stream, net::buffer(wire),
                                                 net::as_tuple(net::use_awaitable));
        for (std::size_t i = 0; !ec && i < steps.size(); ++i) {
          http::response<http::string_body> reply;
          connection.stream.expires_after(IO_LIMIT);
          auto [read_error, read] = co_await http::async_read(
              connection.stream, connection.buffer, reply, net::as_tuple(net::use_awaitable));
          if (read_error) {
            break;
          }
          replies.push_back({reply.result_int(), reply.body()});
        }
        co_return replies;
      },
      net::use_future);
  io.run();
  auto answers = replies.get();
  ASSERT_EQ(answers.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].request.target());
    EXPECT_EQ(answers[i].status, steps[i].status);
    EXPECT_NE(answers[i].body.find(steps[i].body_holds), std::string::npos) << answers[i].body;
  }
  expect_recovered();
}

}  // namespace
}  // namespace quellmar::load
