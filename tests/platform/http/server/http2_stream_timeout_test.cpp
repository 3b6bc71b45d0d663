#include "platform/http/server/detail/http2_stream_timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quellmar::http::detail {
namespace {

// The output limit is the write timeout since nghttp2 last took reply bytes;
// the body's and the request end's are the body timeout.
TEST(StreamTimeout, EachWaitRunsOutAfterItsOwnLimit) {
  using Wait = StreamTimeout::Wait;
  using std::chrono::seconds;
  const ServerLimits limits{.body_timeout = seconds(5), .write_timeout = seconds(7)};
  const auto start = StreamTimeout::Clock::now();
  struct Case {
    Wait wait;
    seconds limit;
  };
  for (const auto& c : {Case{Wait::Body, seconds(5)}, Case{Wait::Output, seconds(7)},
                        Case{Wait::RequestEnd, seconds(5)}}) {
    SCOPED_TRACE(static_cast<int>(c.wait));
    StreamTimeout timeout;
    timeout.start(c.wait, start);
    EXPECT_EQ(timeout.wait(), c.wait);
    EXPECT_EQ(timeout.deadline(limits), start + c.limit);
    timeout.start(c.wait, start + seconds(1));  // starts again from there
    EXPECT_EQ(timeout.deadline(limits), start + seconds(1) + c.limit);
    timeout.stop();
    EXPECT_EQ(timeout.wait(), Wait::None);
  }
}

}  // namespace
}  // namespace quellmar::http::detail
