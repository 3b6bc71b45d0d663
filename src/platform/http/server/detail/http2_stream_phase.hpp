// The life of one HTTP/2 stream on the server as one phase: its request comes
// in, its handler works, its reply goes out, and the stream ends. Which phase
// may follow which is written down once, here; the connection moves a stream
// only through move_phase().
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quellmar::http::detail {

// In the order a stream lives them; a stream never moves back.
enum class StreamPhase : std::uint8_t {
  ReceivingHead,  // the request's header block is coming
  ReceivingBody,  // its body is gathered for the handler
  Handling,       // its handler is at work; request bytes that still come are discarded
  SendingHead,    // the reply is submitted; its HEADERS frame has not gone out
  SendingBody,    // the HEADERS frame has gone out and the body follows
  Sent,           // the reply has gone out whole (END_STREAM)
  Reset,          // this side has reset the stream; nghttp2 is to close it
  Closed,         // closed, or its connection ended: its task is cancelled
};

inline constexpr std::size_t STREAM_PHASES = static_cast<std::size_t>(StreamPhase::Closed) + 1;

[[nodiscard]] constexpr std::string_view to_string(StreamPhase phase) {
  constexpr std::array<std::string_view, STREAM_PHASES> NAMES = {
      "receiving head", "receiving body", "handling", "sending head",
      "sending body",   "sent",           "reset",    "closed"};
  return NAMES[static_cast<std::size_t>(phase)];
}

namespace phase_detail {

constexpr std::uint16_t bit(StreamPhase phase) {
  return static_cast<std::uint16_t>(1U << static_cast<unsigned>(phase));
}

// The phases each phase may move to, by the phase moved from. A request
// whose body is not read, or is refused before it comes, skips the body; a
// reply without a body is sent with its head. This side resets a stream only
// once its reply is under way: before, what goes wrong with the request is
// the handler's to answer. Any phase may close, since the client may reset
// a stream and the connection may end at any time.
inline constexpr std::array<std::uint16_t, STREAM_PHASES> NEXT = {
    /* ReceivingHead */ bit(StreamPhase::ReceivingBody) | bit(StreamPhase::Handling) |
        bit(StreamPhase::Closed),
    /* ReceivingBody */ bit(StreamPhase::Handling) | bit(StreamPhase::Closed),
    /* Handling */ bit(StreamPhase::SendingHead) | bit(StreamPhase::Closed),
    /* SendingHead */ bit(StreamPhase::SendingBody) | bit(StreamPhase::Sent) |
        bit(StreamPhase::Reset) | bit(StreamPhase::Closed),
    /* SendingBody */ bit(StreamPhase::Sent) | bit(StreamPhase::Reset) | bit(StreamPhase::Closed),
    /* Sent */ bit(StreamPhase::Reset) | bit(StreamPhase::Closed),
    /* Reset */ bit(StreamPhase::Closed),
    /* Closed */ 0,
};

}  // namespace phase_detail

[[nodiscard]] constexpr bool can_move(StreamPhase from, StreamPhase to) {
  return (phase_detail::NEXT[static_cast<std::size_t>(from)] & phase_detail::bit(to)) != 0;
}

// The request has not been handed to its handler yet.
[[nodiscard]] constexpr bool is_receiving(StreamPhase phase) {
  return phase == StreamPhase::ReceivingHead || phase == StreamPhase::ReceivingBody;
}

// Nothing more goes out on the stream: this side has reset it, or it is closed.
[[nodiscard]] constexpr bool is_over(StreamPhase phase) {
  return phase == StreamPhase::Reset || phase == StreamPhase::Closed;
}

// A move the table does not allow is a fault of the connection's own that
// would leave a stream in a state no code expects (a reply on a closed
// stream, a body read after its handler ran): the process stops there, in
// every build, rather than serve on with it.
[[noreturn, gnu::cold, gnu::noinline]] inline void stop_on_illegal_move(StreamPhase from,
                                                                        StreamPhase to) {
  const auto from_name = to_string(from);
  const auto to_name = to_string(to);
  std::fprintf(stderr, "http2: a stream may not move from %.*s to %.*s\n",
               static_cast<int>(from_name.size()), from_name.data(),
               static_cast<int>(to_name.size()), to_name.data());
  std::abort();
}

// Moves |phase| to |next|, or stops the process on a move not allowed.
inline void move_phase(StreamPhase& phase, StreamPhase next) {
  if (!can_move(phase, next)) [[unlikely]] {
    stop_on_illegal_move(phase, next);
  }
  phase = next;
}

}  // namespace quellmar::http::detail
