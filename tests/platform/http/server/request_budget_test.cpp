#include "platform/http/server/request_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/server/curl_client.hpp"
#include "platform/http/server/h2_client.hpp"
#include "platform/http/server/raw_connection.hpp"
#include "platform/http/server/server.hpp"
#include "platform/http/server/server_fixture.hpp"

namespace quellmar::http::testing {
namespace {

// Claims are granted in the order they were made while they fit; one larger
// than the whole takes the whole; leaving the line lets those behind through.
TEST(RequestBudget, GrantsInTurnAndGivesBack) {
  RequestBudget budget(100);
  std::vector<int> woken;
  auto a = budget.claim(60, [] {});
  auto b = budget.claim(60, [&] { woken.push_back(2); });
  auto c = budget.claim(10, [&] { woken.push_back(3); });  // fits, but waits behind b
  EXPECT_TRUE(a.granted());
  EXPECT_FALSE(b.granted());
  EXPECT_FALSE(c.granted());
  EXPECT_EQ(budget.available(), 40U);

  a.shrink_to(50);  // 50 free: b still does not fit
  EXPECT_TRUE(woken.empty());
  a.reset();
  EXPECT_EQ(woken, (std::vector<int>{2, 3}));
  EXPECT_EQ(budget.available(), 30U);

  auto whole = budget.claim(1'000, [&] { woken.push_back(4); });
  EXPECT_EQ(whole.bytes(), 100U);
  b.reset();
  c.reset();
  EXPECT_TRUE(whole.granted());
  EXPECT_EQ(woken.back(), 4);

  // A claim that leaves the line before its grant is never granted.
  auto waiting = budget.claim(1, [&] { woken.push_back(5); });
  waiting.reset();
  whole.reset();
  EXPECT_EQ(woken.back(), 4);
  EXPECT_EQ(budget.available(), 100U);
}

TEST(RequestBudget, AWaitEndsAtItsDeadlineOrAtTheGrant) {
  asio::io_context io;
  RequestBudget budget(10);
  auto held = budget.claim(10, [] {});
  auto late = asio::co_spawn(
      io, budget.claim_by(5, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
      asio::use_future);
  io.run();
  EXPECT_FALSE(late.get().granted());

  io.restart();
  auto granted = asio::co_spawn(
      io, budget.claim_by(5, std::chrono::steady_clock::now() + std::chrono::hours(1)),
      asio::use_future);
  io.poll();  // the claim is in line
  held.reset();
  io.run();
  EXPECT_TRUE(granted.get().granted());
}

// Two of these do not fit the budget of the tests below, even without the
// window that every HTTP/2 stream may fill before it claims a share (that of
// the server's settings, or the protocol's default 65,535 bytes for a client
// that sends before it has them).
constexpr std::size_t BODY = 100 * 1024;
constexpr ServerLimits LIMITS{.body_limit = 128 * 1024,
                              .body_timeout = std::chrono::milliseconds(300),
                              .request_body_budget = 128 * 1024};

// Requests to "/hold" are held by their handler until open() is called;
// |held| is set once one is.
struct HoldingHandler {
  Gate release;
  std::promise<void> held;
  std::atomic<bool> opened{false};
  // Another request's handler ran while one was held.
  std::atomic<bool> served_while_held{false};
  // The paths of the requests whose handler got a failed body.
  std::mutex failures_mutex;
  std::vector<std::string> failures;

  void open() {
    opened = true;
    release.open();
  }

  Handler handler() {
    return [this](Request request) -> asio::awaitable<Response> {
      if (request.path == "/hold") {
        held.set_value();
        co_await release.wait();
      } else if (!opened) {
        served_while_held = true;
      }
      if (!request.body) {
        {
          const std::scoped_lock lock(failures_mutex);
          failures.push_back(request.path);
        }
        co_return text_response(200, "failed: " + request.body.error().reason);
      }
      co_return text_response(200, "complete " + std::to_string(request.body->size()));
    };
  }
};

// The budget fits one body: while a handler holds one, a body on another
// connection is not taken in and runs out of its time; once the first is
// done, the next gets through.
TEST(RequestBudget, ABodyWaitsWhileAnotherHoldsTheBudgetWithinTheBodyTimeout) {
  for (const Protocol protocol : {Protocol::Http1, Protocol::Http2}) {
    SCOPED_TRACE(to_string(protocol));
    HoldingHandler holding;
    RunningServer server(holding.handler(), LIMITS);
    const CurlRequest body{.method = "POST", .body = std::string(BODY, 'a')};
    auto first = std::async(std::launch::async, [&] {
      CurlRequest hold = body;
      hold.path = "/hold";
      return CurlClient(protocol, server.port()).perform(hold);
    });
    holding.held.get_future().wait();

    const CurlReply waited = CurlClient(protocol, server.port()).perform(body);
    EXPECT_EQ(waited.body, "failed: timed out reading the request body");

    holding.open();
    EXPECT_EQ(first.get().body, "complete " + std::to_string(BODY));
    EXPECT_EQ(CurlClient(protocol, server.port()).perform(body).body,
              "complete " + std::to_string(BODY));
  }
}

// A client that waits for "100 Continue" is not told to send a body the
// budget has no room for.
TEST(RequestBudget, NoContinueForABodyThatMustWait) {
  HoldingHandler holding;
  RunningServer server(holding.handler(), LIMITS);
  auto first = std::async(std::launch::async, [&] {
    return CurlClient(Protocol::Http1, server.port())
        .perform({.method = "POST", .path = "/hold", .body = std::string(BODY, 'a')});
  });
  holding.held.get_future().wait();

  RawConnection waiting(server.port());
  waiting.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(BODY) + "\r\n\r\n");
  const std::string reply = waiting.read_response();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("failed: timed out reading the request body")) << reply;

  holding.open();
  EXPECT_EQ(first.get().body, "complete " + std::to_string(BODY));
}

// A client that leaves while its body waits for the budget leaves the line at
// once, whether it waited for "100 Continue" or sent part of its body (which
// stays unread), closed or half-closed: the body behind it in line is read while
// the held one is still held, and no handler runs for the one that left.
TEST(RequestBudget, AClientThatLeavesWhileItsBodyWaitsLeavesTheLineAtOnce) {
  struct Case {
    std::string name;
    bool sends_body;
    bool half_closes;
  };
  const std::vector<Case> cases = {
      {"waits for 100 Continue, closes", false, false},
      {"sends part of its body, closes", true, false},
      {"sends part of its body, half-closes", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingHandler holding;
    ServerLimits limits = LIMITS;
    // A departure seen only at the end of this lets the request that left
    // reach its handler with a failed body.
    limits.body_timeout = std::chrono::seconds(5);
    RunningServer server(holding.handler(), limits);
    auto first = std::async(std::launch::async, [&] {
      return CurlClient(Protocol::Http1, server.port())
          .perform({.method = "POST", .path = "/hold", .body = std::string(BODY, 'a')});
    });
    holding.held.get_future().wait();

    RawConnection leaving(server.port());
    const std::string head =
        "POST /left HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(BODY) + "\r\n";
    leaving.send(c.sends_body ? head + "\r\n" + std::string(16 * 1024, 'b')
                              : head + "Expect: 100-continue\r\n\r\n");
    if (c.half_closes) {
      leaving.shut_down_sending();
      EXPECT_EQ(leaving.read_until_closed(), "");
      EXPECT_TRUE(leaving.closed_by_server());
    } else {
      leaving.close();
    }

    // Fits beside the held body, but waits in line behind the one that left
    // until it has left.
    const CurlReply behind = CurlClient(Protocol::Http1, server.port())
                                 .perform({.method = "POST", .body = std::string(1024, 'c')});
    EXPECT_EQ(behind.body, "complete 1024");
    EXPECT_FALSE(holding.opened);
    holding.open();
    EXPECT_EQ(first.get().body, "complete " + std::to_string(BODY));
    const std::scoped_lock lock(holding.failures_mutex);
    EXPECT_TRUE(holding.failures.empty()) << holding.failures.front();
  }
}

// On HTTP/2 a body waiting for the budget gets no window: the client blocks
// after its initial window, and once the held request is done its body is
// read whole.
TEST(RequestBudget, AnHttp2BodyGetsItsWindowOnceTheHeldOneIsDone) {
  HoldingHandler holding;
  ServerLimits limits = LIMITS;
  limits.body_timeout = std::chrono::seconds(30);
  RunningServer server(holding.handler(), limits);
  auto first = std::async(std::launch::async, [&] {
    return CurlClient(Protocol::Http2, server.port())
        .perform({.method = "POST", .path = "/hold", .body = std::string(BODY, 'a')});
  });
  holding.held.get_future().wait();

  H2Client client(server.port());
  bool released = false;
  const auto replies = client.exchange({{.method = "POST", .body = std::string(BODY, 'b')}}, [&] {
    if (!released) {
      released = true;
      holding.open();
    }
  });
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].body, "complete " + std::to_string(BODY));
  EXPECT_EQ(first.get().body, "complete " + std::to_string(BODY));
  EXPECT_FALSE(holding.served_while_held);
}

}  // namespace
}  // namespace quellmar::http::testing
