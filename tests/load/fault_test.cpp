// An upstream that resets, stalls past the time limit or speaks no HTTP: the
// client gets the proxy's error reply (or, once a stream has begun, a cut-off
// stream), and the proxy holds nothing of the failed exchange afterwards.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "load/fixture.hpp"

namespace quellmar::load {
namespace {

class UpstreamFaultTest : public LoadTest {
 protected:
  // The stalling upstream must outlast the limit without slowing the suite.
  void SetUp() override { start(1); }
};

// What a client reads of a reply that may end without its proper end.
struct Outcome {
  unsigned status = 0;
  std::string body;
  bool complete = false;
};

Outcome send(std::uint16_t port, Request request) {
  net::io_context io;
  auto outcome = net::co_spawn(
      io,
      [&]() -> net::awaitable<Outcome> {
        Outcome outcome;
        Connection connection(co_await net::this_coro::executor);
        if (!co_await connect(connection, port)) {
          co_return outcome;
        }
        connection.stream.expires_after(IO_LIMIT);
        auto [write_error, written] = co_await http::async_write(connection.stream, request,
                                                                 net::as_tuple(net::use_awaitable));
        http::response_parser<http::string_body> parser;
        auto [head_error, head] = co_await http::async_read_header(
            connection.stream, connection.buffer, parser, net::as_tuple(net::use_awaitable));
        if (write_error || head_error) {
          co_return outcome;
        }
        outcome.status = parser.get().result_int();
        auto [body_error, read] = co_await http::async_read(
            connection.stream, connection.buffer, parser, net::as_tuple(net::use_awaitable));
        outcome.body = parser.get().body();
        outcome.complete = !body_error && parser.is_done();
        co_return outcome;
      },
      net::use_future);
  io.run();
  return outcome.get();
}

TEST_F(UpstreamFaultTest, FailedExchangesAreReportedAndLeaveNothingBehind) {
  constexpr std::string_view CALL_FAILED = "Upstream error: Failed to call upstream: ";
  constexpr std::string_view READ_FAILED = "Upstream error: Failed to read upstream response: ";
  struct Case {
    std::string_view model;
    bool stream;
    unsigned status;
    // The start of the error message, or empty for a stream that is cut off.
    std::string_view message;
  };
  constexpr Case CASES[] = {
      {"reset", false, 502, CALL_FAILED},          {"reset", true, 502, CALL_FAILED},
      {"reset-mid-body", false, 502, READ_FAILED}, {"reset-mid-body", true, 200, ""},
      {"stall", false, 502, CALL_FAILED},          {"stall", true, 502, CALL_FAILED},
      {"malformed", false, 502, CALL_FAILED},      {"malformed", true, 502, CALL_FAILED},
  };
  for (const auto& test : CASES) {
    SCOPED_TRACE(std::string(test.model) + (test.stream ? ", streamed" : ", forwarded"));
    // FORWARDED_TEXT is routed upstream; a stream goes there without the pipeline.
    auto outcome = send(port(), chat(test.model, FORWARDED_TEXT, test.stream));
    ++accepted_;
    EXPECT_EQ(outcome.status, test.status);
    if (test.message.empty()) {
      EXPECT_FALSE(outcome.complete) << "a broken stream must not end as if whole";
      EXPECT_EQ(count_events(outcome.body), 1u) << outcome.body;
    } else {
      EXPECT_TRUE(outcome.complete);
      EXPECT_NE(outcome.body.find(R"("code":"UPSTREAM_ERROR")"), std::string::npos) << outcome.body;
      EXPECT_NE(outcome.body.find(R"("message":")" + std::string(test.message)), std::string::npos)
          << outcome.body;
    }
    expect_recovered();
  }
}

}  // namespace
}  // namespace quellmar::load
