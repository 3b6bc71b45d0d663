#include "platform/http/server/detail/http2_body_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "platform/http/server/curl_client.hpp"
#include "platform/http/server/h2_client.hpp"
#include "platform/http/server/server_fixture.hpp"

namespace quellmar::http::testing {
namespace {

using detail::Http2BodyBudget;
using Turn = Http2BodyBudget::Turn;

// A stream as the budget sees it.
struct FakeStream {
  Http2BodyBudget::Share share;
};

// A connection's budget of 8 KiB for up to 8 streams: windows of 512 bytes,
// and 4 KiB to share out beyond them.
constexpr ServerLimits SMALL{.max_concurrent_streams = 8, .connection_body_budget = 8192};

class BodyBudgetTest : public ::testing::Test {
 protected:
  // Asks for a share for a body of |need| bytes on stream |id|.
  bool ask(std::int32_t id, std::size_t need) { return budget_.ask(id, streams_[id].share, need); }

  void admit() {
    budget_.admit(
        [this](std::int32_t id) {
          const auto it = streams_.find(id);
          return it == streams_.end() ? nullptr : &it->second;
        },
        [this](FakeStream&, std::size_t bytes) {
          ++claims_;
          return server_.claim(bytes, [this] { ++wakes_; });
        },
        [this](FakeStream& stream) {
          for (const auto& [id, entry] : streams_) {
            if (&entry == &stream) {
              admitted_.push_back(id);
            }
          }
        });
  }

  Http2BodyBudget::Share& share(std::int32_t id) { return streams_[id].share; }

