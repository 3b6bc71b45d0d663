// The client's engine: libcurl easy transfers inside one multi handle whose
// sockets and timer are watched by the Asio loop, all on one strand.
#include "platform/http/client/detail/engine.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "platform/asio/one_thread.hpp"
#include "platform/http/client/detail/debug.hpp"
#include "platform/http/client/detail/response_parser.hpp"
#include "platform/http/client/detail/url.hpp"
#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

// How many times one call into libcurl is repeated at once when it asks to be
// called again without delay, before the rest waits for the next loop round.
constexpr int MAX_KICKS = 8;
constexpr const char* PROTOCOLS = "http,https";

// libcurl's global state is set up once per process and kept until exit.
bool init_curl() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code == CURLE_OK;
}

bool has_header(const ClientHeaders& headers, std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const ClientHeader& h) { return equals_ignoring_ascii_case(h.name, name); });
}

// libcurl's time limit in milliseconds, where 0 means none.
long curl_timeout(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    return 0;
  }
  if (limit->count() <= 0) {
    return 1;  // a limit that has already passed: the soonest libcurl can expire
  }
  if (limit->count() > LONG_MAX) {
    return 0;
  }
  return static_cast<long>(limit->count());
}

ClientErrorKind kind_of(CURLcode code) {
  switch (code) {
    // The request's own URL was checked before the transfer began: these come
    // from the reply (HTTP/0.9, an unknown version) or from where it
    // redirects to.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ClientErrorKind::Protocol;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ClientErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ClientErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ClientErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return ClientErrorKind::TooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return ClientErrorKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ClientErrorKind::Connection;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return ClientErrorKind::Protocol;
    default:
      return ClientErrorKind::Other;
  }
}

std::string_view context_of(Transfer::Phase phase) {
  return phase == Transfer::Phase::Body ? "error reading response body from url"
                                        : "error sending request for url";
}

// The executor under |executor|'s strand, if it is one: the engine works on
// the io_context itself, not on the strand of whichever caller came first.
asio::any_io_executor without_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return without_strand(strand->get_inner_executor());
  }
  return executor;
}

}  // namespace

// One socket that libcurl asked us to watch. The socket stays libcurl's: the
// descriptor is released, never closed, when libcurl lets go of it.
struct Engine::Watch {
  Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t socket)
      : socket(socket), descriptor(strand, socket) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { forget(); }

  // Cancels the waits and takes the socket out of the reactor, so that it can
  // be closed, and its number reused, at once.
  void forget() {
    if (descriptor.is_open()) {
      (void)descriptor.release();
    }
  }

  curl_socket_t socket;
  asio::posix::stream_descriptor descriptor;
  // Opened through the engine: stays in the reactor from its opening to its
  // closing, across the transfers of a pooled connection, instead of being
  // added and removed around each one.
  bool connection = false;
  int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  // Raised when the waits are cancelled: their handlers, still to run, then
  // leave the flags above to the waits that follow.
  unsigned generation = 0;
};

// The C callbacks: each casts its user pointer back and forwards.
struct Engine::Callbacks {
  static int socket(CURL* /*easy*/, curl_socket_t socket, int what, void* engine,
                    void* /*socket_data*/) {
    static_cast<Engine*>(engine)->on_socket(socket, what);
    return 0;
  }
  static int timer(CURLM* /*multi*/, long timeout_ms, void* engine) {
    static_cast<Engine*>(engine)->on_timer(timeout_ms);
    return 0;
  }
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    t->engine->on_header_line(*t, std::string_view(data, size * count));
    // A head the client refuses ends the transfer, and its connection.
    return t->refused ? 0 : size * count;
  }
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto* t = static_cast<Transfer*>(transfer);
    return t->engine->on_body(*t, std::string_view(data, size * count));
  }
  static curl_socket_t open(void* engine, curlsocktype /*purpose*/, curl_sockaddr* address) {
    return static_cast<Engine*>(engine)->open_socket(*address);
  }
  static int close(void* engine, curl_socket_t socket) {
    static_cast<Engine*>(engine)->close_socket(socket);
    return 0;
  }
};

