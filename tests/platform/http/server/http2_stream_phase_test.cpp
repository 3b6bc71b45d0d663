#include "platform/http/server/detail/http2_stream_phase.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace quellmar::http::detail {
namespace {

using enum StreamPhase;

constexpr std::array<StreamPhase, STREAM_PHASES> ALL = {
    ReceivingHead, ReceivingBody, Handling, SendingHead, SendingBody, Sent, Reset, Closed};

std::string name(StreamPhase from, StreamPhase to) {
  return std::string(to_string(from)) + " -> " + std::string(to_string(to));
}

// A stream never moves back, and whatever it is doing it may close: the
// client may reset it and the connection may end at any time.
TEST(StreamPhase, MovesOnlyForwardAndMayAlwaysClose) {
  for (const auto from : ALL) {
    for (const auto to : ALL) {
      SCOPED_TRACE(name(from, to));
      if (can_move(from, to)) {
        EXPECT_LT(from, to);
      }
    }
    EXPECT_EQ(can_move(from, Closed), from != Closed) << to_string(from);
  }
}

// This side resets a stream only once its reply is under way. Until then
// what goes wrong with the request goes to its handler, and the stream's
// task relies on that: a stream it hands a reply is never reset under it.
TEST(StreamPhase, OnlyAReplyUnderWayIsReset) {
  for (const auto from : ALL) {
    EXPECT_EQ(can_move(from, Reset), from == SendingHead || from == SendingBody || from == Sent)
        << to_string(from);
  }
}

// The ways a stream lives, each move allowed.
TEST(StreamPhase, EveryWayThroughIsAllowed) {
  struct Case {
    std::string name;
    std::vector<StreamPhase> phases;
  };
  const std::vector<Case> cases = {
      {"a request without a body, a reply without one",
       {ReceivingHead, Handling, SendingHead, Sent}},
      {"a body read, a reply with one",
       {ReceivingHead, ReceivingBody, Handling, SendingHead, SendingBody, Sent, Closed}},
      {"a body refused by its length", {ReceivingHead, Handling, SendingHead, Sent}},
      {"a client still sending after the reply", {Handling, SendingHead, Sent, Reset, Closed}},
      {"a reply that stalls or whose source fails", {SendingHead, SendingBody, Reset, Closed}},
      {"a head that cannot be sent", {SendingHead, Reset, Closed}},
      {"a client that resets while its body comes", {ReceivingHead, ReceivingBody, Closed}},
      {"a client that leaves while the handler works", {ReceivingHead, Handling, Closed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 1; i < c.phases.size(); ++i) {
      EXPECT_TRUE(can_move(c.phases[i - 1], c.phases[i])) << name(c.phases[i - 1], c.phases[i]);
    }
  }
}

TEST(StreamPhaseDeathTest, AMoveNotAllowedStopsTheProcess) {
  StreamPhase phase = Closed;
  EXPECT_DEATH(move_phase(phase, SendingHead), "may not move from closed to sending head");
  phase = Handling;
  move_phase(phase, SendingHead);
  EXPECT_EQ(phase, SendingHead);
}

}  // namespace
}  // namespace quellmar::http::detail
