// One HTTP/2 stream as its connection keeps it: the request until its
// handler has it, the body's share of the connection's budget, the reply
// bytes nghttp2 has not taken yet, and the stream's phase with the time limit
// it is under. Everything of it is used on its connection's executor only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/http/server/detail/event.hpp"
#include "platform/http/server/detail/http2_body_budget.hpp"
#include "platform/http/server/detail/http2_stream_phase.hpp"
#include "platform/http/server/detail/http2_stream_timeout.hpp"
#include "platform/http/server/message.hpp"

namespace quellmar::http::detail {

struct Http2Stream {
  using Wait = StreamTimeout::Wait;

  Http2Stream(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), drained(executor) {}

  std::int32_t id;
  StreamPhase phase = StreamPhase::ReceivingHead;  // moved by enter() only
  // The client has ended its side of the stream (END_STREAM). Apart from the
  // phase, because once the request is handed on the client may go on
  // sending while the reply is made and goes out; its bytes are discarded.
  bool request_ended = false;
  StreamTimeout timeout;

  // The request, until it is handed to the handler.
  Request request;
  std::string body;
  std::size_t header_bytes = 0;
  bool head = false;  // a HEAD request: its reply goes without its body

  // Request body bytes received and not yet given back to the connection
  // window, and the body's share of the connection's budget. Held until the
  // handler has returned.
  std::size_t charged = 0;
  Http2BodyBudget::Share share;

  // Reply bytes that nghttp2 has not taken yet: the whole fixed body, or the
  // current chunk of a streamed one; and what follows them. nghttp2 drops a
  // queued head whose stream is reset, so a body that fails is reset only
  // once its head has gone out, and once what was produced before the
  // failure has too.
  enum class After : std::uint8_t {
    More,     // more of the body, or nothing yet
    End,      // the end of the body
    Failure,  // a reset: the body's source failed
  };
  std::string outgoing;
  std::size_t outgoing_offset = 0;
  After after = After::More;
  Event drained;  // nghttp2 has taken all of |outgoing|
  // Request bytes the client sent after the reply went out whole, discarded.
  std::size_t discarded_after_reply = 0;

  // Cancels the stream's task (its handler or its pending chunk) once the
  // stream is closed, or its connection ends.
  asio::cancellation_signal cancel;

  // Moves the stream to |next|, the one place where its phase changes, and
  // starts or stops the time limit it is under with it. Aborts on a move the
  // phases do not allow (see can_move).
  void enter(StreamPhase next) {
    move_phase(phase, next);
    switch (next) {
      case StreamPhase::ReceivingHead:
        break;
      case StreamPhase::ReceivingBody:
        timeout.start(Wait::Body, StreamTimeout::Clock::now());
        break;
      case StreamPhase::SendingHead:
      case StreamPhase::SendingBody:
        break;  // the output limit runs while reply bytes wait, not by phase
      case StreamPhase::Sent:
        if (request_ended) {
          timeout.stop();
        } else {
          timeout.start(Wait::RequestEnd, StreamTimeout::Clock::now());
        }
        break;
      case StreamPhase::Handling:
      case StreamPhase::Reset:
      case StreamPhase::Closed:
        timeout.stop();
        break;
    }
  }

  // The client has ended its side: nothing more is waited for from it.
  void end_request() {
    request_ended = true;
    if (timeout.wait() == Wait::RequestEnd) {
      timeout.stop();
    }
  }

  // Reply bytes, or the reply's end, wait for nghttp2 to take them: exactly
  // while the reply's output limit runs.
  [[nodiscard]] bool output_pending() const { return timeout.wait() == Wait::Output; }
};

}  // namespace quellmar::http::detail