Transfer::~Transfer() {
  // A transfer inside the multi handle is owned by the engine, so only one
  // that never started (or has ended) is destroyed.
  if (easy != nullptr) {
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(header_list);
}

std::expected<std::shared_ptr<Engine>, ClientError> Engine::create(const ClientOptions& options,
                                                                   ProxySettings proxies) {
  if (!init_curl()) {
    return std::unexpected(
        ClientError(ClientErrorKind::Builder, "error building client: libcurl failed to start"));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(
        ClientError(ClientErrorKind::Builder, "error building client: no libcurl multi handle"));
  }
  std::shared_ptr<Engine> engine(new Engine(multi, options, std::move(proxies)));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Callbacks::socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, engine.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Callbacks::timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, engine.get());
  return engine;
}

std::expected<std::shared_ptr<Engines>, ClientError> Engines::create(const ClientOptions& options,
                                                                     ProxySettings proxies) {
  auto first = Engine::create(options, proxies);
  if (!first) {
    return std::unexpected(std::move(first).error());
  }
  return std::shared_ptr<Engines>(new Engines(options, std::move(proxies), std::move(*first)));
}

std::expected<std::shared_ptr<Engine>, ClientError> Engines::for_executor(
    const asio::any_io_executor& caller) {
  const asio::execution_context* loop = &asio::query(caller, asio::execution::context);
  const std::scoped_lock lock(mutex_);
  if (auto found = engines_.find(loop); found != engines_.end()) {
    return found->second;
  }
  std::shared_ptr<Engine> engine = std::exchange(unbound_, nullptr);
  if (!engine) {
    auto built = Engine::create(options_, proxies_);
    if (!built) {
      return std::unexpected(std::move(built).error());
    }
    engine = std::move(*built);
  }
  engines_.emplace(loop, engine);
  return engine;
}

Engine::~Engine() {
  // No transfer is left (each keeps the engine alive), only pooled
  // connections, which the cleanup closes.
  closing_ = true;
  curl_multi_cleanup(multi_);
  watches_.clear();
}

std::expected<std::shared_ptr<Transfer>, ClientError> Engine::prepare(ClientRequest request,
                                                                      long max_redirects,
                                                                      std::string_view shown_url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    return std::unexpected(
        ClientError(ClientErrorKind::Other, "error building request: no libcurl easy handle"));
  }
  auto transfer = std::make_shared<Transfer>(shared_from_this(), easy);
  Transfer& t = *transfer;
  t.url = redact_url(shown_url.empty() ? std::string_view(request.url) : shown_url);
  t.body = std::move(request.body);

  // libcurl adds "accept: */*" itself unless the request names its own.
  // "expect:" keeps it from waiting for 100 Continue before a large body, and
  // "content-type:" from labelling a body as a form.
  for (const ClientHeader& header : request.headers) {
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  if (!has_header(request.headers, "expect")) {
    t.header_list = curl_slist_append(t.header_list, "Expect:");
  }
  if (!has_header(request.headers, "content-type")) {
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_text.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Callbacks::header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Callbacks::write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Callbacks::open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Callbacks::close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, PROTOCOLS);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, PROTOCOLS);
  // Custom headers, a credential among them, go only to the host first
  // asked (CURLOPT_UNRESTRICTED_AUTH stays off).
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   curl_timeout(request.timeout ? request.timeout : options_.timeout));
  // Always set both: an empty proxy turns off libcurl's own reading of the
  // environment, which would miss an upper-case HTTP_PROXY.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxies_.for_url(request.url).c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set_debug_sink(easy, options_.debug);

  if (request.method == "GET" && t.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && t.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // POST as itself, so that a 301, 302 or 303 turns it into a GET as
    // browsers do; other methods are kept across redirects.
    if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !t.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t.body.data());
    }
  }
  return transfer;
}

