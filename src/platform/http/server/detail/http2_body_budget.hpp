// The request body budget of one HTTP/2 connection: the flow control windows
// it grants for request bodies are bounded by it. Every stream may fill a
// small initial window; half the budget is set aside for these windows of the
// most streams a connection may open. A body larger than its initial window
// waits for a share of the rest, given to streams in the order they asked,
// and claims the same share from the server's budget, which every connection
// shares; it holds the share until its handler has returned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "platform/http/server/request_budget.hpp"
#include "platform/http/server/server.hpp"

namespace quellmar::http::detail {

class Http2BodyBudget {
 public:
  // Where one stream stands in the line for a share.
  enum class Turn : std::uint8_t {
    None,      // not in line: it needs no share, holds one, or is done with it
    Queued,    // behind other streams of the connection; its body's time does not run
    Claiming,  // first in line, waiting for the server's budget; its body's time runs
  };

  // One stream's share. Valid while the stream lives; the line refers to it
  // by the stream's id, so a stream that goes away leaves the line by itself.
  struct Share {
    std::size_t need = 0;      // the window the body may take in all
    std::size_t reserved = 0;  // the part of the budget held beyond the initial window
    Turn turn = Turn::None;
    RequestBudget::Claim claim;  // the same bytes, claimed from the server's budget

    [[nodiscard]] bool holds() const { return turn == Turn::None && reserved > 0; }
  };

  // The largest initial stream window (RFC 9113 section 6.9.2 default).
  static constexpr std::size_t DEFAULT_STREAM_WINDOW = 65'535;

  explicit Http2BodyBudget(const ServerLimits& limits)
      : stream_window_(initial_stream_window(limits)) {
    const std::size_t windows = stream_window_ * limits.max_concurrent_streams;
    shared_ = limits.connection_body_budget - std::min(windows, limits.connection_body_budget);
  }

  // The window every stream may fill before it is given a share.
  [[nodiscard]] std::size_t stream_window() const { return stream_window_; }

  // The body of stream |id| may take |need| bytes in all. True when that is
  // more than its initial window: it then waits in line for a share.
  bool ask(std::int32_t id, Share& share, std::size_t need) {
    share.need = need;
    if (need <= stream_window_) {
      return false;
    }
    share.turn = Turn::Queued;
    line_.push_back(id);
    return true;
  }

  // Gives the streams in line their shares, oldest first, while the budget
  // lasts. The first in line is let in whenever no share is held, so that a
  // body of any allowed size gets through. |find(id)| gives a pointer to the
  // stream (anything with a |share|), null once it has gone;
  // |claim(stream, bytes)| claims its bytes from the server's budget as it
  // becomes first in line, and returns the claim; |admitted(stream)| is told
  // once it holds its share.
  template <class Find, class Claim, class Admitted>
  void admit(Find&& find, Claim&& claim, Admitted&& admitted) {
    while (!line_.empty()) {
      auto* stream = find(line_.front());
      if (stream == nullptr || stream->share.turn == Turn::None) {
        line_.pop_front();
        continue;
      }
      Share& share = stream->share;
      const std::size_t bytes = share.need - stream_window_;
      if (used_ > 0 && used_ + bytes > shared_) {
        break;
      }
      // The server's budget is shared by every connection: the first in line
      // here waits for it, and those behind with it.
      if (share.turn == Turn::Queued) {
        share.turn = Turn::Claiming;
        share.claim = claim(*stream, bytes);
      }
      if (!share.claim.granted()) {
        break;
      }
      line_.pop_front();
      share.turn = Turn::None;
      share.reserved = bytes;
      used_ += bytes;
      admitted(*stream);
    }
  }

  // The stream leaves the line without a share (its request was handed on
  // before it got one). True when it was in line.
  bool leave_line(Share& share) {
    if (share.turn == Turn::None) {
      return false;
    }
    share.turn = Turn::None;
    share.claim.reset();
    return true;
  }

  // The handler holds |held| bytes of the body beyond the initial window:
  // the rest of the share is free again. True when some was.
  bool keep(Share& share, std::size_t held) {
    if (share.reserved <= held) {
      return false;
    }
    used_ -= share.reserved - held;
    share.reserved = held;
    share.claim.shrink_to(held);
    return true;
  }

  // The stream is done with its body: whatever it holds or waits for is given up.
  void release(Share& share) {
    used_ -= share.reserved;
    share.reserved = 0;
    share.turn = Turn::None;
    share.claim.reset();
  }

 private:
  static std::size_t initial_stream_window(const ServerLimits& limits) {
    const std::size_t streams = std::max<std::uint32_t>(limits.max_concurrent_streams, 1);
    return std::clamp<std::size_t>(limits.connection_body_budget / (2 * streams), 1,
                                   DEFAULT_STREAM_WINDOW);
  }

  std::size_t stream_window_;
  std::size_t shared_ = 0;         // the budget beyond the initial windows of the most streams
  std::size_t used_ = 0;           // what the shares hold of it
  std::deque<std::int32_t> line_;  // streams waiting for a share, oldest first
};

}  // namespace quellmar::http::detail
