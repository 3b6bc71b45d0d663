// Streaming load for the benchmark: opens many event streams at once against a
// chat-completions endpoint on 127.0.0.1 and measures, for each stream, the
// time from sending the request to its first event and to its end.
//
//   quellmar_bench_stream --port P [--streams N] [--model NAME] [--timeout-ms T]
//
// Prints one line of key=value pairs (times in microseconds, nearest-rank
// percentiles over the streams that completed):
//   streams=100 ok=100 failed=0 events=64 first_p50=.. first_p99=.. last_p50=.. last_p99=..
// Exits 1 when any stream failed or carried fewer events than the longest one.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  unsigned short port = 0;
  unsigned streams = 100;
  std::string model = "bench-paced";
  std::chrono::milliseconds timeout{30'000};
};

struct Sample {
  bool ok = false;
  std::size_t events = 0;
  std::chrono::microseconds first{};
  std::chrono::microseconds last{};
};

// Counts "data:" lines across reads, which may split an event anywhere.
class EventCounter {
 public:
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (at_line_start_ && c == 'd') {
        matched_ = 1;
      } else if (matched_ > 0 && matched_ < PREFIX.size() && c == PREFIX[matched_]) {
        if (++matched_ == PREFIX.size()) {
          ++events_;
          matched_ = 0;
        }
      } else {
        matched_ = 0;
      }
      at_line_start_ = c == '\n';
    }
  }
  std::size_t events() const { return events_; }

 private:
  static constexpr std::string_view PREFIX = "data:";
  bool at_line_start_ = true;
  std::size_t matched_ = 0;
  std::size_t events_ = 0;
};

net::awaitable<void> run_stream(tcp::endpoint endpoint, const Options& options, Sample& sample) {
  beast::tcp_stream stream{co_await net::this_coro::executor};
  stream.expires_after(options.timeout);
  auto [connect_error] = co_await stream.async_connect(endpoint, net::as_tuple(net::use_awaitable));
  if (connect_error) {
    co_return;
  }
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay{true}, ignored);

  http::request<http::string_body> request{http::verb::post, "/v1/chat/completions", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = R"({"model":")" + options.model +
                   R"(","messages":[{"role":"user","content":"stream a reply"}],"stream":true})";
  request.prepare_payload();

  auto start = Clock::now();
  auto [write_error, written] =
      co_await http::async_write(stream, request, net::as_tuple(net::use_awaitable));
  if (write_error) {
    co_return;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [header_error, header_bytes] =
      co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  if (header_error || parser.get().result() != http::status::ok) {
    co_return;
  }

  EventCounter counter;
  std::vector<char> chunk(16 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // read_some returns as each piece of the body arrives; read would wait for the end.
    auto [ec, n] =
        co_await http::async_read_some(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (ec && ec != http::error::need_buffer) {
      co_return;
    }
    auto received = chunk.size() - parser.get().body().size;
    if (received == 0) {
      continue;
    }
    if (counter.events() == 0) {
      counter.feed({chunk.data(), received});
      if (counter.events() > 0) {
        sample.first = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      }
    } else {
      counter.feed({chunk.data(), received});
    }
  }
  sample.last = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  sample.events = counter.events();
  sample.ok = sample.events > 0;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Nearest rank: the smallest value with at least |p| of the values at or below it.
long long percentile(std::vector<long long> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::ranges::sort(values);
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<Options> parse_options(std::vector<std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 == args.size()) {
      return std::nullopt;
    }
    auto name = args[i];
    auto value = args[i + 1];
    if (name == "--model") {
      options.model = value;
      continue;
    }
    auto number = parse_number<unsigned>(value);
    if (!number || *number == 0) {
      return std::nullopt;
    }
    if (name == "--port" && *number < 65536) {
      options.port = static_cast<unsigned short>(*number);
    } else if (name == "--streams" && *number <= 10'000) {
      options.streams = *number;
    } else if (name == "--timeout-ms") {
      options.timeout = std::chrono::milliseconds(*number);
    } else {
      return std::nullopt;
    }
  }
  if (options.port == 0) {
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options({argv + 1, argv + argc});
  if (!options) {
    std::fputs(
        "usage: quellmar_bench_stream --port P [--streams N] [--model NAME] [--timeout-ms T]\n",
        stderr);
    return 2;
  }

  net::io_context io{1};
  tcp::endpoint endpoint{net::ip::address_v4::loopback(), options->port};
  std::vector<Sample> samples(options->streams);
  for (auto& sample : samples) {
    net::co_spawn(io, run_stream(endpoint, *options, sample), net::detached);
  }
  io.run();

  std::size_t events = 0;
  for (const auto& sample : samples) {
    events = std::max(events, sample.events);
  }
  // A stream cut short counts as failed: its times would flatter the proxy.
  std::vector<long long> first;
  std::vector<long long> last;
  std::size_t failed = 0;
  for (const auto& sample : samples) {
    if (!sample.ok || sample.events < events) {
      ++failed;
      continue;
    }
    first.push_back(sample.first.count());
    last.push_back(sample.last.count());
  }
  std::printf(
      "streams=%u ok=%zu failed=%zu events=%zu first_p50=%lld first_p99=%lld last_p50=%lld "
      "last_p99=%lld\n",
      options->streams, options->streams - failed, failed, events, percentile(first, 0.50),
      percentile(first, 0.99), percentile(last, 0.50), percentile(last, 0.99));
  return failed == 0 ? 0 : 1;
}