void Engine::bind(const asio::any_io_executor& caller) {
  std::call_once(bound_, [&] {
    const asio::any_io_executor loop = without_strand(caller);
    strand_.emplace(asio::make_strand(loop));
    timer_.emplace(*strand_);
    single_thread_loop_ = asio_support::one_thread_loop(loop);
  });
}

template <typename Work>
void Engine::run_on_strand(Work&& work) {
  if (single_thread_loop_ != nullptr && !driving_ &&
      single_thread_loop_->get_executor().running_in_this_thread()) {
    std::forward<Work>(work)();
    // Inside the call that began a wait: its waiter resumes from the queue.
    if (!ready_.empty() && !flushing_ && !flush_posted_) {
      flush_posted_ = true;
      asio::post(*strand_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush_ready();
      });
    }
  } else {
    asio::post(*strand_, [self = shared_from_this(), work = std::forward<Work>(work)]() mutable {
      std::move(work)();
      self->flush_ready();
    });
  }
}

template <typename Handler, typename Value>
void Engine::complete(Handler handler, Value value) {
  ready_.emplace_back([handler = std::move(handler), value = std::move(value)]() mutable {
    const auto executor = asio::get_associated_executor(handler);
    asio::dispatch(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  });
}

void Engine::flush_ready() {
  if (flushing_) {
    return;
  }
  flushing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{flushing_};
  // A waiter resumed here may queue another one (its next read): it is taken
  // in the next pass, once the wait it began has been set up.
  while (!ready_.empty()) {
    std::vector<std::move_only_function<void()>> ready = std::exchange(ready_, {});
    for (auto& resume : ready) {
      resume();
    }
  }
}

template <typename Handler>
void Engine::on_cancel(Handler& handler, const std::shared_ptr<Transfer>& transfer,
                       Waiting waiting) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) {
    return;
  }
  slot.assign([engine = weak_from_this(), weak = std::weak_ptr<Transfer>(transfer),
               waiting](asio::cancellation_type type) {
    std::shared_ptr<Engine> self = engine.lock();
    if (type == asio::cancellation_type::none || !self) {
      return;
    }
    asio::post(*self->strand_, [self, weak, waiting] {
      // The slot outlives the wait it was assigned for: cancel only a wait
      // that is still pending.
      if (std::shared_ptr<Transfer> t = weak.lock(); t && self->is_waiting(*t, waiting)) {
        self->abort(t);
      }
      self->flush_ready();
    });
  });
}

bool Engine::is_waiting(const Transfer& transfer, Waiting waiting) {
  switch (waiting) {
    case Waiting::Head:
      return transfer.head_waiter.has_value();
    case Waiting::Chunk:
      return transfer.chunk_waiter.has_value();
    case Waiting::Body:
      return transfer.body_waiter.has_value();
  }
  return false;
}

void Engine::start(const asio::any_io_executor& caller, std::shared_ptr<Transfer> transfer,
                   HeadHandler handler) {
  bind(caller);
  on_cancel(handler, transfer, Waiting::Head);
  transfer->head_waiter.emplace(std::move(handler));
  run_on_strand(
      [self = shared_from_this(), transfer = std::move(transfer)] { self->begin(transfer); });
}

void Engine::begin(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->phase != Transfer::Phase::Prepared) {
    return;  // cancelled before it started
  }
  transfer->phase = Transfer::Phase::Head;
  active_.emplace(transfer->easy, transfer);
  driving_ = true;
  const CURLMcode code = curl_multi_add_handle(multi_, transfer->easy);
  driving_ = false;
  if (code != CURLM_OK) {
    finish(transfer, ClientError(ClientErrorKind::Other,
                                 fmt::format("{} ({}): {}", context_of(Transfer::Phase::Head),
                                             transfer->url, curl_multi_strerror(code))));
  }
  // libcurl asks to be called at once for a new transfer: do so now, in this
  // round of the loop, so that the request goes out without another one.
  if (kick_) {
    act(CURL_SOCKET_TIMEOUT, 0);
  }
}

