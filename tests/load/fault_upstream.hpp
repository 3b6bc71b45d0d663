// An upstream inference API for the load and fault tests, on 127.0.0.1 with
// threads of its own. What it does with a request is chosen by the request's
// model name, which the proxy forwards unchanged:
//
//   "ok"              200 with a chat completion and an x-request-id
//   "stream-short"    an event stream of SHORT_STREAM_EVENTS events, 20 ms apart
//   "stream-long"     an event stream of events 50 ms apart for 30 seconds
//   "reset"           the connection reset once the request has been read
//   "reset-mid-body"  the head and part of the body, then a reset
//   "stall"           no answer at all; the connection stays open until the
//                     proxy gives up
//   "malformed"       bytes that are no HTTP response, then the end
//
// Every answer closes its connection ("connection: close"), so the proxy pools
// nothing and its descriptors come back to where they were after each load.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quellmar::load {

inline constexpr std::size_t SHORT_STREAM_EVENTS = 10;

class FaultUpstream {
 public:
  FaultUpstream();
  FaultUpstream(const FaultUpstream&) = delete;
  FaultUpstream& operator=(const FaultUpstream&) = delete;
  ~FaultUpstream();

  [[nodiscard]] std::uint16_t port() const;
  // Connections accepted and not yet closed by either side.
  [[nodiscard]] std::size_t open_connections() const;
  // Polls until no connection is open or |limit| passes; gives the last count.
  [[nodiscard]] std::size_t wait_until_idle(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quellmar::load
