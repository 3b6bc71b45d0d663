#include "platform/http/server/detail/http2_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quellmar::http::detail {
namespace {

using Wait = StreamTimeout::Wait;

// What a stream waits for follows its phase: its body while it comes, the
// end of its request once its reply has gone out before it, nothing of the
// client's while its handler works or once it is over.
TEST(Http2Stream, TheLimitItIsUnderFollowsItsPhase) {
  struct Step {
    StreamPhase phase;
    bool request_ends_first;  // the client ends its side before the move
    Wait expected;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  using enum StreamPhase;
  const std::vector<Case> cases = {
      {"a body read, the reply after it",
       {{ReceivingBody, false, Wait::Body},
        {Handling, true, Wait::None},
        {SendingHead, false, Wait::None},
        {SendingBody, false, Wait::None},
        {Sent, false, Wait::None},
        {Closed, false, Wait::None}}},
      {"a reply that goes out while the request still comes",
       {{Handling, false, Wait::None},
        {SendingHead, false, Wait::None},
        {Sent, false, Wait::RequestEnd},
        {Reset, false, Wait::None}}},
      {"a client that resets while its body comes",
       {{ReceivingBody, false, Wait::Body}, {Closed, false, Wait::None}}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Stream stream(1, io.get_executor());
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::string(to_string(step.phase)));
      if (step.request_ends_first) {
        stream.end_request();
      }
      stream.enter(step.phase);
      EXPECT_EQ(stream.phase, step.phase);
      EXPECT_EQ(stream.timeout.wait(), step.expected);
    }
  }
}

// Reply bytes that wait for nghttp2 are under the output limit; a reset
// drops them and the limit with them, and the end of the request ends the
// wait for it.
TEST(Http2Stream, OutputAndTheRequestsEndStopTheirLimits) {
  asio::io_context io;
  Http2Stream stream(1, io.get_executor());
  stream.enter(StreamPhase::Handling);
  stream.enter(StreamPhase::SendingHead);
  stream.timeout.start(Wait::Output, StreamTimeout::Clock::now());
  EXPECT_TRUE(stream.output_pending());
  stream.enter(StreamPhase::SendingBody);
  EXPECT_TRUE(stream.output_pending());
  stream.enter(StreamPhase::Reset);
  EXPECT_FALSE(stream.output_pending());

  Http2Stream early(3, io.get_executor());
  early.enter(StreamPhase::Handling);
  early.enter(StreamPhase::SendingHead);
  early.enter(StreamPhase::Sent);
  EXPECT_EQ(early.timeout.wait(), Wait::RequestEnd);
  early.end_request();
  EXPECT_EQ(early.timeout.wait(), Wait::None);
}

}  // namespace
}  // namespace quellmar::http::detail