void Engine::next_chunk(std::shared_ptr<Transfer> transfer, ChunkHandler handler) {
  on_cancel(handler, transfer, Waiting::Chunk);
  run_on_strand(
      [self = shared_from_this(), t = std::move(transfer), handler = std::move(handler)]() mutable {
        if (!t->buffer.empty()) {
          std::string chunk = take_chunk(*t);
          self->resume(*t);
          self->complete(std::move(handler), ChunkResult(std::move(chunk)));
        } else if (t->phase == Transfer::Phase::Done) {
          self->complete(std::move(handler), t->failure ? ChunkResult(std::unexpected(*t->failure))
                                                        : ChunkResult(std::nullopt));
        } else {
          t->chunk_waiter.emplace(std::move(handler));
        }
      });
}

void Engine::read_to_end(std::shared_ptr<Transfer> transfer, std::size_t max, BodyHandler handler) {
  on_cancel(handler, transfer, Waiting::Body);
  run_on_strand([self = shared_from_this(), t = std::move(transfer), max,
                 handler = std::move(handler)]() mutable {
    // What has arrived, or a length announced beyond the bound, fails at once.
    curl_off_t length = -1;
    if (t->easy != nullptr) {
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    }
    const auto announced = static_cast<std::uint64_t>(std::max<curl_off_t>(length, 0));
    const bool announced_too_large =
        length >= 0 && announced > t->handed_out && announced - t->handed_out > max;
    if (!t->failure && (t->buffer.size() > max || announced_too_large)) {
      self->finish(t, self->too_large_error(*t, max));
    }
    if (t->phase == Transfer::Phase::Done) {
      self->complete(std::move(handler), t->failure ? BodyResult(std::unexpected(*t->failure))
                                                    : BodyResult(std::exchange(t->buffer, {})));
      return;
    }
    t->unbounded = true;
    t->body_limit = max;
    t->body_waiter.emplace(std::move(handler));
    self->resume(*t);
  });
}

ClientError Engine::too_large_error(const Transfer& transfer, std::size_t max) {
  return ClientError(ClientErrorKind::TooLarge,
                     fmt::format("{} ({}): {}", context_of(Transfer::Phase::Body), transfer.url,
                                 too_large_reason(max)));
}

void Engine::release(std::shared_ptr<Transfer> transfer) {
  run_on_strand([self = shared_from_this(), t = std::move(transfer)] { self->abort(t); });
}

std::string Engine::take_chunk(Transfer& transfer) {
  if (transfer.buffer.size() <= MAX_CHUNK_SIZE) {
    transfer.handed_out += transfer.buffer.size();
    return std::exchange(transfer.buffer, {});
  }
  transfer.handed_out += MAX_CHUNK_SIZE;
  std::string chunk = transfer.buffer.substr(0, MAX_CHUNK_SIZE);
  transfer.buffer.erase(0, MAX_CHUNK_SIZE);
  return chunk;
}

void Engine::resume(Transfer& transfer) {
  if (transfer.paused && transfer.easy != nullptr) {
    transfer.paused = false;
    // May hand over the held-back bytes at once, through on_body.
    const bool nested = std::exchange(driving_, true);
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
    driving_ = nested;
    if (kick_ && !driving_) {
      post_kick();
    }
  }
}

void Engine::on_header_line(Transfer& transfer, std::string_view line) {
  if (transfer.phase != Transfer::Phase::Head) {
    return;  // trailers after the body
  }
  if (line.starts_with("HTTP/")) {
    transfer.raw_head.assign(line);
  } else {
    transfer.raw_head.append(line);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // The status line of a new head: a redirect or an interim reply came first.
    transfer.head_headers.clear();
    transfer.head_has_location = false;
  } else if (line.empty()) {
    end_of_head(transfer);
  } else if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous value.
    if (!transfer.head_headers.empty()) {
      std::string& value = transfer.head_headers.back().value;
      value += ' ';
      value += trim_blanks(line);
    }
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    ClientHeader header{std::string(trim_blanks(line.substr(0, colon))),
                        std::string(trim_blanks(line.substr(colon + 1)))};
    if (equals_ignoring_ascii_case(header.name, "location") && !header.value.empty()) {
      transfer.head_has_location = true;
    }
    transfer.head_headers.push_back(std::move(header));
  }
}

