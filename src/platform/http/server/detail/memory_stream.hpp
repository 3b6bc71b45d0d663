// A connection's byte stream held in memory, so that the HTTP/1.1 and HTTP/2
// connection code can be driven without sockets (the fuzz targets do): reads
// give the bytes it was made with, in pieces of a set size, and then what the
// client does at the end of its input; writes are kept up to a bound, and may
// be taken in pieces, at once, or not at all once the client has gone or
// stopped reading. Every operation that does not wait for the client
// completes at once (through the executor). Operations that wait for a
// silent client end only when the stream is closed or its reads cancelled, as
// a connection's time limits do to a socket.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/server/detail/connection.hpp"

namespace quellmar::http::detail {

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  // What the client does once its input has been read.
  enum class End : std::uint8_t {
    HalfClose,  // it ends its side (reads give the end) and goes on reading
    Leave,      // it goes: reads give the end, writes fail, its departure shows
    Stall,      // it stays silent: reads wait until the server ends its own side
  };

  struct State {
    explicit State(const executor_type& executor)
        : read_wake(executor, asio::steady_timer::time_point::max()),
          write_wake(executor, asio::steady_timer::time_point::max()),
          departure(executor, asio::steady_timer::time_point::max()) {}

    std::string input;
    std::size_t offset = 0;
    End at_end = End::HalfClose;
    // Turns of the loop after the input before its end (reads that give
    // nothing, or a wait for the client's departure): they let the replies to
    // the last requests go out.
    int pauses_before_end = 16;
    std::string output;
    std::size_t output_limit = 1 << 20;
    // Bytes one write takes at most.
    std::size_t write_size = std::numeric_limits<std::size_t>::max();
    // Whether write_some takes bytes without waiting, as a socket with room
    // does; otherwise it takes none and every write waits for the loop.
    bool writes_at_once = false;
    // Output bytes the client reads before it leaves (End::Leave) or stops
    // reading (otherwise: further writes wait until the stream is closed).
    std::size_t reads_up_to = std::numeric_limits<std::size_t>::max();
    bool send_shut_down = false;
    bool closed = false;
    bool leaving = false;   // the client's departure is under way
    bool departed = false;  // the client has gone

    // Reads and writes that wait for a silent client wait on these; closing
    // the stream (or cancelling its reads) wakes them.
    asio::steady_timer read_wake;
    asio::steady_timer write_wake;
    // Expires when the client has gone.
    asio::steady_timer departure;
  };

  // |read_size| bytes at most per read (at least one).
  MemoryStream(executor_type executor, std::string input,
               std::size_t read_size = std::numeric_limits<std::size_t>::max())
      : executor_(std::move(executor)),
        state_(std::make_shared<State>(executor_)),
        read_size_(std::max<std::size_t>(read_size, 1)) {
    state_->input = std::move(input);
  }

