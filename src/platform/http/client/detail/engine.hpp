// Inside the HTTP client: one libcurl multi handle driven by the Asio loop.
// Every call into libcurl runs on the engine's strand, since a multi handle
// and its easy handles are not thread-safe; sockets are watched and the multi
// timer runs on the same strand. Not part of the module's interface.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "platform/http/client/client.hpp"
#include "platform/http/client/detail/head.hpp"
#include "platform/http/client/detail/proxy.hpp"

namespace quellmar::http::detail {

namespace asio = boost::asio;

class Engine;

using HeadHandler = asio::any_completion_handler<void(HeadResult)>;
using ChunkHandler = asio::any_completion_handler<void(ChunkResult)>;
using BodyHandler = asio::any_completion_handler<void(BodyResult)>;

// One request, from send until its body has been read or dropped. Once
// started, every field is touched on the engine's strand only.
struct Transfer {
  enum class Phase : std::uint8_t {
    Prepared,  // built, not yet handed to libcurl
    Head,      // in the multi handle, the final head not yet arrived
    Body,      // in the multi handle, the head delivered
    Done,      // out of the multi handle: completed, failed or cancelled
  };

  Transfer(std::shared_ptr<Engine> engine, CURL* easy) : engine(std::move(engine)), easy(easy) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  std::shared_ptr<Engine> engine;  // keeps the multi handle alive as long as the transfer
  CURL* easy;                      // null once the transfer is done
  curl_slist* header_list = nullptr;
  std::string url;   // as given, credentials removed: for error texts
  std::string body;  // the request body; libcurl reads it in place
  std::array<char, CURL_ERROR_SIZE> error_text{};
  Phase phase = Phase::Prepared;

  // The head being received; reset by each new status line (redirects, 1xx).
  ClientHeaders head_headers;
  bool head_has_location = false;
  std::string raw_head;                // its lines as received, for the framing check
  std::optional<ClientError> refused;  // why the client refused the head

  // Received body bytes not yet handed out, and the flow control over them.
  std::string buffer;
  bool paused = false;     // libcurl holds back the bytes it could not hand us
  bool unbounded = false;  // the whole body is wanted: buffer without pausing
  // What of the body is wanted whole at most; beyond it libcurl is told to
  // stop (|too_large|), and the transfer fails with TooLarge.
  std::size_t body_limit = 0;
  bool too_large = false;
  std::uint64_t handed_out = 0;  // body bytes given out as chunks
  std::optional<ClientError> failure;

  std::optional<HeadHandler> head_waiter;
  std::optional<ChunkHandler> chunk_waiter;
  std::optional<BodyHandler> body_waiter;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<Engine>, ClientError> create(
      const ClientOptions& options, ProxySettings proxies);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Builds the transfer of |request|, which check_request has passed; any
  // thread. It follows at most |max_redirects| redirects, and its errors name
  // |shown_url| (the URL first asked for, before the native path's redirects)
  // when given, else the request's own URL.
  [[nodiscard]] std::expected<std::shared_ptr<Transfer>, ClientError> prepare(
      ClientRequest request, long max_redirects = MAX_REDIRECTS, std::string_view shown_url = {});
  // Hands |transfer| to libcurl; |handler| gets the head or the error.
  // |caller| is the executor of the sending coroutine: the engine binds to its
  // io_context the first time.
  void start(const asio::any_io_executor& caller, std::shared_ptr<Transfer> transfer,
             HeadHandler handler);
  void next_chunk(std::shared_ptr<Transfer> transfer, ChunkHandler handler);
  // The rest of the body, when it is at most |max| bytes (see
  // ClientResponse::bytes).
  void read_to_end(std::shared_ptr<Transfer> transfer, std::size_t max, BodyHandler handler);
  // The response was dropped: cancel what is left of the transfer.
  void release(std::shared_ptr<Transfer> transfer);

 private:
  struct Watch;
  struct Callbacks;
  enum class Waiting : std::uint8_t { Head, Chunk, Body };

  Engine(CURLM* multi, const ClientOptions& options, ProxySettings proxies)
      : multi_(multi), options_(options), proxies_(std::move(proxies)) {}