void Engine::end_of_head(Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  // libcurl follows a 3xx with a location (or fails the transfer as one
  // redirect too many); after a 1xx the real head follows.
  const bool interim = status < 200;
  const bool redirect = status >= 300 && status < 400 && transfer.head_has_location;
  if (!interim) {
    // The head read again by the native path's reader, for the framing rules
    // libcurl is laxer with (a content-length with a sign, in hex, as a list
    // of differing values or beside a transfer-encoding; a CR inside a field).
    ResponseParser reader;
    reader.reset(/*no_body=*/true);
    if (auto read = reader.parse(transfer.raw_head); !read) {
      transfer.refused =
          ClientError(ClientErrorKind::Protocol,
                      fmt::format("{} ({}): invalid response: {}", context_of(transfer.phase),
                                  transfer.url, read.error().text));
      return;
    }
  }
  if (!interim && !redirect) {
    deliver_head(transfer);
  }
}

void Engine::deliver_head(Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective_url = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective_url);
  transfer.phase = Transfer::Phase::Body;
  Head head{
      .status = static_cast<std::uint16_t>(std::clamp(status, 0L, 999L)),
      .headers = std::exchange(transfer.head_headers, {}),
      .url = effective_url != nullptr ? effective_url : transfer.url,
  };
  if (transfer.head_waiter) {
    HeadHandler handler = std::move(*transfer.head_waiter);
    transfer.head_waiter.reset();
    complete(std::move(handler), HeadResult(std::move(head)));
  }
}

std::size_t Engine::on_body(Transfer& transfer, std::string_view data) {
  if (transfer.phase == Transfer::Phase::Head) {
    deliver_head(transfer);  // a head that did not end as expected
  }
  if (transfer.chunk_waiter) {
    ChunkHandler handler = std::move(*transfer.chunk_waiter);
    transfer.chunk_waiter.reset();
    transfer.handed_out += data.size();
    complete(std::move(handler), ChunkResult(std::string(data)));
    return data.size();
  }
  if (transfer.unbounded && data.size() > transfer.body_limit - transfer.buffer.size()) {
    // Any count but the one given makes libcurl stop the transfer.
    transfer.too_large = true;
    return 0;
  }
  if (transfer.unbounded) {
    make_room(transfer.buffer, data.size(), transfer.body_limit);
  }
  if (!transfer.unbounded && !transfer.buffer.empty() &&
      transfer.buffer.size() + data.size() > MAX_CHUNK_SIZE) {
    // The consumer is behind: libcurl keeps these bytes and stops reading
    // until resume().
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.buffer.append(data);
  return data.size();
}

ClientError Engine::failure_of(Transfer& transfer, CURLcode code) const {
  const ClientErrorKind kind = kind_of(code);
  std::string detail =
      transfer.error_text[0] != '\0' ? transfer.error_text.data() : curl_easy_strerror(code);
  if (kind == ClientErrorKind::Connect) {
    long os_error = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_OS_ERRNO, &os_error);
    if (os_error != 0) {
      detail += fmt::format(" ({})", std::system_category().message(static_cast<int>(os_error)));
    }
  }
  return ClientError(kind,
                     fmt::format("{} ({}): {}", context_of(transfer.phase), transfer.url, detail));
}

void Engine::abort(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->phase == Transfer::Phase::Done) {
    return;
  }
  finish(transfer, ClientError(ClientErrorKind::Cancelled,
                               fmt::format("{} ({}): request cancelled",
                                           context_of(transfer->phase), transfer->url)));
}

