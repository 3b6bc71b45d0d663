// The time limit one HTTP/2 stream is under. A stream waits for one thing at
// a time, and which one follows from its phase, so it is under at most one
// limit at a time; its connection's watchdog acts on the limits that run out.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/http/server/server.hpp"

namespace quellmar::http::detail {

class StreamTimeout {
 public:
  using Clock = std::chrono::steady_clock;

  // What the stream waits for, and so which limit it is under.
  enum class Wait : std::uint8_t {
    None,        // nothing of the client's: its handler or its body source is at work
    Body,        // the request body, within the body timeout
    Output,      // nghttp2 to take reply bytes (or the reply's end), within the write
                 // timeout since it last took some: the client keeps its window closed
    RequestEnd,  // the end of a request whose reply has gone out, within the body timeout
  };

  // Starts the limit of |wait| at |now|, in place of any other.
  void start(Wait wait, Clock::time_point now) {
    wait_ = wait;
    since_ = now;
  }
  void stop() { wait_ = Wait::None; }

  [[nodiscard]] Wait wait() const { return wait_; }

  // When the limit runs out; meaningful while the stream waits.
  [[nodiscard]] Clock::time_point deadline(const ServerLimits& limits) const {
    return since_ + (wait_ == Wait::Output ? limits.write_timeout : limits.body_timeout);
  }

 private:
  Clock::time_point since_{};
  Wait wait_ = Wait::None;
};

}  // namespace quellmar::http::detail