  RequestBudget server_{1 << 20};
  Http2BodyBudget budget_{SMALL};
  std::map<std::int32_t, FakeStream> streams_;
  std::vector<std::int32_t> admitted_;
  int claims_ = 0;
  int wakes_ = 0;
};

TEST_F(BodyBudgetTest, BodiesWithinTheInitialWindowTakeNoShare) {
  EXPECT_EQ(budget_.stream_window(), 512U);
  EXPECT_FALSE(ask(1, 0));
  EXPECT_FALSE(ask(3, 512));
  admit();
  EXPECT_TRUE(admitted_.empty());
  EXPECT_EQ(claims_, 0);
  EXPECT_EQ(share(3).turn, Turn::None);
}

// Shares go out in the order streams asked, while they fit: a small one that
// would fit waits behind a larger one that does not, so the larger one is not
// passed over forever. The first in line gets in whenever no share is held,
// however large its body.
TEST_F(BodyBudgetTest, SharesGoInTurnWhileTheyFit) {
  ASSERT_TRUE(ask(1, 512 + 2'500));
  ASSERT_TRUE(ask(3, 512 + 2'000));
  ASSERT_TRUE(ask(5, 512 + 100));
  admit();
  EXPECT_EQ(admitted_, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(share(1).reserved, 2'500U);
  EXPECT_TRUE(share(1).holds());
  EXPECT_EQ(share(3).turn, Turn::Queued);
  EXPECT_EQ(share(5).turn, Turn::Queued);

  budget_.release(share(1));
  admit();
  EXPECT_EQ(admitted_, (std::vector<std::int32_t>{1, 3, 5}));

  ASSERT_TRUE(ask(7, 512 + 100'000));
  admit();
  EXPECT_EQ(share(7).turn, Turn::Queued);  // 2,100 bytes are held
  budget_.release(share(3));
  budget_.release(share(5));
  admit();
  EXPECT_EQ(admitted_.back(), 7);
  EXPECT_EQ(share(7).reserved, 100'000U);
}

// Streams that went away, or left the line, are passed over.
TEST_F(BodyBudgetTest, StreamsThatLeftTheLineArePassedOver) {
  ASSERT_TRUE(ask(1, 512 + 4'000));
  admit();
  ASSERT_TRUE(ask(3, 512 + 1'000));
  ASSERT_TRUE(ask(5, 512 + 1'000));
  ASSERT_TRUE(ask(7, 512 + 10));
  admit();
  EXPECT_TRUE(budget_.leave_line(share(3)));
  EXPECT_FALSE(budget_.leave_line(share(3)));
  EXPECT_FALSE(budget_.leave_line(share(1)));  // holds its share: not in line
  streams_.erase(5);
  budget_.release(share(1));
  admit();
  EXPECT_EQ(admitted_, (std::vector<std::int32_t>{1, 7}));
}

// The first in line claims its share from the server's budget once, and
// those behind it wait with it; it gets in once the server grants it.
TEST_F(BodyBudgetTest, TheFirstInLineWaitsForTheServersBudget) {
  auto other_connection = server_.claim((1 << 20) - 1'000, [] {});
  ASSERT_TRUE(ask(1, 512 + 2'000));
  ASSERT_TRUE(ask(3, 512 + 10));
  admit();
  admit();
  EXPECT_EQ(claims_, 1);
  EXPECT_EQ(share(1).turn, Turn::Claiming);
  EXPECT_EQ(share(3).turn, Turn::Queued);
  EXPECT_TRUE(admitted_.empty());

  other_connection.reset();
  EXPECT_EQ(wakes_, 1);
  admit();
  EXPECT_EQ(admitted_, (std::vector<std::int32_t>{1, 3}));
  EXPECT_EQ(server_.available(), (1U << 20) - 2'010U);
}

// Once the handler has the body, the stream keeps only what it holds beyond
// its initial window, here and in the server's budget.
TEST_F(BodyBudgetTest, KeepsWhatTheHandlerHolds) {
  ASSERT_TRUE(ask(1, 512 + 3'000));
  admit();
  EXPECT_TRUE(budget_.keep(share(1), 1'000));
  EXPECT_EQ(share(1).reserved, 1'000U);
  EXPECT_EQ(server_.available(), (1U << 20) - 1'000U);
  EXPECT_FALSE(budget_.keep(share(1), 2'000));
  EXPECT_EQ(share(1).reserved, 1'000U);

  // 3,000 of the 4,096 bytes are free again.
  ASSERT_TRUE(ask(3, 512 + 3'000));
  admit();
  EXPECT_EQ(admitted_.back(), 3);
}

// Two of these bodies do not fit the server's budget at once, beyond the
// initial windows of 16 KiB.
constexpr std::size_t BODY = 100 * 1024;
constexpr ServerLimits LIMITS{.body_limit = 128 * 1024,
                              .body_timeout = std::chrono::seconds(30),
                              .request_body_budget = 128 * 1024};

// "/hold" and "/slow" are held by their handlers until their gates open.
struct GatedHandlers {
  Gate hold_gate;
  Gate slow_gate;
  std::promise<void> held;
  std::promise<void> slow_started;
  std::promise<void> other_served;

  Handler handler() {
    return [this](Request request) -> asio::awaitable<Response> {
      if (request.path == "/hold") {
        held.set_value();
        co_await hold_gate.wait();
      } else if (request.path == "/slow") {
        slow_started.set_value();
        co_await slow_gate.wait();
      } else {
        other_served.set_value();
      }
      if (!request.body) {
        co_return text_response(200, "failed: " + request.body.error().reason);
      }
      co_return text_response(200, "complete " + std::to_string(request.body->size()));
    };
  }
};

// A stream first in line for a share, waiting for the server's budget, whose
// body ends within its initial window leaves the line as its request is
// handed on. The stream behind it then claims in its place: once the
// server's budget is free it gets its window, while the first one's handler
// is still at work, instead of waiting for that handler to return.
TEST(Http2BodyBudget, AStreamLeavingTheLineLetsTheNextOneClaim) {
  GatedHandlers handlers;
  RunningServer server(handlers.handler(), LIMITS);
  auto holding = std::async(std::launch::async, [&] {
    return CurlClient(Protocol::Http2, server.port())
        .perform({.method = "POST", .path = "/hold", .body = std::string(BODY, 'a')});
  });
  handlers.held.get_future().wait();

  // Neither body tells its length, so each waits for the largest share.
  auto waiting = std::async(std::launch::async, [&] {
    H2Client client(server.port());
    return client.exchange({{.method = "POST", .path = "/slow", .body = "b"},
                            {.method = "POST", .path = "/", .body = std::string(BODY, 'c')}});
  });
  handlers.slow_started.get_future().wait();
  handlers.hold_gate.open();
  EXPECT_EQ(holding.get().body, "complete " + std::to_string(BODY));

  const bool served_while_slow = handlers.other_served.get_future().wait_for(
                                     std::chrono::seconds(10)) == std::future_status::ready;
  handlers.slow_gate.open();
  const auto replies = waiting.get();
  EXPECT_TRUE(served_while_slow) << "the second body waited for the first handler";
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0].body, "complete 1");
  EXPECT_EQ(replies[1].body, "complete " + std::to_string(BODY));
}

}  // namespace
}  // namespace quellmar::http::testing