  void bind(const asio::any_io_executor& caller);
  // Runs |work| on the strand: at once when the caller is the one thread of
  // the engine's loop and no call into libcurl is under way, else posted.
  template <typename Work>
  void run_on_strand(Work&& work);
  // Lets a cancellation of |handler|'s operation abort |transfer| while it
  // still waits as |waiting| says.
  template <typename Handler>
  void on_cancel(Handler& handler, const std::shared_ptr<Transfer>& transfer, Waiting waiting);
  // Queues |handler| with |value| for flush_ready.
  template <typename Handler, typename Value>
  void complete(Handler handler, Value value);
  // Resumes the queued waiters. Called where a handler of the engine ends,
  // never inside a call into libcurl or the call that began a wait.
  void flush_ready();
  [[nodiscard]] static bool is_waiting(const Transfer& transfer, Waiting waiting);
  [[nodiscard]] static std::string take_chunk(Transfer& transfer);

  // On the strand.
  void begin(const std::shared_ptr<Transfer>& transfer);
  void on_header_line(Transfer& transfer, std::string_view line);
  void end_of_head(Transfer& transfer);
  [[nodiscard]] std::size_t on_body(Transfer& transfer, std::string_view data);
  void deliver_head(Transfer& transfer);
  void resume(Transfer& transfer);
  void finish(const std::shared_ptr<Transfer>& transfer, std::optional<ClientError> failure);
  void abort(const std::shared_ptr<Transfer>& transfer);
  [[nodiscard]] ClientError failure_of(Transfer& transfer, CURLcode code) const;
  [[nodiscard]] static ClientError too_large_error(const Transfer& transfer, std::size_t max);
  void on_socket(curl_socket_t socket, int what);
  [[nodiscard]] curl_socket_t open_socket(const curl_sockaddr& address);
  void close_socket(curl_socket_t socket);
  void on_timer(long timeout_ms);
  void arm_timer(long timeout_ms);
  void post_kick();
  void watch(const std::shared_ptr<Watch>& watch, bool for_write);
  void act(curl_socket_t socket, int events);
  void collect_done();

  CURLM* multi_;
  ClientOptions options_;
  ProxySettings proxies_;

  bool closing_ = false;  // in the destructor: callbacks start nothing new
  std::once_flag bound_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  // The loop, when it is made for one thread (concurrency hint 1): then the
  // strand's handlers can only run on the thread that runs the loop, and work
  // from that thread needs no hop through the queue.
  asio::io_context* single_thread_loop_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  // libcurl's timer is only ever moved earlier: a later deadline leaves the
  // armed one, whose expiry then asks libcurl when it is next due.
  std::optional<std::chrono::steady_clock::time_point> armed_;
  // Raised each time the timer is armed: a wait that completed before it was
  // replaced, and whose handler runs only afterwards, must not act as the
  // replacing one (it would clear |armed_| and leave that wait unaccounted).
  unsigned timer_generation_ = 0;
  bool kick_ = false;         // libcurl asked to be called at once
  bool kick_posted_ = false;  // a handler that will call it is queued
  bool driving_ = false;      // in a call into libcurl (begin, act, resume, finish)
  bool flushing_ = false;     // in flush_ready, which takes what is queued meanwhile
  bool flush_posted_ = false;
  std::vector<std::move_only_function<void()>> ready_;  // waiters to resume
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // the transfers inside the multi handle
};

// A client's engines, one per io_context that sends: a transfer runs wholly on
// the loop of the coroutine that started it instead of hopping to a shared
// engine's thread and back. Any thread.
class Engines {
 public:
  // Builds the first engine at once, so that a libcurl that cannot start is
  // reported by the client's constructor.
  [[nodiscard]] static std::expected<std::shared_ptr<Engines>, ClientError> create(
      const ClientOptions& options, ProxySettings proxies);

  // The engine of |caller|'s io_context, built on its first use there.
  [[nodiscard]] std::expected<std::shared_ptr<Engine>, ClientError> for_executor(
      const asio::any_io_executor& caller);

 private:
  Engines(ClientOptions options, ProxySettings proxies, std::shared_ptr<Engine> first)
      : options_(options), proxies_(std::move(proxies)), unbound_(std::move(first)) {}

  ClientOptions options_;
  ProxySettings proxies_;
  std::mutex mutex_;
  std::shared_ptr<Engine> unbound_;  // built by create, not yet given to a loop
  std::map<const asio::execution_context*, std::shared_ptr<Engine>> engines_;
};

}  // namespace quellmar::http::detail