void Engine::finish(const std::shared_ptr<Transfer>& transfer, std::optional<ClientError> failure) {
  Transfer& t = *transfer;
  CURL* const easy = t.easy;
  if (t.easy != nullptr) {
    const bool nested = std::exchange(driving_, true);
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    driving_ = nested;
    t.easy = nullptr;
    if (kick_ && !driving_) {
      post_kick();
    }
  }
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
  std::string().swap(t.body);
  t.phase = Transfer::Phase::Done;
  t.paused = false;
  t.failure = std::move(failure);

  if (t.head_waiter && t.failure) {
    HeadHandler handler = std::move(*t.head_waiter);
    t.head_waiter.reset();
    complete(std::move(handler), HeadResult(std::unexpected(*t.failure)));
  }
  if (t.chunk_waiter) {
    ChunkHandler handler = std::move(*t.chunk_waiter);
    t.chunk_waiter.reset();
    complete(std::move(handler),
             t.failure ? ChunkResult(std::unexpected(*t.failure)) : ChunkResult(std::nullopt));
  }
  if (t.body_waiter) {
    BodyHandler handler = std::move(*t.body_waiter);
    t.body_waiter.reset();
    complete(std::move(handler), t.failure ? BodyResult(std::unexpected(*t.failure))
                                           : BodyResult(std::exchange(t.buffer, {})));
  }
  active_.erase(easy);  // may drop the last reference to the transfer
  if (active_.empty()) {
    // Nothing is left for libcurl to time, and it does not always say so once
    // the deadlines it last reported are gone: put the timer down here, so
    // that no wait outlives the transfers.
    arm_timer(-1);
  }
}

void Engine::on_socket(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    if (auto it = watches_.find(socket); it != watches_.end()) {
      if (it->second->connection) {
        // Idle in the pool or paused: no wait is left to hold the loop.
        Watch& w = *it->second;
        w.wanted = 0;
        w.reading = w.writing = false;
        ++w.generation;
        boost::system::error_code ignored;
        (void)w.descriptor.cancel(ignored);
      } else {
        // libcurl may close the socket right after this: leave the reactor now.
        it->second->forget();
        watches_.erase(it);
      }
    }
    return;
  }
  if (closing_) {
    return;
  }
  std::shared_ptr<Watch>& entry = watches_[socket];
  if (!entry) {
    try {
      entry = std::make_shared<Watch>(*strand_, socket);
    } catch (const boost::system::system_error&) {
      // The reactor refused the socket; the transfer's time limit ends it.
      watches_.erase(socket);
      return;
    }
  }
  entry->wanted = what;
  if ((what & CURL_POLL_IN) != 0) {
    watch(entry, /*for_write=*/false);
  }
  if ((what & CURL_POLL_OUT) != 0) {
    watch(entry, /*for_write=*/true);
  }
}

curl_socket_t Engine::open_socket(const curl_sockaddr& address) {
  const curl_socket_t socket =
      ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (socket == CURL_SOCKET_BAD || closing_) {
    return socket;
  }
  try {
    auto entry = std::make_shared<Watch>(*strand_, socket);
    entry->connection = true;
    watches_.insert_or_assign(socket, std::move(entry));
  } catch (const boost::system::system_error&) {
    // The reactor refused it: on_socket tries again when libcurl asks.
  }
  return socket;
}

void Engine::close_socket(curl_socket_t socket) {
  if (auto it = watches_.find(socket); it != watches_.end()) {
    it->second->forget();
    watches_.erase(it);
  }
  ::close(socket);
}