  [[nodiscard]] executor_type get_executor() const { return executor_; }
  // Shared with the copies that the connection keeps; valid after it has ended.
  [[nodiscard]] std::shared_ptr<State> state() const { return state_; }
  // Everything written so far, up to the output limit.
  [[nodiscard]] const std::string& output() const { return state_->output; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& target) {
          State& state = *state_;
          boost::system::error_code ec;
          std::size_t n = 0;
          if (state.closed) {
            ec = asio::error::operation_aborted;
          } else if (state.offset < state.input.size()) {
            n = std::min(read_size_, state.input.size() - state.offset);
            n = asio::buffer_copy(target, asio::buffer(state.input.data() + state.offset, n));
            state.offset += n;
          } else if (state.departed || state.send_shut_down) {
            // A client answers the server's end of the connection with its own.
            ec = asio::error::eof;
          } else if (state.at_end == End::Stall) {
            wait(state.read_wake, std::move(handler));
            return;
          } else if (state.pauses_before_end > 0) {
            --state.pauses_before_end;
          } else if (state.at_end == End::Leave) {
            depart(state);
            ec = asio::error::eof;
          } else {
            ec = asio::error::eof;
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& source) {
          boost::system::error_code ec;
          const std::size_t n = take(source, ec);
          if (ec == asio::error::would_block) {
            wait(state_->write_wake, std::move(handler));
            return;
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  // Takes what it can without waiting, as a non-blocking socket does: nothing
  // (would_block) unless the stream takes writes at once.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (!state_->writes_at_once) {
      ec = asio::error::would_block;
      return 0;
    }
    return take(buffers, ec);
  }

  // Completes once the client has gone: at once when it has, never while part
  // of its input is unread (it is still talking) or it stays silent.
  template <class Token>
  auto async_wait_departure(Token&& token) {
    State& state = *state_;
    if (state.at_end == End::Leave && state.offset == state.input.size()) {
      start_leaving(state_);
    }
    return state.departure.async_wait(std::forward<Token>(token));
  }

  void expires_after(std::chrono::steady_clock::duration /*unused*/) {}
  void expires_never() {}
  void shutdown_send() {
    state_->send_shut_down = true;
    state_->read_wake.cancel();
  }
  void shutdown(asio::socket_base::shutdown_type /*what*/, boost::system::error_code& ec) {
    ec = {};
  }
  // Fails the reads that wait, as a socket's cancel() does; later reads wait
  // again.
  void cancel() { state_->read_wake.cancel(); }
  void close(boost::system::error_code& ec) {
    state_->closed = true;
    state_->read_wake.cancel();
    state_->write_wake.cancel();
    ec = {};
  }

 private:
  // The bytes of |source| that the client takes now, up to the write size; or
  // would_block when it has stopped reading, broken_pipe once it is gone.
  template <class ConstBuffers>
  std::size_t take(const ConstBuffers& source, boost::system::error_code& ec) {
    State& state = *state_;
    ec = {};
    if (state.closed || state.send_shut_down || state.departed) {
      ec = asio::error::broken_pipe;
      return 0;
    }
    const std::size_t room = state.reads_up_to - std::min(state.reads_up_to, state.output.size());
    const std::size_t n = std::min({asio::buffer_size(source), state.write_size, room});
    if (n == 0 && asio::buffer_size(source) > 0) {
      if (state.at_end == End::Leave) {
        depart(state);
        ec = asio::error::broken_pipe;
      } else {
        ec = asio::error::would_block;
      }
      return 0;
    }
    std::string bytes(n, '\0');
    asio::buffer_copy(asio::buffer(bytes), source);
    const std::size_t kept = std::min(n, state.output_limit - state.output.size());
    state.output.append(bytes, 0, kept);
    return n;
  }

  static void depart(State& state) {
    state.departed = true;
    state.departure.expires_at(asio::steady_timer::time_point::min());
  }

  // The client leaves a few turns of the loop after its input has been read,
  // so that sources that wait race its departure.
  static void start_leaving(const std::shared_ptr<State>& state) {
    if (state->leaving || state->departed) {
      return;
    }
    state->leaving = true;
    step_leaving(state);
  }
  static void step_leaving(const std::shared_ptr<State>& state) {
    asio::post(state->departure.get_executor(), [state] {
      if (state->departed) {
        return;
      }
      if (state->pauses_before_end-- <= 0) {
        depart(*state);
        return;
      }
      step_leaving(state);
    });
  }

  // Completes |handler| with operation_aborted once |wake| is cancelled, or
  // with the end of the stream when the server has ended its side meanwhile.
  template <class Handler>
  void wait(asio::steady_timer& wake, Handler handler) {
    auto executor = asio::get_associated_executor(handler, executor_);
    wake.async_wait(asio::bind_executor(executor, [handler = std::move(handler), state = state_](
                                                      boost::system::error_code) mutable {
      const boost::system::error_code ec =
          state->send_shut_down && !state->closed
              ? asio::error::eof
              : asio::error::make_error_code(asio::error::operation_aborted);
      std::move(handler)(ec, std::size_t{0});
    }));
  }

  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    auto executor = asio::get_associated_executor(handler, executor_);
    asio::post(executor,
               [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  executor_type executor_;
  std::shared_ptr<State> state_;
  std::size_t read_size_;
};

// Serves one HTTP/1.1 connection over |stream| to its end, with |received|
// read from it already (as telling the protocols apart leaves it); |stream|
// must outlive the coroutine.
asio::awaitable<void> serve_http1(MemoryStream& stream, std::string received,
                                  std::shared_ptr<const ConnectionContext> context);

// Serves one HTTP/2 connection over |stream|, as serve_http2 does over a
// socket. |stream|'s executor must never run two of its handlers at once (a
// strand, or a loop that one thread runs).
asio::awaitable<void> serve_http2(MemoryStream stream, std::string received,
                                  std::shared_ptr<const ConnectionContext> context);

}  // namespace quellmar::http::detail