void Engine::watch(const std::shared_ptr<Watch>& watch, bool for_write) {
  bool& waiting = for_write ? watch->writing : watch->reading;
  if (waiting) {
    return;
  }
  waiting = true;
  watch->descriptor.async_wait(
      for_write ? asio::posix::stream_descriptor::wait_write
                : asio::posix::stream_descriptor::wait_read,
      [engine = weak_from_this(), weak = std::weak_ptr<Watch>(watch), for_write,
       generation = watch->generation](const boost::system::error_code& error) {
        std::shared_ptr<Engine> self = engine.lock();
        std::shared_ptr<Watch> w = weak.lock();
        if (!self || !w || w->generation != generation) {
          return;
        }
        (for_write ? w->writing : w->reading) = false;
        const int interest = for_write ? CURL_POLL_OUT : CURL_POLL_IN;
        if (error == asio::error::operation_aborted || !w->descriptor.is_open() ||
            (w->wanted & interest) == 0) {
          return;
        }
        self->act(w->socket,
                  error ? CURL_CSELECT_ERR : (for_write ? CURL_CSELECT_OUT : CURL_CSELECT_IN));
        self->flush_ready();
        // Still wanted and not replaced meanwhile: wait for the next readiness.
        if (!error && w->descriptor.is_open() && (w->wanted & interest) != 0) {
          self->watch(w, for_write);
        }
      });
}

void Engine::on_timer(long timeout_ms) {
  // Never act inside the callback: libcurl may be in the middle of a call.
  if (closing_ || !timer_) {
    return;
  }
  arm_timer(timeout_ms);
}

void Engine::arm_timer(long timeout_ms) {
  if (timeout_ms < 0) {
    if (armed_) {
      armed_.reset();
      timer_->cancel();
    }
    return;
  }
  if (timeout_ms == 0) {
    kick_ = true;
    if (!driving_) {
      post_kick();
    }
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (armed_ && *armed_ <= deadline) {
    return;
  }
  armed_ = deadline;
  timer_->expires_at(deadline);
  timer_->async_wait([engine = weak_from_this(),
                      generation = ++timer_generation_](const boost::system::error_code& error) {
    std::shared_ptr<Engine> self = engine.lock();
    if (error || !self || self->timer_generation_ != generation) {
      return;
    }
    self->armed_.reset();
    self->act(CURL_SOCKET_TIMEOUT, 0);
    // The timer may have been earlier than libcurl's next deadline.
    if (long next = -1; !self->armed_ && curl_multi_timeout(self->multi_, &next) == CURLM_OK) {
      self->arm_timer(next);
    }
    self->flush_ready();
  });
}

// Calls libcurl from a handler of its own, unless one is queued already.
void Engine::post_kick() {
  if (kick_posted_) {
    return;
  }
  kick_posted_ = true;
  asio::post(*strand_, [engine = weak_from_this()] {
    if (std::shared_ptr<Engine> self = engine.lock()) {
      self->kick_posted_ = false;
      if (self->kick_) {
        self->act(CURL_SOCKET_TIMEOUT, 0);
      }
      self->flush_ready();
    }
  });
}

void Engine::act(curl_socket_t socket, int events) {
  int running = 0;
  const bool nested = std::exchange(driving_, true);
  kick_ = false;
  curl_multi_socket_action(multi_, socket, events, &running);
  collect_done();
  // Due again at once: repeat now, a few times, rather than in another round.
  for (int kicks = 0; kick_ && kicks < MAX_KICKS; ++kicks) {
    kick_ = false;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_done();
  }
  driving_ = nested;
  if (kick_ && !driving_) {
    post_kick();
  }
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    // The message dies with the handle's removal: copy what it says first.
    CURL* const easy = message->easy_handle;
    const CURLcode code = message->data.result;
    const auto it = active_.find(easy);
    if (it == active_.end()) {
      continue;
    }
    const std::shared_ptr<Transfer> transfer = it->second;
    if (code == CURLE_OK) {
      if (transfer->phase == Transfer::Phase::Head) {
        deliver_head(*transfer);  // a reply without the head it seemed to announce
      }
      finish(transfer, std::nullopt);
    } else if (transfer->too_large) {
      finish(transfer, too_large_error(*transfer, transfer->body_limit));
    } else {
      finish(transfer, transfer->refused ? *transfer->refused : failure_of(*transfer, code));
    }
  }
}

}  // namespace quellmar::http::detail
